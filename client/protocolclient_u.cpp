#include "protocolclient_u.h"

#include <algorithm>
#include <stdexcept>

#include "connection_u.h"

namespace {
constexpr int16_t CommandEnterServer = 5;
constexpr size_t WindowSize = 8;  // unacknowledged commands at most
// The protocol's sizes, as the server's connection has them.
constexpr uint32_t ReorderSpan = TSingleConnection::ReorderRingSize;  // commands this far ahead are not kept
constexpr size_t MaxUnsplitCommand = TSingleConnection::MaxUnsplitCommand;  // longer ones travel in fragments
constexpr size_t FragmentPayload = TSingleConnection::FragmentPayload;
constexpr size_t LoginRequestSize = 180, LoginReplySize = 436, EnterServerSize = 120;

int MsUntil(std::chrono::steady_clock::time_point Then) {
  auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Then - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(Ms, 0, 1000));
}
}  // namespace

TProtocolClient::TProtocolClient(const TClientOptions& Options)
    : FOptions(Options),
      FSocket(Options.ServerIP, Options.ServerPort, Options.LocalIP),
      FLastSend(TClock::now()),
      FRandom(Options.Faults.Seed) {}

bool TProtocolClient::Chance(double Probability) {
  return Probability > 0 && std::uniform_real_distribution<double>(0, 1)(FRandom) < Probability;
}

int TProtocolClient::RandomDelayMs() {
  return std::uniform_int_distribution<int>(1, std::max(1, FOptions.Faults.ReorderMaxMs))(FRandom);
}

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
    TFaultRule Rule = *It;
    if (--It->Count <= 0) FFaults.erase(It);
    return Rule;
  }
  return std::nullopt;
}

