// Lookups of players and channels of the selected server: live from its lists, and stored from
// the database.
#include "PacketBuffers.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "listlock_u.h"
#include "querylines_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "tcpquery_u.h"

namespace {

// A fixed pattern for channel creation times, while account times follow the configured format. nn
// stands for the minutes, as mm is already the month.
const char* const ChannelTimeFormat = "dd-mm-yy hh:nn:ss";

// Writes one flag as 1 or 0: Flags 5 with Mask 4 gives 1, with Mask 2 it gives 0.
std::string Bit(unsigned Flags, unsigned Mask) { return (Flags & Mask) ? "1" : "0"; }

// Every value followed by a TAB, then the line end.
std::string TabbedLine(std::initializer_list<std::string> Values) {
  std::string Line;
  for (const std::string& V : Values) Line += V + "\t";
  return Line + QueryLineEnd;
}

// Empty when the server has no packet buffer or the player has no connection in it, so the
// caller's row keeps its column.
std::string PeerIP(TServerRecord& Rec, int32_t PlayerId) {
  TConnectionInfo Info;
  if (Rec.PacketBuffer && Rec.PacketBuffer->GetConnectionInfo(static_cast<uint32_t>(PlayerId), Info)) return Info.IP;
  return "";
}

std::string AccountTime(TDateTime Value) { return FormatDateTime(MainConfigSettings.DateTimeFormat.Get(), Value); }

// A stored time of exactly 0 counts as no visit yet and shows as never rather than as a date.
std::string LastOnline(TDateTime Value) { return Value == 0 ? std::string("never") : AccountTime(Value); }

}  // namespace

