/*
 * Keeps the channels of one virtual server in memory as a two-level tree, top-level channels and
 * their subchannels, and passes changes on to storage. Both add routines end in AddChecked, which
 * tests a record, adjusts its flags, lists it under an id and then stores it where that applies.
 * Adding, deleting a tree and updating subchannels each start by emptying ChangedIds and note
 * there the existing channels they altered or removed, so a caller must read it before the next
 * such call. Storage failures are logged and do not undo the change in memory.
 */
#include "channelobject_u.h"

#include <algorithm>
#include <memory>

#include "Language.h"
#include "logdebug.h"

namespace {

const char* const LogCategory = "CHANNEL";

// Channel names match without regard to the case of the ASCII letters a to z; every other
// character must be equal.
bool SameChannelName(const std::string& A, const std::string& B) {
  auto Lower = [](unsigned char C) { return C >= 'A' && C <= 'Z' ? static_cast<unsigned char>(C + 32) : C; };
  // The sizes are compared first because this form of std::equal takes no end for B and would read
  // past a shorter one.
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [&](char X, char Y) {
           return Lower(static_cast<unsigned char>(X)) == Lower(static_cast<unsigned char>(Y));
         });
}

// Auto-operator and auto-voice carry operator and voice with them.
uint16_t WithAutoFlags(uint16_t Flags) {
  if (Flags & cfAutoOperator) Flags |= cfOperator;
  if (Flags & cfAutoVoice) Flags |= cfVoice;
  return Flags;
}

}  // namespace

TChannelRecord* NewChannel() {
  try {
    return new TChannelRecord;
  } catch (const std::exception& E) {
    LogException(LogCategory, "NewChannel", E);
    return nullptr;
  }
}

void FreeAndClearChannel(TChannelRecord*& Channel) {
  delete Channel;
  Channel = nullptr;
}

TChannels::TChannels(int32_t ServerID, TCustomStorage* Storage) : ServerID(ServerID), Storage(Storage) {}

TChannels::~TChannels() { Channels.Clear(); }

void TChannels::LogFailure(const char* Operation, const std::exception& E) const {
  LogException(LogCategory, "SID: " + std::to_string(ServerID) + " " + Operation, E);
}

int32_t TChannels::AddChannel(TChannelRecord* Channel) { return AddChecked(Channel, false); }

int32_t TChannels::AddChannelID(TChannelRecord* Channel) { return AddChecked(Channel, true); }

// The checks that refuse a record all come before the first change to it, so a refused one goes
// back to the caller as it was. An id chosen by the caller must lie in 1 to MaxChannelRuntimeId.
int32_t TChannels::AddChecked(TChannelRecord* Rec, bool CallerChoosesId) {
  const char* const Operation = CallerChoosesId ? "AddChannelID" : "AddChannel";
  ChangedIds.clear();
  if (!Rec || (CallerChoosesId && (Rec->Id <= 0 || Rec->Id > MaxChannelRuntimeId))) return ErrBadArgument;
  try {
    const bool IsSubchannel = Rec->ParentId != -1;
    if (IsSubchannel && !Rec->Password.empty()) return ErrSubchannelPassword;
    if (CallerChoosesId) {
      // With a chosen id only the id has to be free; an empty name or one already used on the same
      // level is refused just on the other path.
      if (Channels.Exists(Rec->Id)) return ErrChannelExists;
    } else if (ExistsChannelName(Rec->Name, Rec->ParentId) || Rec->Name.empty()) {
      return ErrChannelExists;
    }
    TChannelRecord* Parent = nullptr;
    if (IsSubchannel) {
      Parent = GetChannelById(Rec->ParentId);
      if (!Parent) return ErrParentChannelNotFound;
      if (!Parent->IsTopLevel()) return ErrParentIsSubchannel;
      if (!(Parent->Flags & chHierarchical)) return ErrChannelNotHierarchical;
    }

    if (Parent) {
      if (CallerChoosesId) {
        Rec->Flags &= ~chHierarchical;
      } else {
        // Moderation is passed down but not taken away: a moderated subchannel under an
        // unmoderated parent stays moderated.
        if (Parent->Flags & chModerated) Rec->Flags |= chModerated;
        Rec->Flags &= ~(chDefault | chHierarchical);
      }
      Rec->Codec = Parent->Codec;
      // A subchannel is stored only together with its parent: a stored row of a subchannel whose
      // parent has no row could not point at its parent and would never load again.
      Rec->Flags = static_cast<uint16_t>((Rec->Flags & ~chUnregistered) | (Parent->Flags & chUnregistered));
    }
    // The flag is derived from the password text each time, so whatever the caller had set in it
    // does not count.
    if (Rec->Password.empty())
      Rec->Flags &= ~chHasPassword;
    else
      Rec->Flags |= chHasPassword;
    if (Rec->Created == 0) Rec->Created = Now();

    // Looked up before Rec is listed: afterwards the search could find Rec itself, and the code
    // below would strip the new default of its flag.
    TChannelRecord* const OldDefault = (Rec->Flags & chDefault) ? GetDefaultChannelAsPointer() : nullptr;
    if (CallerChoosesId) {
      Channels.Add(Rec, Rec->Id);
      // Keeps later AddChannel calls clear of the id the caller chose.
      LastId = std::max(LastId, Rec->Id);
    } else {
      // The id goes into the record only after Add has succeeded, so a throwing Add leaves Rec->Id
      // unchanged.
      const int32_t Id = NextChannelId();
      Channels.Add(Rec, Id);
      Rec->Id = Id;
    }
    if (OldDefault) {
      OldDefault->Flags &= ~chDefault;
      ChangedIds.push_back(OldDefault->Id);
    }
  } catch (const std::exception& E) {
    LogFailure(Operation, E);
    return ErrSubchannelPassword;
  }

  // The channel is listed now and belongs to the list: a failed store leaves it in memory only.
  if (!CallerChoosesId && Rec->IsRegistered()) {
    try {
      DBSaveChannel(Rec);
    } catch (const std::exception& E) {
      LogFailure(Operation, E);
    }
  }
  return Rec->Id;
}

