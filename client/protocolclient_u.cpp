/*
 * Runs one client connection over UDP: commands are split, numbered and kept in a window until
 * acknowledged, and received ones are put in order, joined and queued for the Wait calls. Outgoing
 * datagrams, except those of SendRaw, pass Transmit, where injected faults may drop, delay or hold
 * them, before Put writes to the socket. Incoming ones pass Handle, Accept and, for commands,
 * HandleCommand and Deliver. Resends, keep-alive pings and delayed datagrams move only while
 * PumpOnce runs, so a caller must keep waiting or pumping. Login or SetSession comes before the
 * first command, because FillWindow stamps the session into it.
 */
#include "protocolclient_u.h"

#include <algorithm>
#include <stdexcept>

namespace {
using namespace Wire;
constexpr size_t WindowSize = 8;  // unacknowledged commands at most

// A time already past gives 0, so the socket is only polled. One 5 s ahead gives 1000, and the
// callers' loops then wait again.
int MsUntil(std::chrono::steady_clock::time_point Then) {
  auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Then - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(Ms, 0, 1000));
}
}  // namespace

// FLastSend starts at the present so that the keep-alive interval counts from construction. The
// seed is read only here: changing it later through Options() does not restart the random
// sequence.
TProtocolClient::TProtocolClient(const TClientOptions& Options)
    : FOptions(Options),
      FSocket(Options.ServerIP, Options.ServerPort, Options.LocalIP),
      FLastSend(TClock::now()),
      FRandom(Options.Faults.Seed) {}

bool TProtocolClient::Chance(double Probability) {
  // A probability of 0 returns before drawing, so a disabled fault does not shift the random
  // sequence of the others.
  return Probability > 0 && std::uniform_real_distribution<double>(0, 1)(FRandom) < Probability;
}

int TProtocolClient::RandomDelayMs() {
  // The lower bound of 1 keeps the range valid, as the distribution requires its minimum not to
  // exceed its maximum, even when ReorderMaxMs is 0.
  return std::uniform_int_distribution<int>(1, std::max(1, FOptions.Faults.ReorderMaxMs))(FRandom);
}

// Affects only commands that enter the window afterwards. Those already in it keep the key and id
// they were stamped with, as Resend does not rewrite them.
void TProtocolClient::SetSession(uint32_t PlayerId, uint32_t SessionKey) {
  FPlayerId = PlayerId;
  FSessionKey = SessionKey;
}

// ---------------------------------------------------------------- sending

void TProtocolClient::Put(const TBytes& Bytes) {
  FSocket.Send(Bytes);
  ++FStats.DatagramsSent;
  FLastSend = TClock::now();
}

std::optional<TFaultRule> TProtocolClient::Catch(TFaultDirection Direction, uint16_t Kind) {
  for (auto It = FFaults.begin(); It != FFaults.end(); ++It) {
    if (It->Direction != Direction || (It->Kind != 0 && It->Kind != Kind)) continue;
    // Copied first, because erasing a used-up rule would destroy the one being returned. The first
    // matching rule in order of adding wins; with Count 2 it catches two datagrams and is then
    // removed.
    TFaultRule Rule = *It;
    if (--It->Count <= 0) FFaults.erase(It);
    return Rule;
  }
  return std::nullopt;
}

void TProtocolClient::Transmit(const TBytes& Sent) {
  // A copy, since FDelayed or FHeld may take the bytes while FillWindow and Resend still need
  // theirs for the window.
  TBytes Bytes = Sent;
  const auto Rule = Catch(TFaultDirection::fdOutgoing, U16(Bytes, 0));
  if (!Rule) {
    const TRandomFaults& F = FOptions.Faults;
    if (Chance(F.LossOut)) {
      ++FStats.LostOut;
      // A lost datagram counts as sent for the keep-alive; otherwise a lost ping would be repeated
      // on the next pass instead of KeepAliveMs later.
      FLastSend = TClock::now();
      return;
    }
    if (Chance(F.Reorder)) {
      FDelayed.push_back({TClock::now() + std::chrono::milliseconds(RandomDelayMs()), std::move(Bytes)});
      return;
    }
    Put(Bytes);
    if (Chance(F.Duplicate)) Put(Bytes);
    return;
  }
  switch (Rule->Action) {
    case TFaultAction::faDrop: FLastSend = TClock::now(); break;
    case TFaultAction::faDuplicate: Put(Bytes); Put(Bytes); break;
    case TFaultAction::faDelay: FDelayed.push_back({TClock::now() + std::chrono::milliseconds(Rule->DelayMs), std::move(Bytes)}); break;
    case TFaultAction::faHold: FHeld.push_back(std::move(Bytes)); break;
  }
}

