// The voice relay: each voice datagram of a client goes, as one server-to-client voice datagram
// per receiver, to the other members of its channel (route 0, and route 2, which is allowed or
// refused by the rights in the parent channel) or to the channels and players it whispers to
// (route 1).
#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverrecord_u.h"
#include "udplistener_u.h"

namespace {

const char* const VoiceCategory = "UDP VOICE";

constexpr uint8_t RouteChannel = 0;
constexpr uint8_t RoutePlayer = 1;
constexpr uint8_t RouteParentChannel = 2;

constexpr uint8_t WhisperToChannel = 0;
constexpr uint8_t WhisperToPlayer = 1;
constexpr size_t WhisperCountOffset = 16;
constexpr size_t WhisperTargetsOffset = 17;
constexpr size_t WhisperTargetSize = 5;

struct TWhisperReceiver {
  int32_t PlayerId;
  uint8_t Route;
};

// A receiver that takes no voice at all or has muted the speaker.
bool RefusesVoiceFrom(const TClientRecord& Receiver, int32_t SpeakerId) {
  return (Receiver.PlayerFlags & pfNoVoice) || IsInPlayerMuteList(&Receiver, SpeakerId);
}

}  // namespace

bool TVXUDPListener::MayRelayFrom(const TClientRecord* Speaker) const {
  // A kicked, banned, quitting or timed-out client is marked disconnecting until its connection
  // has closed: from then on nobody hears it.
  return Speaker && Speaker->LoggedIn && !Speaker->Disconnecting;
}

bool TVXUDPListener::CanTalkToChannel(const TClientRecord* Speaker, const TChannelRecord* Channel) const {
  if (!Speaker || !Channel) return false;
  if (IsPublicServer() && Channel->Id != Speaker->ChannelId) {
    const TChannelRecord* Own = Server->Channels->GetChannelById(Speaker->ChannelId);
    if (!Own) return false;
    if (Own->ParentId != Channel->ParentId && Own->ParentId != Channel->Id) return false;
  }
  if (Channel->Flags & chModerated)
    return (Speaker->ChannelFlags & (cfChannelAdmin | cfOperator | cfVoice)) || (Speaker->ServerFlags & sfServerAdmin);
  return true;
}

bool TVXUDPListener::TakeVoice(size_t Offset) {
  const TPacket& Packet = *CurrentPacket;
  const size_t Available = Packet.Size() > Offset ? Packet.Size() - Offset : 0;
  const size_t Length = std::min(Available, MaxVoiceSize);
  VoiceBuffer.assign(Packet.Memory() + Offset, Packet.Memory() + Offset + Length);
  return Length < Available;
}

void TVXUDPListener::SendVoiceTo(const TClientRecord& Receiver, uint8_t Route) {
  TPacket& Incoming = *CurrentPacket;
  const TVoiceC2SHeader In(Incoming);
  auto Voice = NewVoiceS2CPacket(Route, In.Codec(), static_cast<uint32_t>(Receiver.PlayerId), In.VoiceInfo(),
                                 static_cast<uint32_t>(CurrentClient->PlayerId), In.VoiceCounter(),
                                 VoiceBuffer.data(), VoiceBuffer.size());
  TVoiceS2CHeader Out(*Voice);
  Out.SetSessionKey(static_cast<uint32_t>(Receiver.SessionKey));
  Out.SetVoiceCounter(In.VoiceCounter());
  FanOut.push_back(std::move(Voice));
  // A large channel's copies go out in chunks, so that the sender is sending the first ones while
  // the rest are still being made.
  if (FanOut.size() >= FanOutChunk) SendFanOut();
}

void TVXUDPListener::ProgressVoiceData_SendVoiceDataToChannel() {
  try {
    TClientRecord* Speaker = CurrentClient;
    TakeVoice(VoiceC2SHeaderSize);
    const TChannelRecord* Channel = Server->Channels->GetChannelById(Speaker->ChannelId);
    if (!Channel || !MayRelayFrom(Speaker) || !CanTalkToChannel(Speaker, Channel)) return;
    for (int I = 0; I < Channel->Members.Count(); ++I) {
      const TClientRecord* Member = Channel->Members.Items(I);
      if (Member->PlayerId == Speaker->PlayerId || RefusesVoiceFrom(*Member, Speaker->PlayerId)) continue;
      SendVoiceTo(*Member, RouteChannel);
    }
  } catch (const std::exception& E) {
    LogHandlerException("ProgressVoiceData_SendVoiceDataToChannel", E);
  }
}

