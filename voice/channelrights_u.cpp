// The channel rights and visibility routines the command handlers share: member counts, the join
// test, the channel flags a player gets on entering a channel, the permission tests in a channel,
// the guest nickname, the removal of empty unregistered channels, the scope rule and the player
// list of a channel tree.
#include <exception>
#include <memory>

#include "Language.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

constexpr int16_t CodePlayerList = 108;
// Made of a 4-byte count and 440 bytes for ten entries, with the 24-byte header in front: 24 + 4 +
// 440 = 468. The size is fixed, so a list with fewer players is just as long.
constexpr size_t PlayerListPayload = 444;  // 468 bytes in all
constexpr int PlayersPerList = 10;
// Upper bound for the walks in ClearChannelUp. A walk removes at most one tree, so this also
// limits the trees one call can remove in its sweep.
constexpr int32_t MaxSweepWalks = 1001;
constexpr int32_t ServerSenderField = 255;
constexpr uint8_t MessageToPlayer = 2;

// One step up is enough because channels have two levels: the parent of a subchannel is a
// top-level channel. The result is null if the parent is missing.
const TChannelRecord* TopChannelOf(const TChannels& Channels, const TChannelRecord* Channel) {
  if (!Channel) return nullptr;
  return Channel->IsTopLevel() ? Channel : Channels.GetChannelById(Channel->ParentId);
}

}  // namespace

int32_t TVXUDPListener::GetPlayersInChannel(const TChannelRecord* Channel) const {
  try {
    return Channel ? Channel->Members.Count() : 0;
  } catch (const std::exception& E) {
    LogHandlerException("GetPlayersInChannel", E);
    return 0;
  }
}

// Gives the same number for each channel of a tree: with 3 players in the top channel and 2 and 1
// in its subchannels, it is 6 whichever of the three is passed.
int32_t TVXUDPListener::GetPlayersInChannelTree(const TChannelRecord* Channel) const {
  try {
    const TChannelRecord* Top = TopChannelOf(*Server->Channels, Channel);
    if (!Top) return 0;
    int32_t Count = Top->Members.Count();
    const TMultiList<TChannelRecord>& Channels = Server->Channels->Channels;
    for (int I = 0; I < Channels.Count(); ++I)
      if (Channels.Items(I)->ParentId == Top->Id) Count += Channels.Items(I)->Members.Count();
    return Count;
  } catch (const std::exception& E) {
    LogHandlerException("GetPlayersInChannelTree", E);
    return 0;
  }
}

// Answers 0 for empty or ErrChannelNotEmpty, ready to be sent as a refusal. A subchannel is judged
// by its own members alone, since deleting it leaves its parent and siblings in place.
int32_t TVXUDPListener::CheckChannelTreeForPlayers(const TChannelRecord* Channel) const {
  try {
    if (!Channel) return 0;
    if (Channel->Members.Count() > 0) return ErrChannelNotEmpty;
    if (!Channel->IsTopLevel()) return 0;
    const TMultiList<TChannelRecord>& Channels = Server->Channels->Channels;
    for (int I = 0; I < Channels.Count(); ++I) {
      const TChannelRecord* Sub = Channels.Items(I);
      if (Sub->ParentId == Channel->Id && Sub->Members.Count() > 0) return ErrChannelNotEmpty;
    }
    return 0;
  } catch (const std::exception& E) {
    LogHandlerException("CheckChannelTreeForPlayers", E);
    return 0;
  }
}

// On a clan server everybody is in scope. Elsewhere two players see each other when their channels
// share a top channel, so members of a parent and of its subchannels are in scope together.
bool TVXUDPListener::IsInScope(const TClientRecord* A, const TClientRecord* B) const {
  try {
    if (IsClanServer()) return true;
    if (!A || !B || A->Disconnecting) return false;
    const TChannels& Channels = *Server->Channels;
    const TChannelRecord* TopA = TopChannelOf(Channels, Channels.GetChannelById(A->ChannelId));
    const TChannelRecord* TopB = TopChannelOf(Channels, Channels.GetChannelById(B->ChannelId));
    // Both null tests are needed: two players without a known channel would otherwise compare as
    // equal and see each other.
    return TopA && TopB && TopA == TopB;
  } catch (const std::exception& E) {
    LogHandlerException("IsInScope", E);
    return false;
  }
}