int32_t TChannels::NextChannelId() {
  // Ids are not reused while the counter runs; only past its end does it start again at 1,
  // passing over the ids still held. The channel count limit of the commands keeps free ids.
  do {
    // With LastId at MaxChannelRuntimeId and ids 1 and 2 still held, the loop tries 1, 2 and
    // returns 3. It ends only if some id is free.
    LastId = LastId >= MaxChannelRuntimeId ? 1 : LastId + 1;
  } while (Channels.Exists(LastId));
  return LastId;
}

void TChannels::CreateDefaultChannel() {
  try {
    std::unique_ptr<TChannelRecord> Rec(new TChannelRecord);
    Rec->Flags = chDefault;
    Rec->Codec = static_cast<uint16_t>(DefaultCodec);
    Rec->ParentId = -1;
    Rec->Name = "Default";
    Rec->Topic = "Default";
    Rec->Description = "Default Channel";
    Rec->MaxUsers = 32000;
    Rec->ParentDBId = -1;
    // Only a result above 0 means the list has taken the record; after an error code the
    // unique_ptr still owns it and frees it.
    if (AddChannel(Rec.get()) > 0) Rec.release();
  } catch (const std::exception& E) {
    LogFailure("CreateDefaultChannel", E);
  }
}

TChannelRecord* TChannels::GetChannelById(int32_t Id) const { return Channels.Find(Id); }

// A ParentId of -1 searches every level here, while ExistsChannelName takes it as top level only.
// If "Lobby" exists just as a subchannel, this finds it for "lobby" and -1, and ExistsChannelName
// does not. Among several matches the first in list order wins.
TChannelRecord* TChannels::GetChannelByName(const std::string& Name, int32_t ParentId) const {
  for (int I = 0; I < Channels.Count(); ++I) {
    TChannelRecord* Channel = Channels.Items(I);
    if (SameChannelName(Channel->Name, Name) && (ParentId == -1 || Channel->ParentId == ParentId)) return Channel;
  }
  return nullptr;
}

TChannelRecord* TChannels::ExistsChannelName(const std::string& Name, int32_t ParentId) const {
  for (int I = 0; I < Channels.Count(); ++I) {
    TChannelRecord* Channel = Channels.Items(I);
    const bool SameLevel = ParentId == -1 ? Channel->IsTopLevel() : Channel->ParentId == ParentId;
    if (SameLevel && SameChannelName(Channel->Name, Name)) return Channel;
  }
  return nullptr;
}

int32_t TChannels::GetDefaultChannel() const {
  const TChannelRecord* Channel = GetDefaultChannelAsPointer();
  return Channel ? Channel->Id : -1;
}

