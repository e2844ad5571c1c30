/*
 * Drives one player over FClient. EnterServer waits for the end of login and then drains the
 * queued list datagrams into FChannels and FPlayers, which the lookups search. Those lists are a
 * snapshot: the scope waits return notices to the caller without updating them. Outgoing voice
 * carries a probe numbered from FVoiceSequence, and WaitForVoice reads a probe from the front of
 * what arrives. The parsers take payloads, so their offset 0 is the first byte after the command
 * header.
 */
#include "clientsession_u.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t PlayerEntrySize = 44;
// Payload offsets are the wire offsets minus the 24-byte header.
constexpr size_t Header = Wire::CommandHeaderSize;
constexpr size_t PlayersPerList = 10;
constexpr uint8_t RouteWhisper = 1;

}  // namespace

// The single length check covers the whole entry, so a field that reads 0 below really is 0 on the
// wire and not Wire's out-of-range answer.
std::optional<TPlayerEntry> ParsePlayerEntry(const TBytes& Payload, size_t Offset) {
  if (Payload.size() < Offset + PlayerEntrySize) return std::nullopt;
  TPlayerEntry E;
  E.PlayerId = static_cast<int32_t>(Wire::U32(Payload, Offset));
  E.ChannelId = static_cast<int32_t>(Wire::U32(Payload, Offset + 4));
  E.ChannelFlags = Wire::U16(Payload, Offset + 8);
  E.ServerFlags = Wire::U16(Payload, Offset + 10);
  E.PlayerFlags = Wire::U16(Payload, Offset + 12);
  E.Nickname = Wire::ShortText(Payload, Offset + 14);
  return E;
}

// Entries vary in length, so each starts where the last description ended. A cut-off entry ends
// the parse, but the complete ones before it are kept.
std::vector<TChannelEntry> ParseChannelList(const TBytes& Payload) {
  std::vector<TChannelEntry> List;
  if (Payload.size() < 4) return List;
  const uint32_t Count = Wire::U32(Payload, 0);
  size_t At = 4;
  for (uint32_t I = 0; I < Count && At + 16 <= Payload.size(); ++I) {
    TChannelEntry E;
    E.Id = static_cast<int32_t>(Wire::U32(Payload, At));
    E.Flags = Wire::U16(Payload, At + 4);
    E.Codec = Wire::U16(Payload, At + 6);
    E.ParentId = static_cast<int32_t>(Wire::U32(Payload, At + 8));
    E.Order = Wire::U16(Payload, At + 12);
    E.MaxUsers = Wire::U16(Payload, At + 14);
    At += 16;
    // Each NullText call moves At past its text, so the three must run in wire order.
    if (!Wire::NullText(Payload, At, E.Name) || !Wire::NullText(Payload, At, E.Topic) ||
        !Wire::NullText(Payload, At, E.Description))
      break;
    List.push_back(std::move(E));
  }
  return List;
}

std::vector<TPlayerEntry> ParsePlayerList(const TBytes& Payload) {
  std::vector<TPlayerEntry> List;
  if (Payload.size() < 4) return List;
  const uint32_t Count = std::min<uint32_t>(Wire::U32(Payload, 0), PlayersPerList);
  // Slots have a fixed size, so entry 2 starts at 4 + 44 * 2 = 92. A slot that does not fit is
  // left out, and the result can be shorter than Count.
  for (uint32_t I = 0; I < Count; ++I)
    if (auto E = ParsePlayerEntry(Payload, 4 + PlayerEntrySize * I)) List.push_back(*E);
  return List;
}

std::optional<TLeftNotice> ParseLeftNotice(const TBytes& Payload) {
  if (Payload.size() < 64 - Header) return std::nullopt;
  TLeftNotice N;
  N.PlayerId = static_cast<int32_t>(Wire::U32(Payload, 24 - Header));
  N.Reason = Wire::U16(Payload, 28 - Header);
  N.CausingPlayerId = static_cast<int32_t>(Wire::U32(Payload, 30 - Header));
  N.Text = Wire::ShortText(Payload, 34 - Header);
  return N;
}

TClientSession::TClientSession(const TClientOptions& Options) : FClient(Options) {}

TLoginReply TClientSession::Login(const TLoginRequest& Request, int TimeoutMs, int RetryMs) {
  return FClient.Login(Request, TimeoutMs, RetryMs);
}

bool TClientSession::EnterServer(const std::string& Channel, const std::string& SubChannel, const std::string& Password,
                                 uint32_t UploadBandwidth, int TimeoutMs) {
  // On failure the lists of an earlier entry stay as they were.
  if (!FClient.EnterServer(Channel, SubChannel, Password, UploadBandwidth, TimeoutMs)) return false;
  // The lists arrive in order before the end of login: they are all queued now.
  FChannels.clear();
  FPlayers.clear();
  FChannelListDatagrams = 0;
  FPlayerListSizes.clear();
  while (auto List = FClient.WaitForCommandCode(CodeChannelList, 0)) {
    ++FChannelListDatagrams;
    for (auto& E : ParseChannelList(List->Payload)) FChannels.push_back(std::move(E));
  }
  while (auto List = FClient.WaitForCommandCode(CodePlayerList, 0)) {
    auto Entries = ParsePlayerList(List->Payload);
    FPlayerListSizes.push_back(Entries.size());
    for (auto& E : Entries) FPlayers.push_back(std::move(E));
  }
  return true;
}