// Answers 0 when the player may enter, 1 for a wrong password and an error code otherwise. A
// missing password has its own code, so a client can tell it from a wrong one.
int32_t TVXUDPListener::CheckChannelJoin(int32_t ChannelId, const std::string& Password) const {
  try {
    const TChannelRecord* Channel = Server->Channels->GetChannelById(ChannelId);
    if (!Channel) return ErrChannelIdNotFound;
    const int32_t InTree = GetPlayersInChannelTree(Channel);
    if (InTree >= Channel->MaxUsers) return ErrChannelFull;
    // A subchannel has no password of its own: its parent's password and limit apply.
    const TChannelRecord* Guard = Channel;
    if (!Channel->IsTopLevel()) {
      Guard = Server->Channels->GetChannelById(Channel->ParentId);
      if (!Guard) return 0;
    }
    const bool HasPassword = !Guard->Password.empty();
    if (HasPassword && Password.empty()) return ErrChannelPasswordProtected;
    if (HasPassword && Password != Guard->Password.str()) return 1;
    // Matters for subchannels: with a limit of 20 on the subchannel, 10 on the parent and 10
    // players in the tree, the first test passes and this one refuses. It comes after the password
    // tests, so a wrong password is reported first.
    if (Guard != Channel && InTree >= Guard->MaxUsers) return ErrChannelFull;
    return 0;
  } catch (const std::exception& E) {
    LogHandlerException("CheckChannelJoin", E);
    return 0;
  }
}

// A free nickname is returned unchanged and a taken one gets the lowest free number, so "Player"
// becomes "Player1", or "Player2" if that is taken too. A nickname of nothing but spaces becomes
// "Guest1" and so on.
std::string TVXUDPListener::GetGuestPlayerName(const std::string& Nick) const {
  try {
    const TClients& Clients = *Server->Clients;
    auto FirstFree = [&Clients](const std::string& Stem) {
      for (long long N = 1;; ++N) {
        const std::string Candidate = Stem + std::to_string(N);
        if (!Clients.GetClientByNickName(Candidate)) return Candidate;
      }
    };
    if (Nick.find_first_not_of(' ') == std::string::npos) return FirstFree("Guest");
    if (!Clients.GetClientByNickName(Nick)) return Nick;
    const std::string Numbered = FirstFree(Nick);
    // The length is tested with the number added, as that can push a nickname of full length over
    // the limit; the short "Guest" stem is used then.
    return Numbered.size() > ShortTextMaxLength ? FirstFree("Guest") : Numbered;
  } catch (const std::exception& E) {
    LogHandlerException("GetGuestPlayerName", E);
    return "";
  }
}

// Removes one tree if it is top-level, unregistered and without players, and announces each
// deleted channel. A true result tells the caller that Channel is no longer valid and that the
// channel list has changed.
bool TVXUDPListener::RemoveEmptyUnregisteredTree(TChannelRecord* Channel, int32_t CausingPlayerId) {
  if (!Channel || Channel->IsRegistered() || !Channel->IsTopLevel() || CheckChannelTreeForPlayers(Channel) != 0)
    return false;
  if (Server->Channels->DeleteChannelTree(Channel->Id) != 0) return false;
  const std::vector<int32_t> Removed = Server->Channels->ChangedIds;
  for (const int32_t Id : Removed) CMD_sc_NotifyChannelDestroyed(Id, CausingPlayerId);
  return true;
}

// First tries the given channel and names the current client as the cause, then sweeps the list
// for other empty trees with 0 as the cause. A negative id skips the first part. The separate try
// blocks let the sweep run even if the first part fails.
void TVXUDPListener::ClearChannelUp(int32_t ChannelId) {
  try {
    if (ChannelId >= 0)
      RemoveEmptyUnregisteredTree(Server->Channels->GetChannelById(ChannelId),
                                  CurrentClient ? CurrentClient->PlayerId : 0);
  } catch (const std::exception& E) {
    LogHandlerException("ClearChannelUp -1-", E);
  }
  try {
    TMultiList<TChannelRecord>& Channels = Server->Channels->Channels;
    for (int32_t Walk = 0; Walk < MaxSweepWalks; ++Walk) {
      bool Removed = false;
      // A removal can take several entries out of the list, which makes the index useless, so the
      // walk stops there and a new one starts with a fresh count. Two empty trees take three
      // walks: two that remove and one that finds nothing.
      for (int I = Channels.Count() - 1; I >= 0 && !Removed; --I) Removed = RemoveEmptyUnregisteredTree(Channels.Items(I), 0);
      if (!Removed) break;
    }
  } catch (const std::exception& E) {
    LogHandlerException("ClearChannelUp -2-", E);
  }
}