// Finds the online players whose nickname or login name contains the parameter. The selected
// server and the login are both used unchecked, so the command must only run with both in place.
void TTCPQuery::CmdFp(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  // Both sides of the comparison go through LowerQueryText: BOB finds Bobby, but letters outside A
  // to Z still have to match exactly.
  const std::string Needle = LowerQueryText(C.Params[0]);
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  const bool ShowIP = C.Session.Login->ServerFlags & sfServerAdmin;
  std::string Text = std::string("p_id\tp_dbid\tc_id\tnickname\tloginname\tip") + QueryLineEnd;
  if (Rec.Clients) {
    TListLock<TClients> Guard(*Rec.Clients);
    for (int I = 0; I < Rec.Clients->Clients.Count(); ++I) {
      const TClientRecord* Client = Rec.Clients->Clients.Items(I);
      if (LowerQueryText(Client->Nickname).find(Needle) == std::string::npos &&
          LowerQueryText(Client->LoginName).find(Needle) == std::string::npos)
        continue;
      // Without the server admin flag PeerIP is not called and an empty text takes the place of
      // the address, so each row keeps its six values.
      Text += TabbedLine({std::to_string(Client->PlayerId), std::to_string(Client->DBId), std::to_string(Client->ChannelId),
                          QuoteStr(Client->Nickname), QuoteStr(Client->LoginName),
                          QuoteStr(ShowIP ? PeerIP(Rec, Client->PlayerId) : std::string())});
    }
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Answers in two tables: the player's own row, then one row for each channel that has a rights
// entry for the player.
void TTCPQuery::CmdPi(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  if (!ParseQueryInteger(C.Params[0], Id) || !Rec.Clients || !Rec.Channels) return SendError(C, "invalid id");
  const bool ShowIP = C.Session.Login->ServerFlags & sfServerAdmin;
  std::string Text;
  {
    TListLock<TClients> ClientsGuard(*Rec.Clients);
    TClientRecord* Client = Rec.Clients->GetClientById(Id);
    if (!Client) return SendError(C, "invalid id");
    Text = std::string("p_id\tp_dbid\tc_id\tnickname\tloginname\tsa\tst\tip") + QueryLineEnd +
           TabbedLine({std::to_string(Client->PlayerId), std::to_string(Client->DBId), std::to_string(Client->ChannelId),
                       QuoteStr(Client->Nickname), QuoteStr(Client->LoginName), Bit(Client->ServerFlags, sfServerAdmin),
                       Bit(Client->ServerFlags, sfChannelSticky),
                       QuoteStr(ShowIP ? PeerIP(Rec, Client->PlayerId) : std::string())}) +
           QueryLineEnd + "c_id\tname\tca\to\tao\tv\tav" + QueryLineEnd;
    // The client lock is still held, since Client points at a record of that list and is used for
    // each channel. Clients before channels is also the order in the other commands that take
    // both.
    TListLock<TChannels> ChannelsGuard(*Rec.Channels);
    for (int I = 0; I < Rec.Channels->Channels.Count(); ++I) {
      TChannelRecord* Channel = Rec.Channels->Channels.Items(I);
      const TChannelAttribs* Entry = Channel->Attribs.Find(Client->PlayerId);
      if (!Entry) {
        // Without an entry GetChannelAttribs is asked: 0 means no rights here, and the channel is
        // left out. Otherwise the entry is searched again, as the row is made from its flags, and
        // the channel is skipped if there is still none.
        if (Rec.Channels->GetChannelAttribs(Channel, Client) == 0) continue;
        Entry = Channel->Attribs.Find(Client->PlayerId);
        if (!Entry) continue;
      }
      Text += TabbedLine({std::to_string(Channel->Id), QuoteStr(Channel->Name), Bit(Entry->Flags, cfChannelAdmin),
                          Bit(Entry->Flags, cfOperator), Bit(Entry->Flags, cfAutoOperator), Bit(Entry->Flags, cfVoice),
                          Bit(Entry->Flags, cfAutoVoice)});
    }
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Matches as CmdFp does, but over channel names, and needs only the selected server, not a login.
void TTCPQuery::CmdFc(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  const std::string Needle = LowerQueryText(C.Params[0]);
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  std::string Text = std::string("c_id\tc_dbid\tc_name") + QueryLineEnd;
  if (Rec.Channels) {
    TListLock<TChannels> Guard(*Rec.Channels);
    for (int I = 0; I < Rec.Channels->Channels.Count(); ++I) {
      const TChannelRecord* Channel = Rec.Channels->Channels.Items(I);
      if (LowerQueryText(Channel->Name).find(Needle) == std::string::npos) continue;
      // Put together by hand, so unlike the rows of TabbedLine this one has no TAB before the line
      // end.
      Text += std::to_string(Channel->Id) + "\t" + std::to_string(Channel->DBId) + "\t" + Channel->Name.str() + QueryLineEnd;
    }
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Sends the channel's settings and then its members, both read under the same two locks so that
// they belong to the same moment.
void TTCPQuery::CmdCi(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  if (!ParseQueryInteger(C.Params[0], Id) || !Rec.Clients || !Rec.Channels) return SendError(C, "invalid id");
  std::string Text;
  {
    // Members are client records, which the client list guards.
    TListLock<TClients> ClientsGuard(*Rec.Clients);
    TListLock<TChannels> ChannelsGuard(*Rec.Channels);
    const TChannelRecord* Channel = Rec.Channels->GetChannelById(Id);
    if (!Channel) return SendError(C, "invalid id");
    // The five flag columns are the lowest five bits: Flags 5 is 4 + 1, so c_fU and c_fP are 1
    // while c_fM, c_fH and c_fD are 0.
    const unsigned F = Channel->Flags;
    Text = TabbedLine({"c_id", "c_pid", "c_dbid", "c_name", "c_fU", "c_fM", "c_fP", "c_fH", "c_fD", "c_codec", "c_order",
                       "c_maxusers", "c_created", "c_topic", "c_description"}) +
           TabbedLine({std::to_string(Channel->Id), std::to_string(Channel->ParentId), std::to_string(Channel->DBId),
                       QuoteStr(Channel->Name), Bit(F, 1), Bit(F, 2), Bit(F, 4), Bit(F, 8), Bit(F, 16),
                       std::to_string(Channel->Codec), std::to_string(Channel->Order), std::to_string(Channel->MaxUsers),
                       FormatDateTime(ChannelTimeFormat, Channel->Created), QuoteStr(Channel->Topic),
                       QuoteStr(Channel->Description)}) +
           QueryLineEnd + "p_id\tp_nick\tsa\tca\to\tao\tv\tav\tcst\treg" + QueryLineEnd;
    // The rights come from the member's own ChannelFlags, not from the channel's Attribs as in
    // CmdPi.
    for (int M = 0; M < Channel->Members.Count(); ++M) {
      const TClientRecord* P = Channel->Members.Items(M);
      Text += TabbedLine({std::to_string(P->PlayerId), QuoteStr(P->Nickname), Bit(P->ServerFlags, sfServerAdmin),
                          Bit(P->ChannelFlags, cfChannelAdmin), Bit(P->ChannelFlags, cfOperator),
                          Bit(P->ChannelFlags, cfAutoOperator), Bit(P->ChannelFlags, cfVoice),
                          Bit(P->ChannelFlags, cfAutoVoice), Bit(P->ServerFlags, sfChannelSticky),
                          Bit(P->ServerFlags, sfRegistered)});
    }
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Searches the stored accounts of the selected server, so players who are offline can be found
// too. The parameters are joined again, so the search text may contain blanks.
void TTCPQuery::CmdDbFp(TQueryCommand& C) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  std::unique_ptr<TStorageContainer> Rows;
  {
    // The statement and its parameters are set on the shared FStorage, so loading, setting and
    // opening have to happen under one lock; otherwise another command could change the statement
    // in between. The rows belong to this function and are read after the lock is released.
    const TStorageLock Guard(*FStorage);
    FStorage->LoadSQL(SQLDir + "search_client.sql");
    FStorage->SetParamInteger(":iServerID", C.Session.SelectedServer->Rec.ServerID);
    // The percent signs match any text before and after: the parameters red and fox search for
    // %red fox%.
    FStorage->SetParamString(":sName", "%" + JoinParams(C.Params, 0) + "%");
    Rows = FStorage->OpenSQL();
  }
  // A search without a match still answers with the header and OK; only a missing result set gives
  // the error.
  if (!Rows) return SendError(C, "no data available");
  std::string Text = std::string("p_dbid\tloginname\tsa\tcreated\tlastonline") + QueryLineEnd;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    Text += std::to_string(Row.FieldByName("i_client_id").GetAsInteger()) + "\t" +
            QuoteStr(Row.FieldByName("s_client_name").GetAsString()) + "\t" +
            Row.FieldByName("b_client_privilege_serveradmin").GetAsString() + "\t" +
            AccountTime(Row.FieldByName("dt_client_created").GetAsDateTime()) + "\t" +
            LastOnline(Row.FieldByName("dt_client_lastonline").GetAsDateTime()) + QueryLineEnd;
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Takes the database id of an account, not the player id that CmdPi takes. The answer goes out in
// two parts, so if the second query gives no result set, the error follows an account row that was
// already sent.
void TTCPQuery::CmdDbPi(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  const int32_t ServerID = C.Session.SelectedServer->Rec.ServerID;
  TDBClientData Account;
  ReadClientByID(*FStorage, ServerID, SQLDir, Account, Id);
  // An ID of 0 after the read is taken as no such account, so 0 cannot serve as an account id.
  if (Account.ID == 0) return SendError(C, "invalid id");
  SendText(C, std::string("p_dbid\tloginname\tsa\tcreated\tlastonline") + QueryLineEnd +
                  TabbedLine({std::to_string(Account.ID), Account.LoginName, Bit(Account.Flags, sfServerAdmin),
                              AccountTime(Account.Created), LastOnline(Account.LastOnline)}));
  std::unique_ptr<TStorageContainer> Rows;
  {
    const TStorageLock Guard(*FStorage);
    FStorage->LoadSQL(SQLDir + "read_client_channels_privileges.sql");
    FStorage->SetParamInteger(":iServerID", ServerID);
    FStorage->SetParamInteger(":iClientID", Id);
    Rows = FStorage->OpenSQL();
  }
  if (!Rows) return SendError(C, "no data available");
  std::string Text = std::string(QueryLineEnd) + "c_dbid\tc_dbpid\tc_name\tca\tao\tav" + QueryLineEnd;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    Text += TabbedLine({std::to_string(Row.FieldByName("i_cp_channel_id").GetAsInteger()),
                        std::to_string(Row.FieldByName("i_channel_parent_id").GetAsInteger()),
                        QuoteStr(Row.FieldByName("s_channel_name").GetAsString()),
                        Row.FieldByName("b_cp_flag_admin").GetAsBoolean() ? "1" : "0",
                        Row.FieldByName("b_cp_flag_autoop").GetAsBoolean() ? "1" : "0",
                        Row.FieldByName("b_cp_flag_autovoice").GetAsBoolean() ? "1" : "0"});
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// The stored counterpart of CmdCi: ReadChannel fills the settings, then a query gives the accounts
// with rights in the channel. The settings are sent before that query runs.
void TTCPQuery::CmdDbCi(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  const int32_t ServerID = C.Session.SelectedServer->Rec.ServerID;
  TDBChannelData Channel;
  ReadChannel(*FStorage, ServerID, SQLDir, Id, Channel);
  if (Channel.ID == 0) return SendError(C, "invalid id");
  const unsigned F = Channel.Flags;
  SendText(C, TabbedLine({"c_dbid", "c_dbpid", "c_name", "c_fU", "c_fM", "c_fP", "c_fH", "c_fD", "c_codec", "c_order",
                          "c_maxusers", "c_created", "c_topic", "c_description"}) +
                  TabbedLine({std::to_string(Channel.ID), std::to_string(Channel.ParentID), QuoteStr(Channel.Name),
                              Bit(F, 1), Bit(F, 2), Bit(F, 4), Bit(F, 8), Bit(F, 16), std::to_string(Channel.Codec),
                              std::to_string(Channel.Order), std::to_string(Channel.MaxUsers),
                              FormatDateTime(ChannelTimeFormat, Channel.Created), QuoteStr(Channel.Topic),
                              QuoteStr(Channel.Description)}));
  std::unique_ptr<TStorageContainer> Rows;
  {
    const TStorageLock Guard(*FStorage);
    FStorage->LoadSQL(SQLDir + "read_channel_privileges.sql");
    FStorage->SetParamInteger(":iServerID", ServerID);
    FStorage->SetParamInteger(":iChannelID", Id);
    Rows = FStorage->OpenSQL();
  }
  if (!Rows) return SendError(C, "no data available");
  std::string Text = std::string(QueryLineEnd) + "p_dbid\tloginname\tca\tao\tav" + QueryLineEnd;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    const bool Admin = Row.FieldByName("b_cp_flag_admin").GetAsBoolean();
    const bool AutoOp = Row.FieldByName("b_cp_flag_autoop").GetAsBoolean();
    const bool AutoVoice = Row.FieldByName("b_cp_flag_autovoice").GetAsBoolean();
    // A row with all three flags off gives no right and is left out. With AutoOp alone the row
    // ends in 0, 1, 0.
    if (!Admin && !AutoOp && !AutoVoice) continue;
    Text += std::to_string(Row.FieldByName("i_cp_client_id").GetAsInteger()) + "\t" +
            Row.FieldByName("s_client_name").GetAsString() + "\t" + (Admin ? "1" : "0") + "\t" + (AutoOp ? "1" : "0") +
            "\t" + (AutoVoice ? "1" : "0") + QueryLineEnd;
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}
