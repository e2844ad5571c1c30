// Writing the channel flags that registered clients hold through to the stored channel privileges,
// and clearing the moderation flags of a channel tree.
#include "channelobject_u.h"

void TChannels::UpdatePlayerChannelAttribs(const TClientRecord* Client) {
  if (!Client || !(Client->ServerFlags & sfRegistered)) return;
  try {
    for (int I = 0; I < Channels.Count(); ++I) {
      const TChannelRecord* Channel = Channels.Items(I);
      if (!Channel->IsRegistered()) continue;
      if (const TChannelAttribs* Entry = Channel->Attribs.Find(Client->PlayerId))
        DBSaveChannelPrivilege(Channel, Client->DBId, Entry->Flags);
    }
  } catch (const std::exception& E) {
    LogFailure("UpdatePlayerChannelAttribs", E);
  }
}

void TChannels::UpdateChannelAttribs(TChannelRecord* Channel, const TClients* Clients) {
  if (!Channel || !Clients || !Channel->IsRegistered()) return;
  try {
    // Entries of players who are not connected are left as they are stored.
    for (int I = 0; I < Channel->Attribs.Count(); ++I) {
      const TChannelAttribs* Entry = Channel->Attribs.Items(I);
      const TClientRecord* Client = Clients->GetClientById(Entry->PlayerId);
      if (Client && (Client->ServerFlags & sfRegistered)) DBSaveChannelPrivilege(Channel, Client->DBId, Entry->Flags);
    }
  } catch (const std::exception& E) {
    LogFailure("UpdateChannelAttribs", E);
  }
}

void TChannels::ClearModeratedChannelAttribs(TChannelRecord* Channel) {
  if (!Channel) return;
  try {
    const int32_t TreeId = Channel->Id;
    for (int I = 0; I < Channels.Count(); ++I) {
      TChannelRecord* Member = Channels.Items(I);
      if (Member->Id != TreeId && Member->ParentId != TreeId) continue;
      DBRemoveModeratedAttribs(Member);
      for (int J = 0; J < Member->Attribs.Count(); ++J)
        Member->Attribs.Items(J)->Flags &= cfChannelAdmin;
    }
  } catch (const std::exception& E) {
    LogFailure("ClearModeratedChannelAttribs", E);
  }
}