// True only if the admin right comes from the parent alone. A client who is admin of the channel
// itself gets false, and so does a top-level channel, which has no parent to inherit from.
bool TVXUDPListener::isInheritedChannelAdmin(TChannelRecord* Channel, const TClientRecord* Client) const {
  try {
    if (!Channel || !Client) return false;
    if (Server->Channels->GetChannelAttribs(Channel, Client) & cfChannelAdmin) return false;
    if (Channel->IsTopLevel()) return false;
    TChannelRecord* Parent = Server->Channels->GetChannelById(Channel->ParentId);
    return Parent && (Server->Channels->GetChannelAttribs(Parent, Client) & cfChannelAdmin);
  } catch (const std::exception& E) {
    LogHandlerException("isInheritedChannelAdmin", E);
    return false;
  }
}

// Works out the flags from the stored attributes and replaces whatever the client had in his
// former channel. No notice is sent from here.
void TVXUDPListener::SetPlayerChannelFlagsAndPrivileges(TChannelRecord* Channel, TClientRecord* Client) const {
  try {
    if (!Channel || !Client) return;
    uint16_t Flags = Server->Channels->GetChannelAttribs(Channel, Client);
    if (!Channel->IsTopLevel()) {
      TChannelRecord* Parent = Server->Channels->GetChannelById(Channel->ParentId);
      if (Parent && (Server->Channels->GetChannelAttribs(Parent, Client) & cfChannelAdmin)) Flags |= cfChannelAdmin;
    }
    if (Flags & cfAutoOperator) Flags |= cfOperator;
    if (Flags & cfAutoVoice) Flags |= cfVoice;
    Client->PlayerFlags &= static_cast<uint16_t>(~pfVoiceRequested);
    // Has to follow the automatic rights. Stored cfAutoVoice gives cfAutoVoice | cfVoice in a
    // moderated channel and 0 in one that is not moderated, where only channel admin remains.
    if (!(Channel->Flags & chModerated)) Flags &= cfChannelAdmin;
    Client->ChannelFlags = Flags;
  } catch (const std::exception& E) {
    LogHandlerException("SetPlayerChannelFlagsAndPrivileges", E);
  }
}

// Tests a right in a given channel, which need not be the one the client is in. A scratch record
// gets the client's rights for that channel, so his real ChannelFlags neither influence the answer
// nor change. Null for either argument means no.
bool TVXUDPListener::CheckClientChannelPermission(TChannelRecord* Channel, const TClientRecord* Client,
                                                  TUserPermissions Permission) const {
  try {
    if (!Channel || !Client) return false;
    TClientRecord Probe;
    Probe.ChannelFlags = Server->Channels->GetChannelAttribs(Channel, Client);
    if (isInheritedChannelAdmin(Channel, Client)) Probe.ChannelFlags |= cfChannelAdmin;
    Probe.ServerFlags = Client->ServerFlags;
    Probe.PlayerFlags = Client->PlayerFlags;
    return HasPrivilege(&Probe, Permission, Server->Privileges);
  } catch (const std::exception& E) {
    LogHandlerException("CheckClientChannelPermission", E);
    return false;
  }
}

// Answers what the client could do as a channel admin. It serves the creation of top-level
// channels, where no record exists yet to look up rights in.
bool TVXUDPListener::CheckClientCAPermission(const TClientRecord* Client, TUserPermissions Permission) const {
  try {
    if (!Client) return false;
    TClientRecord Probe;
    Probe.ChannelFlags = cfChannelAdmin;
    Probe.ServerFlags = Client->ServerFlags;
    return HasPrivilege(&Probe, Permission, Server->Privileges);
  } catch (const std::exception& E) {
    LogHandlerException("CheckClientCAPermission", E);
    return false;
  }
}