TChannelRecord* TChannels::GetDefaultChannelAsPointer() const {
  for (int I = 0; I < Channels.Count(); ++I)
    if (Channels.Items(I)->Flags & chDefault) return Channels.Items(I);
  return nullptr;
}

int32_t TChannels::DeleteChannelTree(int32_t Id) {
  ChangedIds.clear();
  try {
    TChannelRecord* Channel = GetChannelById(Id);
    if (!Channel) return ErrChannelIdNotFound;
    if (Channel->Flags & chDefault) return ErrDefaultChannelNotDeletable;
    // The server must keep its default channel, also when it is a subchannel of this tree.
    if (Channel->IsTopLevel())
      for (int I = 0; I < Channels.Count(); ++I)
        if (Channels.Items(I)->ParentId == Id && (Channels.Items(I)->Flags & chDefault))
          return ErrDefaultChannelNotDeletable;
    // Subchannels have no children of their own, so one pass empties the tree. It runs from the
    // end because each removal shortens the list, and counting down keeps the indexes still to be
    // visited valid. The checks above are complete by now, so a refused deletion removes nothing.
    if (Channel->IsTopLevel())
      for (int I = Channels.Count() - 1; I >= 0; --I)
        if (Channels.Items(I)->ParentId == Id) RemoveChannel(Channels.Items(I));
    RemoveChannel(Channel);
    return 0;
  } catch (const std::exception& E) {
    LogFailure("DeleteChannelTree", E);
    return ErrChannelIdNotFound;
  }
}

void TChannels::RemoveChannel(TChannelRecord* Channel) {
  ChangedIds.push_back(Channel->Id);
  // A row that cannot be deleted must not keep the channel alive in memory: the clients are told
  // it is gone either way.
  try {
    DBDeleteChannel(Channel);
  } catch (const std::exception& E) {
    LogFailure("DeleteChannelTree", E);
  }
  // The list hands back the record and it is freed here, so the caller's pointer is dead after
  // this call.
  delete Channels.Remove(Channel->Id);
}

bool TChannels::HasSubChannels(const TChannelRecord* Channel) const {
  if (!Channel) return false;
  for (int I = 0; I < Channels.Count(); ++I)
    if (Channels.Items(I)->ParentId == Channel->Id) return true;
  return false;
}

void TChannels::UpdateSubChannels(TChannelRecord* Parent) {
  ChangedIds.clear();
  if (!Parent) return;
  for (int I = 0; I < Channels.Count(); ++I) {
    TChannelRecord* Sub = Channels.Items(I);
    if (Sub->ParentId != Parent->Id) continue;
    // The flags are replaced, not merged: a bit the subchannel had and the parent lacks is lost.
    // Hierarchical and default are not passed down.
    Sub->Flags = Parent->Flags & ~(chHierarchical | chDefault);
    Sub->Password.clear();
    ChangedIds.push_back(Sub->Id);
    // Caught per subchannel, so one failing statement does not keep the remaining ones from being
    // updated.
    try {
      // The row follows the parent's registration: a subchannel with DBId 0 gets one when the
      // parent is registered, and one with a positive DBId loses it when the parent is not.
      if (Sub->DBId == 0 && Parent->IsRegistered())
        DBSaveChannel(Sub);
      else if (Sub->DBId > 0 && !Parent->IsRegistered())
        DBDeleteChannel(Sub);
      if (!(Parent->Flags & (chModerated | chUnregistered))) DBRemoveModeratedAttribs(Sub);
    } catch (const std::exception& E) {
      LogFailure("UpdateSubChannels", E);
    }
  }
}

void TChannels::SetDefaultChannelMaxUsers(uint16_t MaxUsers) {
  if (TChannelRecord* Channel = GetDefaultChannelAsPointer()) Channel->MaxUsers = MaxUsers;
}

bool TChannels::SameChannelTree(int32_t IdA, int32_t IdB) const {
  // One step up is enough in a two-level tree. For subchannel 7 of channel 3, the ids 7 and 3 both
  // lead to 3 and count as the same tree; two unknown ids both give nullptr, which the test of A
  // turns into false.
  auto TopOf = [this](int32_t Id) -> const TChannelRecord* {
    const TChannelRecord* Channel = GetChannelById(Id);
    return Channel && !Channel->IsTopLevel() ? GetChannelById(Channel->ParentId) : Channel;
  };
  const TChannelRecord* A = TopOf(IdA);
  return A && A == TopOf(IdB);
}

