// The stored rows behind the channel list: channels, and the channel privileges of registered
// clients. Storage failures pass to the calling list operation, which logs them; the storage's
// lock is always taken after the channel list's.
#include "channelobject_u.h"

#include <memory>

#include "server_storage_u.h"
#include "serverpaths_u.h"

void TChannels::DBSaveChannel(TChannelRecord* Rec) {
  if (Loading || !Rec || !Storage) return;
  const bool IsSubchannel = !Rec->IsTopLevel();
  const bool IsNew = Rec->DBId == 0;
  int32_t ParentDBId = -1;
  if (IsSubchannel && IsNew) {
    // A row can link to its parent only through the parent's row: without one it would be
    // stored as an orphan that never loads again. It stays in memory only, and says so.
    const TChannelRecord* Parent = GetChannelById(Rec->ParentId);
    if (!Parent || Parent->DBId <= 0) {
      Rec->Flags |= chUnregistered;
      return;
    }
    ParentDBId = Parent->DBId;
  }

  TStorageLock Guard(*Storage);
  if (IsNew) {
    Storage->LoadSQL(SQLDir + "new_channel.sql");
    Storage->SetParamDateTime(":dtCreated", Rec->Created);
    Storage->SetParamInteger(":iParentID", ParentDBId);
    Rec->ParentDBId = ParentDBId;
  } else {
    Storage->LoadSQL(SQLDir + "edit_channel.sql");
    Storage->SetParamInteger(":iChannelID", Rec->DBId);
  }
  Storage->SetParamInteger(":iServerID", ServerID);
  Storage->SetParamString(":sPassword", Rec->Password);
  Storage->SetParamString(":sName", Rec->Name);
  Storage->SetParamString(":sTopic", Rec->Topic);
  Storage->SetParamString(":sDescription", Rec->Description);
  Storage->SetParamInteger(":iMaxUsers", Rec->MaxUsers);
  Storage->SetParamInteger(":iOrder", Rec->Order);
  Storage->SetParamInteger(":iCodec", Rec->Codec);
  if (IsSubchannel) {
    Rec->Flags &= ~(chHierarchical | chDefault);
    Rec->Password.clear();
  }
  Storage->SetParamBool(":bModerated", (Rec->Flags & chModerated) != 0);
  Storage->SetParamBool(":bHierarchical", (Rec->Flags & chHierarchical) != 0);
  Storage->SetParamBool(":bDefault", (Rec->Flags & chDefault) != 0);
  // A statement that did not run made no row: the last insert id would be another row's.
  if (Storage->ExecSQL() && IsNew) Rec->DBId = Storage->GetLastInsertID();
}

void TChannels::DBDeleteChannel(TChannelRecord* Rec) {
  if (!Rec || Rec->DBId <= 0 || !Storage) return;
  TStorageLock Guard(*Storage);
  Storage->LoadSQL(SQLDir + "delete_channel.sql");
  Storage->SetParamInteger(":iServerID", ServerID);
  Storage->SetParamInteger(":iChannelID", Rec->DBId);
  Storage->ExecSQL();
  Rec->DBId = 0;
}

uint16_t TChannels::DBLoadChannelPrivilege(const TChannelRecord* Channel, const TClientRecord* Client) {
  if (!Channel || !Client || Channel->DBId <= 0 || Client->DBId <= 0 || !Storage) return 0;
  std::unique_ptr<TStorageContainer> Rows;
  {
    TStorageLock Guard(*Storage);
    Storage->LoadSQL(SQLDir + "read_channel_privilege.sql");
    Storage->SetParamInteger(":iServerID", ServerID);
    Storage->SetParamInteger(":iClientID", Client->DBId);
    Storage->SetParamInteger(":iChannelID", Channel->DBId);
    Rows = Storage->OpenSQL();
  }
  if (!Rows) return 0;
  const TStorageRow& Row = Rows->CurrentRow();
  uint16_t Flags = 0;
  if (Row.FieldByName("b_cp_flag_admin").GetAsBoolean()) Flags |= cfChannelAdmin;
  if (Row.FieldByName("b_cp_flag_autoop").GetAsBoolean()) Flags |= cfAutoOperator;
  if (Row.FieldByName("b_cp_flag_autovoice").GetAsBoolean()) Flags |= cfAutoVoice;
  return Flags;
}

void TChannels::DBSaveChannelPrivilege(const TChannelRecord* Channel, int32_t ClientDBId, uint16_t Flags) {
  if (!Channel || Channel->DBId <= 0 || !Storage) return;
  TStorageLock Guard(*Storage);
  auto BindKeys = [&] {
    Storage->SetParamInteger(":iServerID", ServerID);
    Storage->SetParamInteger(":iClientID", ClientDBId);
    Storage->SetParamInteger(":iChannelID", Channel->DBId);
  };
  // Operator and voice are never stored: they come back from auto-operator and auto-voice.
  if ((Flags & (cfChannelAdmin | cfAutoOperator | cfAutoVoice)) == 0) {
    Storage->LoadSQL(SQLDir + "delete_channel_privilege.sql");
    BindKeys();
    Storage->ExecSQL();
    return;
  }
  Storage->LoadSQL(SQLDir + "read_channel_privilege.sql");
  BindKeys();
  const bool RowExists = Storage->OpenSQL() != nullptr;
  Storage->LoadSQL(SQLDir + (RowExists ? "edit_channel_privilege.sql" : "new_channel_privilege.sql"));
  BindKeys();
  Storage->SetParamBool(":bAdmin", (Flags & cfChannelAdmin) != 0);
  Storage->SetParamBool(":bAutoOP", (Flags & cfAutoOperator) != 0);
  Storage->SetParamBool(":bAutoVoice", (Flags & cfAutoVoice) != 0);
  Storage->ExecSQL();
}

void TChannels::DBSaveClientChannelPrivilege(const TChannelRecord* Channel, const TClientRecord* Client) {
  if (!Channel || !Client || Channel->DBId <= 0 || Client->DBId <= 0 || !(Client->ServerFlags & sfRegistered)) return;
  DBSaveChannelPrivilege(Channel, Client->DBId, Client->ChannelFlags);
}

void TChannels::DBRemoveModeratedAttribs(const TChannelRecord* Channel) {
  if (!Channel || !Channel->IsRegistered() || !Storage) return;
  TStorageLock Guard(*Storage);
  Storage->LoadSQL(SQLDir + "remove_moderatedattribs.sql");
  Storage->SetParamInteger(":iServerID", ServerID);
  Storage->SetParamInteger(":iChannelID", Channel->DBId);
  Storage->ExecSQL();
}