// Reaches each client in the same tree as ChannelId, so the id of a subchannel also covers its
// parent and siblings.
void TVXUDPListener::RemoveModeratedFlags(int32_t ChannelId) {
  try {
    // Operator, voice, auto-operator and auto-voice, announced by their bit numbers 1 to 4.
    static constexpr uint16_t Revoked[] = {cfOperator, cfVoice, cfAutoOperator, cfAutoVoice};
    TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
    for (int I = 0; I < Clients.Count(); ++I) {
      TClientRecord* Client = Clients.Items(I);
      if (!Server->Channels->SameChannelTree(Client->ChannelId, ChannelId)) continue;
      // The position in Revoked decides the number sent: cfVoice at index 1 goes out as 2.
      // Reordering the array would therefore announce the wrong right.
      for (uint8_t Bit = 0; Bit < 4; ++Bit) {
        if (!(Client->ChannelFlags & Revoked[Bit])) continue;
        Client->ChannelFlags &= static_cast<uint16_t>(~Revoked[Bit]);
        CMD_sc_NotifyPlayerChannelPrivilegeChanged(Client->PlayerId, 0, 3, static_cast<uint8_t>(Bit + 1));
      }
    }
  } catch (const std::exception& E) {
    LogHandlerException("RemoveModeratedFlags", E);
  }
}

// Sends the chosen players in packets of up to ten: 23 players give lists of 10, 10 and 3. The
// packet is created with its first entry, so nothing is sent when no player matches.
template <class TInclude>
void TVXUDPListener::SendPlayerLists(const TClientRecord& Player, TInclude Include) {
  std::unique_ptr<TPacket> List;
  int Entries = 0;
  // The count is written last, when it is known. Moving List away leaves it empty, and the loop
  // takes that as the sign to create a new packet for the next player.
  auto Flush = [&] {
    List->SetU32(24, static_cast<uint32_t>(Entries));
    SendTo(std::move(List), false);
    Entries = 0;
  };
  TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
  for (int I = 0; I < Clients.Count(); ++I) {
    const TClientRecord* Other = Clients.Items(I);
    // Players who are leaving or have not yet entered would stay in the receiver's view for good.
    if (Other == &Player || !IsPresent(*Other) || !Include(*Other)) continue;
    if (!List) List = NewCommandTo(Player, CodePlayerList, PlayerListPayload);
    // Entries start at 28, right after the count. Entries is raised after the write, so it is the
    // index of the entry being written.
    WritePlayerEntry(*List, 28 + PlayerEntrySize * static_cast<size_t>(Entries), *Other);
    if (++Entries == PlayersPerList) Flush();
  }
  if (List && Entries > 0) Flush();
}

// Sends the players now in view of the given player; on a clan server IsInScope accepts everyone,
// so the list covers the whole server.
void TVXUDPListener::CMD_sc_NotifyPlayersInSwitchedChannel(int32_t PlayerId) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (Player) SendPlayerLists(*Player, [&](const TClientRecord& Other) { return IsInScope(Player, &Other); });
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayersInSwitchedChannel", E);
  }
}

// Selects the players outside the receiver's own channel tree, the part that a list limited to his
// tree would leave out.
void TVXUDPListener::UpdateClanServerPlayerListTo(int32_t PlayerId) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    SendPlayerLists(*Player, [&](const TClientRecord& Other) {
      return !Server->Channels->SameChannelTree(Other.ChannelId, Player->ChannelId);
    });
  } catch (const std::exception& E) {
    LogHandlerException("UpdateClanServerPlayerListTo", E);
  }
}

void TVXUDPListener::UpdatePublicServerPlayerListTo(int32_t PlayerId) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    // The same selection of players outside the tree, but here they are reported as having left
    // the player's view. The player himself is excluded by address, so the result does not depend
    // on his channel being known.
    NotifyLeftView(PlayerId, [&](const TClientRecord& Other) {
      return &Other != Player && !Server->Channels->SameChannelTree(Other.ChannelId, Player->ChannelId);
    });
  } catch (const std::exception& E) {
    LogHandlerException("UpdatePublicServerPlayerListTo", E);
  }
}

// Goes to each client with the server admin flag, with a fixed sender field and the name "SERVER"
// in place of a player. A failure is logged and not passed on to the caller.
void TVXUDPListener::DEBUGMessageToALLServerADMINS(const std::string& Text) {
  try {
    SendTextMessages([](const TClientRecord& Admin) { return (Admin.ServerFlags & sfServerAdmin) != 0; },
                     ServerSenderField, MessageToPlayer, "SERVER", Text);
  } catch (const std::exception& E) {
    LogHandlerException("DEBUGMessageToALLServerADMINS", E);
  }
}