bool TClientSession::Join(const TLoginRequest& Request, const std::string& Channel, int TimeoutMs) {
  return Login(Request, TimeoutMs).LoginResult == 1 && EnterServer(Channel, "", "", 0, TimeoutMs);
}

// The pointer leads into FChannels, so the next successful EnterServer makes it invalid.
const TChannelEntry* TClientSession::FindChannel(const std::string& Name) const {
  for (const auto& C : FChannels)
    if (C.Name == Name) return &C;
  return nullptr;
}

const TPlayerEntry* TClientSession::FindPlayer(const std::string& Nickname) const {
  for (const auto& P : FPlayers)
    if (P.Nickname == Nickname) return &P;
  return nullptr;
}

const TPlayerEntry* TClientSession::Self() const {
  for (const auto& P : FPlayers)
    if (P.PlayerId == static_cast<int32_t>(FClient.PlayerId())) return &P;
  return nullptr;
}

std::optional<TPlayerEntry> TClientSession::WaitForEnteredScope(int TimeoutMs) {
  auto Notice = FClient.WaitForCommandCode(CodeEnteredScope, TimeoutMs);
  if (!Notice) return std::nullopt;
  return ParsePlayerEntry(Notice->Payload, 0);
}

std::optional<TLeftNotice> TClientSession::WaitForLeftScope(int TimeoutMs) {
  auto Notice = FClient.WaitForCommandCode(CodeLeftScope, TimeoutMs);
  if (!Notice) return std::nullopt;
  return ParseLeftNotice(Notice->Payload);
}

std::optional<TErrorReply> TClientSession::WaitForError(int TimeoutMs) {
  // One deadline spans all the commands dropped on the way: with 1000 ms and a dropped command
  // after 300, the next wait gets about 700.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    auto Command = FClient.WaitForCommand(static_cast<int>(std::max<long long>(Left.count(), 0)));
    if (!Command) return std::nullopt;
    // A negative code with fewer than 6 payload bytes is dropped like any other command.
    if (Command->Code < 0 && Command->Payload.size() >= 6)
      return TErrorReply{Command->Code, static_cast<int16_t>(Wire::U16(Command->Payload, 0)),
                         Wire::U32(Command->Payload, 2)};
  }
}

bool TClientSession::NoCommandFor(int16_t Code, int TimeoutMs) { return !FClient.WaitForCommandCode(Code, TimeoutMs); }

void TClientSession::Quit() { FClient.SendCommand(CodePlayerQuit, {}); }

int64_t TClientSession::NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Lays out the sequence at 0 and the send time at 4, both in host byte order, then zeros up to
// PadTo. The counter is raised before use, so the first probe carries 1.
TBytes TClientSession::NewProbe(size_t PadTo) {
  TBytes Probe(std::max(PadTo, ProbeSize), 0);
  const uint32_t Sequence = ++FVoiceSequence;
  const int64_t Sent = NowMicroseconds();
  std::memcpy(Probe.data(), &Sequence, 4);
  std::memcpy(Probe.data() + 4, &Sent, 8);
  return Probe;
}

uint32_t TClientSession::SendVoice(uint8_t Route, size_t PadTo, uint8_t Codec) {
  FClient.SendVoice(Route, Codec, 0, NewProbe(PadTo));
  return FVoiceSequence;
}

// The data is a count byte, 5 bytes per target and then the probe: two targets with the default
// PadTo give 1 + 10 + 12 = 23 bytes. PadTo sizes the probe part alone, and the one-byte count
// limits Targets to 255.
uint32_t TClientSession::SendWhisper(const std::vector<TWhisperTarget>& Targets, size_t PadTo, uint8_t Codec) {
  TBytes Data;
  Data.push_back(static_cast<uint8_t>(Targets.size()));
  for (const auto& T : Targets) {
    Data.push_back(T.Kind);
    uint8_t Id[4];
    std::memcpy(Id, &T.Id, 4);
    Data.insert(Data.end(), Id, Id + 4);
  }
  const TBytes Probe = NewProbe(PadTo);
  Data.insert(Data.end(), Probe.begin(), Probe.end());
  FClient.SendVoice(RouteWhisper, Codec, 0, Data);
  return FVoiceSequence;
}

std::optional<TReceivedVoice> TClientSession::WaitForVoice(int TimeoutMs) {
  auto Voice = FClient.WaitForVoice(TimeoutMs);
  if (!Voice) return std::nullopt;
  TReceivedVoice R;
  R.ReceivedMicroseconds = NowMicroseconds();
  // Shorter data is still returned, with its probe left at zeros.
  if (Voice->Data.size() >= ProbeSize) {
    std::memcpy(&R.Probe.Sequence, Voice->Data.data(), 4);
    std::memcpy(&R.Probe.SentMicroseconds, Voice->Data.data() + 4, 8);
  }
  // The move comes last because the probe is copied out of Voice->Data.
  R.Voice = std::move(*Voice);
  return R;
}

bool TClientSession::NoVoiceFor(int TimeoutMs) { return !FClient.WaitForVoice(TimeoutMs); }