void TProtocolClient::ReleaseHeld(bool Reverse) {
  if (Reverse) std::reverse(FHeld.begin(), FHeld.end());
  // Put, not Transmit, so that a released datagram cannot be caught by a rule again.
  for (const auto& Bytes : FHeld) Put(Bytes);
  FHeld.clear();
}

void TProtocolClient::SendRaw(const TBytes& Bytes) { Put(Bytes); }

uint32_t TProtocolClient::SendCommand(int16_t Code, const TBytes& Payload) {
  // Numbers are given out only in FillWindow, one per queued entry and in queue order, so this one
  // can be foretold: with 8 sent and 2 pending, the new command starts at 11.
  const uint32_t First = FSendSequence + static_cast<uint32_t>(FPending.size()) + 1;
  if (Payload.size() + CommandHeaderSize <= MaxUnsplitCommand) {
    FPending.push_back(Command(Code, 0, 0, 0, 0, 0, Payload));
  } else {
    const size_t Count = (Payload.size() + FragmentPayload - 1) / FragmentPayload;
    // The fragment field is one byte and counts down to 0, so 256 fragments (255 to 0) is the
    // limit. The throw comes before anything is queued, so no partial command is left behind.
    if (Count > 256) throw std::invalid_argument("command too long for 256 fragments");
    for (size_t I = 0; I < Count; ++I) {
      auto From = Payload.begin() + I * FragmentPayload;
      auto To = Payload.begin() + std::min(Payload.size(), (I + 1) * FragmentPayload);
      // Holds the number of fragments still to follow: three fragments carry 2, 1 and 0. Deliver
      // takes 0 as the end of the command. The zero arguments are filled in by FillWindow.
      FPending.push_back(Command(Code, 0, 0, 0, 0, static_cast<uint8_t>(Count - 1 - I), {From, To}));
    }
  }
  FillWindow();
  return First;
}

void TProtocolClient::FillWindow() {
  // Ten commands sent at once put eight on the wire and leave two pending; each acknowledgement
  // that empties a slot lets one more go.
  while (FWindow.size() < WindowSize && !FPending.empty()) {
    TBytes Bytes = std::move(FPending.front());
    FPending.pop_front();
    SetU32(Bytes, CmdKey, FSessionKey);
    SetU32(Bytes, CmdPlayer, FPlayerId);
    SetU32(Bytes, CmdSequence, ++FSendSequence);
    SetU16(Bytes, CmdResends, 0);
    // The checksum comes after the other fields are written, and Transmit before the move below,
    // which empties Bytes.
    StampCrc(Bytes);
    Transmit(Bytes);
    FWindow.push_back({std::move(Bytes), FSendSequence, TClock::now()});
  }
}

void TProtocolClient::Resend(TClock::time_point Now) {
  const auto Timeout = std::chrono::milliseconds(FOptions.ResendTimeoutMs);
  for (auto& Slot : FWindow) {
    // Each slot has its own timer, so one missing acknowledgement does not cause the whole window
    // to be sent again.
    if (Now - Slot.LastSent < Timeout) continue;
    SetU16(Slot.Bytes, CmdResends, static_cast<uint16_t>(U16(Slot.Bytes, CmdResends) + 1));
    StampCrc(Slot.Bytes);
    // Set before Transmit, so a resend that is itself lost or held still waits a full time-out
    // before the next try.
    Slot.LastSent = Now;
    ++FStats.Resends;
    Transmit(Slot.Bytes);
  }
}

void TProtocolClient::SendVoice(uint8_t TargetKind, uint8_t Codec, uint16_t VoiceInfo, const TBytes& Data) {
  // Voice bypasses the window: nothing is kept, so a lost datagram is not resent. The 16-bit
  // counter wraps from 65535 to 0.
  Transmit(Wire::VoiceC2S(TargetKind, Codec, FSessionKey, FPlayerId, ++FVoiceCounter, VoiceInfo, Data));
}

void TProtocolClient::SendPing() {
  // Pings and login requests draw from the same counter.
  TBytes Ping = Control(CodePing, FSessionKey, FPlayerId, ++FControlCounter, {});
  StampCrc(Ping);
  Transmit(Ping);
}

// ---------------------------------------------------------------- receiving