void TVXUDPListener::ProgressVoiceData_SendVoiceDataToParentChannel() {
  try {
    TClientRecord* Speaker = CurrentClient;
    if (TakeVoice(VoiceC2SHeaderSize))
      LogClientWarning(VoiceCategory, "ProgressVoiceData_SendVoiceDataToParentChannel, invalid packet size");
    const TChannelRecord* Own = Server->Channels->GetChannelById(Speaker->ChannelId);
    const TChannelRecord* Parent = Own ? Server->Channels->GetChannelById(Own->ParentId) : nullptr;
    if (!Parent) {
      LogClientWarning(VoiceCategory,
                       "TVXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to get parentchannel");
      return;
    }
    if (!MayRelayFrom(Speaker) || !CanTalkToChannel(Speaker, Parent)) return;
    // The parent channel decides only the rights and the route byte: clients play this route to
    // the speaker's own channel.
    for (int I = 0; I < Own->Members.Count(); ++I) {
      const TClientRecord* Member = Own->Members.Items(I);
      if (Member->PlayerId == Speaker->PlayerId || RefusesVoiceFrom(*Member, Speaker->PlayerId)) continue;
      SendVoiceTo(*Member, RouteParentChannel);
    }
  } catch (const std::exception&) {
    // The relay of this datagram ends; the listener goes on with the next one.
  }
}

void TVXUDPListener::ProgressVoiceData_SendVoiceDataWhisper() {
  try {
    TClientRecord* Speaker = CurrentClient;
    const TPacket& Packet = *CurrentPacket;
    if (Packet.Size() <= WhisperCountOffset) return;
    const size_t Count = Packet.U8(WhisperCountOffset);
    const size_t VoiceOffset = WhisperTargetsOffset + WhisperTargetSize * Count;
    if (Count == 0 || Packet.Size() < VoiceOffset) return;
    if (TakeVoice(VoiceOffset))
      LogClientWarning(VoiceCategory, "ProgressVoiceData_SendVoiceDataWhisper, invalid packet size");
    if (!MayRelayFrom(Speaker)) return;

    // A target named twice (or a player named and in a channel named) still gets one copy, by
    // the route of its first mention; a channel named again is not walked again.
    std::vector<TWhisperReceiver> Receivers;
    std::unordered_set<int32_t> Named;
    std::unordered_set<int32_t> WalkedChannels;
    const auto Add = [&](int32_t PlayerId, uint8_t Route) {
      if (Named.insert(PlayerId).second) Receivers.push_back({PlayerId, Route});
    };
    TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
    for (size_t T = 0; T < Count; ++T) {
      const size_t At = WhisperTargetsOffset + WhisperTargetSize * T;
      const uint8_t Kind = Packet.U8(At);
      const int32_t Id = Packet.I32(At + 1);
      if (Kind == WhisperToPlayer) {
        if (Id != Speaker->PlayerId) Add(Id, RoutePlayer);
      } else if (Kind == WhisperToChannel) {
        if (!WalkedChannels.insert(Id).second) continue;
        const TChannelRecord* Target = Server->Channels->GetChannelById(Id);
        if (!Target || !CanTalkToChannel(Speaker, Target)) continue;
        for (int I = 0; I < Clients.Count(); ++I) {
          const TClientRecord* Client = Clients.Items(I);
          if (Client->ChannelId == Target->Id && Client->PlayerId != Speaker->PlayerId)
            Add(Client->PlayerId, RouteChannel);
        }
      }
    }
    for (const TWhisperReceiver& Entry : Receivers) {
      const TClientRecord* Receiver = Server->Clients->GetClientById(Entry.PlayerId);
      if (!Receiver || (Receiver->PlayerFlags & pfNoWhispers) || !Receiver->LoggedIn ||
          RefusesVoiceFrom(*Receiver, Speaker->PlayerId))
        continue;
      SendVoiceTo(*Receiver, Entry.Route);
    }
  } catch (const std::exception&) {
    // The relay of this datagram ends; the listener goes on with the next one.
  }
}