void TProtocolClient::Transmit(const TPacket& Packet) {
  TBytes Bytes = PacketBytes(Packet);
  const auto Rule = Catch(TFaultDirection::fdOutgoing, Packet.U16(0));
  if (!Rule) {
    const TRandomFaults& F = FOptions.Faults;
    if (Chance(F.LossOut)) {
      ++FStats.LostOut;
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
  for (const auto& Bytes : FHeld) Put(Bytes);
  FHeld.clear();
}

void TProtocolClient::SendRaw(const TBytes& Bytes) { Put(Bytes); }

uint32_t TProtocolClient::SendCommand(int16_t Code, const TBytes& Payload) {
  const uint32_t First = FSendSequence + static_cast<uint32_t>(FPending.size()) + 1;
  if (Payload.size() + CommandHeaderSize <= MaxUnsplitCommand) {
    FPending.push_back(StampedCommand(Code, 0, 0, 0, 0, 0, Payload));
  } else {
    const size_t Count = (Payload.size() + FragmentPayload - 1) / FragmentPayload;
    if (Count > 256) throw std::invalid_argument("command too long for 256 fragments");
    for (size_t I = 0; I < Count; ++I) {
      auto From = Payload.begin() + I * FragmentPayload;
      auto To = Payload.begin() + std::min(Payload.size(), (I + 1) * FragmentPayload);
      FPending.push_back(StampedCommand(Code, 0, 0, 0, 0, static_cast<uint8_t>(Count - 1 - I), {From, To}));
    }
  }
  FillWindow();
  return First;
}

void TProtocolClient::FillWindow() {
  while (FWindow.size() < WindowSize && !FPending.empty()) {
    auto Packet = std::move(FPending.front());
    FPending.pop_front();
    TCommandHeader H(*Packet);
    H.SetSessionKey(FSessionKey);
    H.SetPlayerId(FPlayerId);
    H.SetSequence(++FSendSequence);
    H.SetResendCount(0);
    SetPacketCRC(*Packet);
    Transmit(*Packet);
    FWindow.push_back({std::move(Packet), FSendSequence, TClock::now()});
  }
}

void TProtocolClient::Resend(TClock::time_point Now) {
  const auto Timeout = std::chrono::milliseconds(FOptions.ResendTimeoutMs);
  for (auto& Slot : FWindow) {
    if (Now - Slot.LastSent < Timeout) continue;
    TCommandHeader H(*Slot.Packet);
    H.SetResendCount(static_cast<uint16_t>(H.ResendCount() + 1));
    SetPacketCRC(*Slot.Packet);
    Slot.LastSent = Now;
    ++FStats.Resends;
    Transmit(*Slot.Packet);
  }
}

void TProtocolClient::SendVoice(uint8_t TargetKind, uint8_t Codec, uint16_t VoiceInfo, const TBytes& Data) {
  auto Packet = NewVoiceC2SPacket(TargetKind, Codec, FSessionKey, FPlayerId, VoiceInfo, Data.data(), Data.size());
  VoiceC2SHeader(*Packet).SetVoiceCounter(++FVoiceCounter);
  Transmit(*Packet);
}

void TProtocolClient::SendPing() { Transmit(*StampedControl(CMD_cs_Ping, FSessionKey, FPlayerId, ++FControlCounter, {})); }

// ---------------------------------------------------------------- receiving

void TProtocolClient::Housekeeping() {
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
  for (TBytes& Bytes : Due) Accept(std::move(Bytes));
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
  if (Bytes.size() >= 2 && Catch(TFaultDirection::fdIncoming, static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8))) return;
  const TRandomFaults& F = FOptions.Faults;
  if (Chance(F.LossIn)) {
    ++FStats.LostIn;
    return;
  }
  if (Chance(F.Duplicate)) FDelayedIn.push_back({TClock::now(), Bytes});
  if (Chance(F.Reorder)) {
    FDelayedIn.push_back({TClock::now() + std::chrono::milliseconds(RandomDelayMs()), std::move(Bytes)});
    return;
  }
  Accept(std::move(Bytes));
}

void TProtocolClient::Accept(TBytes Bytes) {
  auto Packet = PacketFromBytes(Bytes);
  if (FOptions.KeepLog) FLog.push_back(std::move(Bytes));
  // The login reply travels with key 0; everything else must carry this connection's key.
  const bool LoginReply = IsControlPacket(*Packet) && ControlHeader(*Packet).Code() == CMD_sc_LoginStep2;
  if (!IsValidPacket(*Packet) || IsVoiceC2SPacket(*Packet) || (!LoginReply && GetSessionKey(*Packet) != FSessionKey)) {
    ++FStats.Rejected;
    return;
  }
  if (IsAckPacket(*Packet)) {
    TAckHeader H(*Packet);
    const TClientAck Ack{H.Sequence(), H.ResendCount()};
    FAcksReceived.push_back(Ack);
    auto It = std::find_if(FWindow.begin(), FWindow.end(), [&](const TInFlight& S) { return S.Sequence == Ack.Sequence; });
    if (It != FWindow.end()) FWindow.erase(It);
    FillWindow();
  } else if (IsCommandPacket(*Packet)) {
    HandleCommand(std::move(Packet));
  } else if (IsVoiceS2CPacket(*Packet)) {
    TVoiceS2CHeader H(*Packet);
    FVoice.push_back({H.TargetKind(), H.Codec(), H.VoiceCounter(), H.VoiceInfo(), H.SpeakerId(), H.SpeakerCounter(),
                      TBytes(Packet->Memory() + VoiceS2CHeaderSize, Packet->Memory() + Packet->Size())});
  } else {
    if (ControlHeader(*Packet).Code() == CMD_sc_PingReply) ++FStats.PingReplies;
    FControl.push_back(PacketBytes(*Packet));
  }
}

void TProtocolClient::HandleCommand(std::unique_ptr<TPacket> Packet) {
  TCommandHeader H(*Packet);
  const uint32_t Sequence = H.Sequence();
  if (Sequence >= FExpectedSequence + ReorderSpan) {
    ++FStats.BeyondWindow;
    return;
  }
  if (FOptions.AutoAck) {
    Transmit(*NewAckPacket(H.ResendCount(), H.SessionKey(), H.PlayerId(), Sequence));
    ++FStats.AcksSent;
  }
  if (Sequence < FExpectedSequence || FReorder.count(Sequence)) {
    ++FStats.Duplicates;
    return;
  }
  FReorder.emplace(Sequence, std::move(Packet));
  for (auto It = FReorder.find(FExpectedSequence); It != FReorder.end(); It = FReorder.find(FExpectedSequence)) {
    auto Next = std::move(It->second);
    FReorder.erase(It);
    ++FExpectedSequence;
    Deliver(std::move(Next));
  }
}

void TProtocolClient::Deliver(std::unique_ptr<TPacket> Packet) {
  TCommandHeader H(*Packet);
  if (!FPartial) FPartial = TClientCommand{H.Code(), H.Sequence(), H.ResendCount(), 0, {}};
  FPartial->Payload.insert(FPartial->Payload.end(), Packet->Memory() + CommandHeaderSize, Packet->Memory() + Packet->Size());
  ++FPartial->Fragments;
  if (H.FragmentsToFollow() == 0) {
    FCommands.push_back(std::move(*FPartial));
    FPartial.reset();
  }
}

// ---------------------------------------------------------------- waiting

template <class Found>
bool TProtocolClient::WaitFor(int TimeoutMs, Found&& Check) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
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
  auto Match = [&] { return std::find_if(FControl.begin(), FControl.end(), [&](const auto& B) { return PacketFromBytes(B)->U16(2) == Code; }); };
  if (!WaitFor(TimeoutMs, [&] { return Match() != FControl.end(); })) return std::nullopt;
  auto It = Match();
  auto B = std::move(*It);
  FControl.erase(It);
  return B;
}