void TProtocolClient::Housekeeping() {
  // Taken before FillWindow, so commands sent there have a later LastSent and Resend leaves them
  // alone in this pass.
  const auto Now = TClock::now();
  FillWindow();
  Resend(Now);
  for (auto It = FDelayed.begin(); It != FDelayed.end();) {
    if (It->Due <= Now) {
      Put(It->Bytes);
      It = FDelayed.erase(It);
    } else {
      ++It;
    }
  }
  // Handling one may queue more, so the due ones are taken out first.
  std::vector<TBytes> Due;
  for (auto It = FDelayedIn.begin(); It != FDelayedIn.end();) {
    if (It->Due <= Now) {
      Due.push_back(std::move(It->Bytes));
      It = FDelayedIn.erase(It);
    } else {
      ++It;
    }
  }
  // Accept, not Handle, so the random faults are not applied a second time.
  for (TBytes& Bytes : Due) Accept(std::move(Bytes));
  // Checked last, because the sends above may have renewed FLastSend and made the ping needless.
  // Without a session key no ping goes out.
  if (FOptions.KeepAliveMs > 0 && FSessionKey != 0 && Now - FLastSend >= std::chrono::milliseconds(FOptions.KeepAliveMs))
    SendPing();
}

bool TProtocolClient::PumpOnce(TClock::time_point Deadline) {
  Housekeeping();
  // Wake in time for the next resend, delayed datagram or ping.
  auto Wake = Deadline;
  for (const auto& Slot : FWindow) Wake = std::min(Wake, Slot.LastSent + std::chrono::milliseconds(FOptions.ResendTimeoutMs));
  for (const auto& D : FDelayed) Wake = std::min(Wake, D.Due);
  for (const auto& D : FDelayedIn) Wake = std::min(Wake, D.Due);
  if (FOptions.KeepAliveMs > 0 && FSessionKey != 0) Wake = std::min(Wake, FLastSend + std::chrono::milliseconds(FOptions.KeepAliveMs));
  auto Received = FSocket.Receive(MsUntil(Wake));
  // False does not mean that Deadline has passed: the wait may have ended early for a resend or a
  // ping, so callers check the time themselves.
  if (!Received) return false;
  Handle(std::move(Received->Bytes));
  return true;
}

void TProtocolClient::Pump(int TimeoutMs) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  do PumpOnce(Deadline);
  while (TClock::now() < Deadline);
}

void TProtocolClient::Handle(TBytes Bytes) {
  ++FStats.DatagramsReceived;
  // A matching incoming rule discards the datagram whatever its Action, before it reaches the log.
  // The size check guards the two-byte read.
  if (Bytes.size() >= 2 && Catch(TFaultDirection::fdIncoming, U16(Bytes, 0))) return;
  const TRandomFaults& F = FOptions.Faults;
  if (Chance(F.LossIn)) {
    ++FStats.LostIn;
    return;
  }
  // Copied before the move below. The copy is due at once but is handled in the next Housekeeping;
  // if the original is also reordered, the copy arrives first.
  if (Chance(F.Duplicate)) FDelayedIn.push_back({TClock::now(), Bytes});
  if (Chance(F.Reorder)) {
    FDelayedIn.push_back({TClock::now() + std::chrono::milliseconds(RandomDelayMs()), std::move(Bytes)});
    return;
  }
  Accept(std::move(Bytes));
}

void TProtocolClient::Accept(TBytes Bytes) {
  // Logged before the checks, so WaitForRaw also sees datagrams that are rejected below.
  if (FOptions.KeepLog) FLog.push_back(Bytes);
  const uint16_t Kind = KindOf(Bytes);
  // The login reply travels with key 0; everything else must carry this connection's key.
  const bool LoginReply = Kind == KindControl && U16(Bytes, CtlCode) == CodeLoginReply;
  if (Kind == 0 || Kind == KindVoiceC2S || !CrcChecks(Bytes) || (!LoginReply && U32(Bytes, KeyAt) != FSessionKey)) {
    ++FStats.Rejected;
    return;
  }
  if (Kind == KindAck) {
    const TClientAck Ack{U32(Bytes, AckSequence), U16(Bytes, AckResends)};
    FAcksReceived.push_back(Ack);
    // Acknowledgements may come in any order, so the whole window is searched: with 5, 6 and 7
    // open, one for 6 leaves 5 and 7. A repeated one finds nothing but is still recorded.
    auto It = std::find_if(FWindow.begin(), FWindow.end(), [&](const TInFlight& S) { return S.Sequence == Ack.Sequence; });
    if (It != FWindow.end()) FWindow.erase(It);
    FillWindow();
  } else if (Kind == KindCommand) {
    HandleCommand(std::move(Bytes));
  } else if (Kind == KindVoiceS2C) {
    FVoice.push_back({Bytes[VoiceTarget], Bytes[VoiceCodec], U16(Bytes, VoiceCounter), U16(Bytes, VoiceInfo),
                      U32(Bytes, VoiceSpeaker), U16(Bytes, VoiceSpeakerCounter),
                      TBytes(Bytes.begin() + VoiceS2CHeaderSize, Bytes.end())});
  } else {
    if (U16(Bytes, CtlCode) == CodePingReply) ++FStats.PingReplies;
    FControl.push_back(std::move(Bytes));
  }
}