// The direct parent, so a top-level channel yields nullptr here, whereas GetTopChannelId returns
// its own id.
TChannelRecord* TChannels::GetMainChannel(int32_t Id) const {
  const TChannelRecord* Channel = GetChannelById(Id);
  return Channel ? GetChannelById(Channel->ParentId) : nullptr;
}

int32_t TChannels::GetTopChannelId(int32_t Id) const {
  const TChannelRecord* Channel = GetChannelById(Id);
  if (!Channel) return -1;
  if (Channel->IsTopLevel()) return Id;
  const TChannelRecord* Parent = GetChannelById(Channel->ParentId);
  return Parent ? Parent->Id : -1;
}

uint16_t TChannels::GetChannelAttribs(TChannelRecord* Channel, const TClientRecord* Client) {
  if (!Channel || !Client) return 0;
  try {
    // An entry in memory wins over storage, even one with empty flags, so storage is asked only
    // for a registered client without an entry in a registered channel.
    if (const TChannelAttribs* Entry = Channel->Attribs.Find(Client->PlayerId)) return WithAutoFlags(Entry->Flags);
    if (!(Client->ServerFlags & sfRegistered) || !Channel->IsRegistered()) return 0;
    // Stored flags are remembered in an entry; empty ones are not, so they are read again.
    const uint16_t Stored = DBLoadChannelPrivilege(Channel, Client);
    if (Stored == 0) return 0;
    const uint16_t Flags = WithAutoFlags(Stored);
    auto Entry = std::make_unique<TChannelAttribs>(TChannelAttribs{Flags, Client->PlayerId});
    // Released only after Add returns: if Add throws, the unique_ptr still frees the entry.
    Channel->Attribs.Add(Entry.get(), Client->PlayerId);
    Entry.release();
    return Flags;
  } catch (const std::exception& E) {
    LogFailure("GetChannelAttribs", E);
    return 0;
  }
}

void TChannels::SetChannelAttribs(TChannelRecord* Channel, const TClientRecord* Client) {
  if (!Channel || !Client) return;
  try {
    if (TChannelAttribs* Entry = Channel->Attribs.Find(Client->PlayerId)) {
      // Kept as the client has them, without the operator and voice bits that the automatic flags
      // imply; GetChannelAttribs adds those on reading.
      Entry->Flags = Client->ChannelFlags;
    } else {
      auto NewEntry = std::make_unique<TChannelAttribs>(TChannelAttribs{Client->ChannelFlags, Client->PlayerId});
      Channel->Attribs.Add(NewEntry.get(), Client->PlayerId);
      NewEntry.release();
    }
    if ((Client->ServerFlags & sfRegistered) && Channel->IsRegistered()) DBSaveClientChannelPrivilege(Channel, Client);
  } catch (const std::exception& E) {
    LogFailure("SetChannelAttribs", E);
  }
}

void TChannels::ClearChannelAttribs(int32_t PlayerId) {
  if (PlayerId <= 0) return;
  for (int I = Channels.Count() - 1; I >= 0; --I) {
    TChannelRecord* Channel = Channels.Items(I);
    // The entries belong to the channel, so a removed one is deleted; the member lists below only
    // point at clients and must not free them.
    if (Channel->Attribs.Exists(PlayerId)) delete Channel->Attribs.Remove(PlayerId);
  }
}

void TChannels::ClientJoinedChannel(TChannelRecord* Channel, TClientRecord* Client) {
  // Joining a channel twice is harmless, as a client already listed is left alone.
  if (!Channel || !Client || Channel->Members.Exists(Client->PlayerId)) return;
  try {
    Channel->Members.Add(Client, Client->PlayerId);
  } catch (const std::exception& E) {
    LogFailure("ClientJoinedChannel", E);
  }
}

void TChannels::ClientLeftChannel(TChannelRecord* Channel, const TClientRecord* Client) {
  if (Channel && Client && Channel->Members.Exists(Client->PlayerId)) Channel->Members.Remove(Client->PlayerId);
}

void TChannels::ClearChannelClientLists(int32_t PlayerId) {
  for (int I = Channels.Count() - 1; I >= 0; --I) {
    TChannelRecord* Channel = Channels.Items(I);
    if (Channel->Members.Exists(PlayerId)) Channel->Members.Remove(PlayerId);
  }
}

// No method above takes this lock itself. Threads sharing the list must hold it over a whole
// sequence, including the use of a returned record pointer or of ChangedIds.
void TChannels::Lock() { CriticalSection.lock(); }

void TChannels::Unlock() { CriticalSection.unlock(); }
