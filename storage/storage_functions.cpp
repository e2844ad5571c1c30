#include "storage_functions.h"

#include "logdebug.h"

namespace {

constexpr size_t ShortTextLength = 29;

// Counts bytes, not characters: a text of 30 bytes loses its last one, and one of up to 29 is
// returned whole.
std::string Cut(const std::string& Text) { return Text.substr(0, ShortTextLength); }

// Blanks and control characters off both ends.
std::string Trim(const std::string& Text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // trimmed like control characters.
  auto Kept = [](char C) { return static_cast<unsigned char>(C) > ' '; };
  size_t First = 0;
  size_t Last = Text.size();
  while (First < Last && !Kept(Text[First])) ++First;
  while (Last > First && !Kept(Text[Last - 1])) --Last;
  // For a text of blanks only, First has reached Last and the result is empty.
  return Text.substr(First, Last - First);
}

// These four readers throw EInvalidField when the row lacks the column, and EConvertError when the
// field's type does not offer the read.
std::string Text(const TStorageRow& Row, const char* Column) { return Row.FieldByName(Column).GetAsString(); }
int32_t Integer(const TStorageRow& Row, const char* Column) { return Row.FieldByName(Column).GetAsInteger(); }
bool Boolean(const TStorageRow& Row, const char* Column) { return Row.FieldByName(Column).GetAsBoolean(); }
TDateTime DateTime(const TStorageRow& Row, const char* Column) { return Row.FieldByName(Column).GetAsDateTime(); }

}  // namespace

bool SetClientLastOnline(TCustomStorage& Storage, int32_t, const std::string& SQLDir, int32_t ClientID) {
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "edit_client_lastonline.sql");
  Storage.SetParamInteger(":iClientID", ClientID);
  Storage.SetParamDateTime(":dtLastOnline", Now());
  // True says that a statement ran, not that a client with this id was found.
  return Storage.ExecSQL();
}

void StampLastOnline(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t ClientID,
                     const std::string& LogCategory, const std::string& LogPrefix) {
  try {
    SetClientLastOnline(Storage, ServerID, SQLDir, ClientID);
  } catch (const std::exception& E) {
    LogException(LogCategory, LogPrefix + "SetClientLastOnline", E);
  }
}

void ReadClientByID(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, TDBClientData& Account,
                    int32_t ClientID) {
  // Reset before anything can fail, so a client that is not found leaves a default record and no
  // data from an earlier call.
  Account = TDBClientData();
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "read_clients_id.sql");
  Storage.SetParamInteger(":iClientID", ClientID);
  Storage.SetParamInteger(":iServerID", ServerID);
  const auto Rows = Storage.OpenSQL();
  if (!Rows) return;
  const TStorageRow& Row = Rows->CurrentRow();
  // Filled aside and moved over at the end: if a column is missing and throws, Account stays at
  // its defaults and is not left half filled.
  TDBClientData Read;
  Read.ID = Integer(Row, "i_client_id");
  Read.LoginName = Cut(Text(Row, "s_client_name"));
  Read.Password = Text(Row, "s_client_password");
  Read.Created = DateTime(Row, "dt_client_created");
  Read.LastOnline = DateTime(Row, "dt_client_lastonline");
  Read.Flags = Boolean(Row, "b_client_privilege_serveradmin") ? 1 : 0;
  Account = std::move(Read);
}

void ReadChannel(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t ChannelID,
                 TDBChannelData& Channel) {
  Channel = TDBChannelData();
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "read_channel.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  Storage.SetParamInteger(":iChannelID", ChannelID);
  const auto Rows = Storage.OpenSQL();
  if (!Rows) return;
  const TStorageRow& Row = Rows->CurrentRow();
  TDBChannelData Read;
  Read.ID = Integer(Row, "i_channel_id");
  Read.ParentID = Integer(Row, "i_channel_parent_id");
  Read.Codec = Integer(Row, "i_channel_codec");
  Read.Order = Integer(Row, "i_channel_order");
  Read.MaxUsers = Integer(Row, "i_channel_maxusers");
  Read.Name = Cut(Text(Row, "s_channel_name"));
  Read.Topic = Cut(Text(Row, "s_channel_topic"));
  Read.Description = Text(Row, "s_channel_description");
  // Trimmed before it is cut, so leading blanks do not use up the 29 bytes. A password of blanks
  // only becomes empty and leaves its flag below unset.
  Read.Password = Cut(Trim(Text(Row, "s_channel_password")));
  Read.Created = DateTime(Row, "dt_channel_created");
  // Each property adds its own bit: a moderated default channel with a password adds 2 + 4 + 16 =
  // 22. The 4 is derived from the password text, the others come from their own columns.
  if (Boolean(Row, "b_channel_flag_moderated")) Read.Flags |= 2;
  if (!Read.Password.empty()) Read.Flags |= 4;
  if (Boolean(Row, "b_channel_flag_hierarchical")) Read.Flags |= 8;
  if (Boolean(Row, "b_channel_flag_default")) Read.Flags |= 16;
  Channel = std::move(Read);
}

int32_t NewServer(TCustomStorage& Storage, int32_t Port, const std::string& SQLDir) {
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "new_server.sql");
  Storage.SetParamInteger(":iServerPort", Port);
  Storage.SetParamDateTime(":dtServerCreated", Now());
  // Without this check a text that ran nothing would go on to return the id of some earlier
  // insert.
  if (!Storage.ExecSQL()) throw EInvalidField("NewServer: new_server.sql did not run, no server row was made");
  return Storage.GetLastInsertID();
}

bool DeleteServer(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir) {
  TStorageLock Guard(Storage);
  try {
    Storage.LoadSQL(SQLDir + "delete_server.sql");
    Storage.SetParamInteger(":iServerID", ServerID);
    Storage.ExecSQL();
    return true;
  } catch (const std::exception&) {
    Storage.SetSQL("ROLLBACK");
    try {
      Storage.ExecSQL();
    } catch (const std::exception&) {
      // No transaction was open any more.
    }
    return false;
  }
}

bool RemoveBans(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir) {
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "remove_bans.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  // Also true when the server had no bans, since the result only tells that a statement ran.
  return Storage.ExecSQL();
}

bool DeleteBanIP(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, const std::string& IP) {
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "delete_ban_ip.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  // Bound as a value, so quotes or other SQL characters in the text cannot change the statement.
  Storage.SetParamString(":sIP", IP);
  return Storage.ExecSQL();
}

bool DeleteBan(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t BanID) {
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "delete_ban.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  Storage.SetParamInteger(":iBanID", BanID);
  return Storage.ExecSQL();
}

int32_t NewBan(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, const std::string& By,
               const std::string& IP, int32_t Minutes) {
  TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "new_ban.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  Storage.SetParamString(":sBy", By);
  Storage.SetParamString(":sIP", IP);
  Storage.SetParamDateTime(":dtCreated", Now());
  Storage.SetParamInteger(":iMinutes", Minutes);
  // Here -1 stands for a text that ran nothing, where NewServer throws; a failing insert raises
  // EInvalidField in both.
  if (!Storage.ExecSQL()) return -1;
  return Storage.GetLastInsertID();
}