void TProtocolClient::HandleCommand(TBytes Bytes) {
  const uint32_t Sequence = U32(Bytes, CmdSequence);
  // Dropped without an acknowledgement, so the sender has to send it again once the gap has
  // closed. With a span of 16 and 5 expected, 5 to 20 pass and 21 does not.
  if (Sequence >= FExpectedSequence + ReorderSpan) {
    ++FStats.BeyondWindow;
    return;
  }
  if (FOptions.AutoAck) {
    // Sent before the duplicate check on purpose: a command seen again may mean that the first
    // acknowledgement was lost, and silence would keep the sender resending.
    Transmit(Ack(U16(Bytes, CmdResends), U32(Bytes, CmdKey), U32(Bytes, CmdPlayer), Sequence));
    ++FStats.AcksSent;
  }
  if (Sequence < FExpectedSequence || FReorder.count(Sequence)) {
    ++FStats.Duplicates;
    return;
  }
  FReorder.emplace(Sequence, std::move(Bytes));
  // One arrival can release several: with 4 and 5 stored and 3 expected, receiving 3 delivers 3, 4
  // and 5.
  for (auto It = FReorder.find(FExpectedSequence); It != FReorder.end(); It = FReorder.find(FExpectedSequence)) {
    TBytes Next = std::move(It->second);
    FReorder.erase(It);
    ++FExpectedSequence;
    Deliver(Next);
  }
}

void TProtocolClient::Deliver(const TBytes& Bytes) {
  // Fragments need no id of their own, since HandleCommand calls this strictly in sequence order.
  // The first one sets the code, sequence and resend count.
  if (!FPartial)
    FPartial = TClientCommand{static_cast<int16_t>(U16(Bytes, CmdCode)), U32(Bytes, CmdSequence), U16(Bytes, CmdResends), 0, {}};
  FPartial->Payload.insert(FPartial->Payload.end(), Bytes.begin() + CommandHeaderSize, Bytes.end());
  ++FPartial->Fragments;
  if (Bytes[CmdFragments] == 0) {
    FCommands.push_back(std::move(*FPartial));
    // Moving from the optional leaves it engaged; without the reset the next command would be
    // appended to this one.
    FPartial.reset();
  }
}

// ---------------------------------------------------------------- waiting

template <class Found>
bool TProtocolClient::WaitFor(int TimeoutMs, Found&& Check) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // Checked before the time, so a time-out of 0 still returns what is already queued, without
    // reading the socket.
    if (Check()) return true;
    if (TClock::now() >= Deadline) return false;
    PumpOnce(Deadline);
  }
}

std::optional<TClientCommand> TProtocolClient::WaitForCommand(int TimeoutMs) {
  if (!WaitFor(TimeoutMs, [&] { return !FCommands.empty(); })) return std::nullopt;
  auto C = std::move(FCommands.front());
  FCommands.pop_front();
  return C;
}

std::optional<TClientCommand> TProtocolClient::WaitForCommandCode(int16_t Code, int TimeoutMs) {
  auto Match = [&] { return std::find_if(FCommands.begin(), FCommands.end(), [&](const TClientCommand& C) { return C.Code == Code; }); };
  if (!WaitFor(TimeoutMs, [&] { return Match() != FCommands.end(); })) return std::nullopt;
  // Searched again, because the wait hands back only a bool and pumping may add to the deque,
  // which invalidates its iterators.
  auto It = Match();
  auto C = std::move(*It);
  FCommands.erase(It);
  return C;
}

bool TProtocolClient::WaitUntilAcked(int TimeoutMs) {
  return WaitFor(TimeoutMs, [&] { return FWindow.empty() && FPending.empty(); });
}

std::optional<TClientVoice> TProtocolClient::WaitForVoice(int TimeoutMs) {
  if (!WaitFor(TimeoutMs, [&] { return !FVoice.empty(); })) return std::nullopt;
  auto V = std::move(FVoice.front());
  FVoice.pop_front();
  return V;
}