std::optional<TBytes> TProtocolClient::WaitForRaw(uint16_t Kind, int TimeoutMs) {
  std::optional<TBytes> Found;
  WaitFor(TimeoutMs, [&] {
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
  auto Packet = NewControlPacket(CMD_cs_LoginStep1, 0, 0, LoginRequestSize - ControlHeaderSize);
  WriteShortText(*Packet, 20, Request.Platform);
  WriteShortText(*Packet, 50, Request.OS);
  for (int I = 0; I < 4; ++I) Packet->SetU16(80 + 2 * I, Request.Version[I]);
  Packet->SetU8(88, Request.AutoNick);
  Packet->SetU8(89, Request.LoginKind);
  WriteShortText(*Packet, 90, Request.LoginName);
  WriteShortText(*Packet, 120, Request.LoginPassword);
  WriteShortText(*Packet, 150, Request.Nickname);
  auto SendRequest = [&] {
    ControlHeader(*Packet).SetCounter(++FControlCounter);
    SetPacketCRC(*Packet);
    ++FStats.LoginRequests;
    Transmit(*Packet);
  };
  SendRequest();

  TLoginReply Reply;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  std::optional<TBytes> Bytes;
  for (;;) {
    const int Left = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count()));
    Bytes = WaitForControl(CMD_sc_LoginStep2, RetryMs > 0 ? std::min(RetryMs, Left) : Left);
    if (Bytes || RetryMs <= 0 || TClock::now() >= Deadline) break;
    SendRequest();
  }
  if (!Bytes || Bytes->size() < LoginReplySize) return Reply;
  auto R = PacketFromBytes(*Bytes);
  Reply.LoginResult = R->I32(88);
  Reply.SessionKey = R->U32(172);
  Reply.PlayerId = R->U32(176);
  Reply.ServerName = ReadShortText(*R, 20);
  Reply.MessageText.assign(reinterpret_cast<const char*>(R->Memory() + 181), R->U8(180));
  Reply.Bytes = std::move(*Bytes);
  if (Reply.LoginResult == 1) SetSession(Reply.PlayerId, Reply.SessionKey);
  return Reply;
}

bool TProtocolClient::EnterServer(const std::string& Channel, const std::string& SubChannel, const std::string& Password,
                                  uint32_t UploadBandwidth, int TimeoutMs) {
  // Built at its wire offsets, then sent as the payload after the header.
  auto Request = NewCommandPacket(CommandEnterServer, 0, 0, EnterServerSize - CommandHeaderSize);
  WriteShortText(*Request, 26, Channel);
  WriteShortText(*Request, 56, SubChannel);
  WriteShortText(*Request, 86, Password);
  Request->SetU32(116, UploadBandwidth);
  SendCommand(CommandEnterServer, TBytes(Request->Memory() + CommandHeaderSize, Request->Memory() + Request->Size()));
  return WaitForCommandCode(CMD_sc_LoginStep6, TimeoutMs).has_value();
}