std::optional<TBytes> TProtocolClient::WaitForControl(uint16_t Code, int TimeoutMs) {
  auto Match = [&] { return std::find_if(FControl.begin(), FControl.end(), [&](const auto& B) { return U16(B, CtlCode) == Code; }); };
  if (!WaitFor(TimeoutMs, [&] { return Match() != FControl.end(); })) return std::nullopt;
  auto It = Match();
  auto B = std::move(*It);
  FControl.erase(It);
  return B;
}

std::optional<TBytes> TProtocolClient::WaitForRaw(uint16_t Kind, int TimeoutMs) {
  std::optional<TBytes> Found;
  WaitFor(TimeoutMs, [&] {
    // The read position outlives the call, and entries of other kinds are skipped for good. With
    // KeepLog off nothing is logged, and the wait runs into its time-out.
    for (; FLogRead < FLog.size(); ++FLogRead) {
      const auto& B = FLog[FLogRead];
      if (Kind == 0 || (B.size() >= 2 && (B[0] | B[1] << 8) == Kind)) {
        Found = FLog[FLogRead++];
        return true;
      }
    }
    return false;
  });
  return Found;
}

// ---------------------------------------------------------------- login

TLoginReply TProtocolClient::Login(const TLoginRequest& Request, int TimeoutMs, int RetryMs) {
  TBytes Packet = Control(CodeLoginRequest, 0, 0, 0, TBytes(LoginRequestSize - ControlHeaderSize, 0));
  SetShortText(Packet, ReqPlatform, Request.Platform);
  SetShortText(Packet, ReqOS, Request.OS);
  for (size_t I = 0; I < 4; ++I) SetU16(Packet, ReqVersion + 2 * I, Request.Version[I]);
  Packet[ReqAutoNick] = Request.AutoNick;
  Packet[ReqLoginKind] = Request.LoginKind;
  SetShortText(Packet, ReqLoginName, Request.LoginName);
  SetShortText(Packet, ReqPassword, Request.LoginPassword);
  SetShortText(Packet, ReqNickname, Request.Nickname);
  auto SendRequest = [&] {
    // Each retry gets a new counter, and with it a new checksum.
    SetU32(Packet, CtlCounter, ++FControlCounter);
    StampCrc(Packet);
    ++FStats.LoginRequests;
    Transmit(Packet);
  };
  SendRequest();

  TLoginReply Reply;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  std::optional<TBytes> Bytes;
  for (;;) {
    const int Left = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count()));
    // With TimeoutMs 1000 and RetryMs 300 the waits are about 300, 300, 300 and 100 ms. A login
    // reply ends the loop whichever of the requests it answers.
    Bytes = WaitForControl(CodeLoginReply, RetryMs > 0 ? std::min(RetryMs, Left) : Left);
    if (Bytes || RetryMs <= 0 || TClock::now() >= Deadline) break;
    SendRequest();
  }
  // A reply that is too short is reported like none at all, with LoginResult 0.
  if (!Bytes || Bytes->size() < LoginReplySize) return Reply;
  const TBytes& R = *Bytes;
  Reply.LoginResult = static_cast<int32_t>(U32(R, RepResult));
  Reply.SessionKey = U32(R, RepSessionKey);
  Reply.PlayerId = U32(R, RepPlayerId);
  Reply.ServerName = ShortText(R, RepServerName);
  Reply.MessageText.assign(reinterpret_cast<const char*>(R.data() + RepMessage + 1), R[RepMessage]);
  // Must follow the reads above, because R refers to the bytes that are moved away here.
  Reply.Bytes = std::move(*Bytes);
  // Only result 1 changes the session; after any other result the previous id and key remain in
  // use.
  if (Reply.LoginResult == 1) SetSession(Reply.PlayerId, Reply.SessionKey);
  return Reply;
}

bool TProtocolClient::EnterServer(const std::string& Channel, const std::string& SubChannel, const std::string& Password,
                                  uint32_t UploadBandwidth, int TimeoutMs) {
  // Built at its wire offsets, then sent as the payload after the header.
  TBytes Request(EnterServerSize, 0);
  SetShortText(Request, EnterChannel, Channel);
  SetShortText(Request, EnterSubChannel, SubChannel);
  SetShortText(Request, EnterPassword, Password);
  SetU32(Request, EnterBandwidth, UploadBandwidth);
  SendCommand(CodeEnterServer, TBytes(Request.begin() + CommandHeaderSize, Request.end()));
  // Commands that arrive before the end of login stay in FCommands for later Wait calls; on a
  // time-out the request stays in the window and is still resent.
  return WaitForCommandCode(CodeEndOfLogin, TimeoutMs).has_value();
}
