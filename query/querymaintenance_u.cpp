// The superadmin's maintenance commands: the address bans of the selected server, reading and
// marking the log file, SQL as given, and the process-wide settings that may change at run time.
#include <algorithm>
#include <deque>
#include <fstream>

#include "Language.h"
#include "PacketBuffers.h"
#include "clientobject_u.h"
#include "ipbans_u.h"
#include "listlock_u.h"
#include "querylines_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "tcpquery_u.h"

namespace {

constexpr int32_t MaxBanRows = 20;
constexpr int32_t DefaultLogLines = 30;
// No reply of log or logfind holds more lines than this, whatever the file or the count asked.
constexpr size_t MaxLogReplyLines = 1000;
// No reply of sql holds more rows than this: the storage stops reading there, and a closing line
// says that rows were left out.
constexpr int MaxSQLReplyRows = 1000;
constexpr size_t LogReadBlock = 64 * 1024;

bool BlankLine(const std::string& Line) { return TrimText(Line).empty(); }

std::string WithoutCr(std::string Line) {
  Line.erase(std::remove(Line.begin(), Line.end(), '\r'), Line.end());
  return Line;
}

// The last Count non-blank lines of the log, oldest first, reading backwards from the end only as
// far as they reach. False when the file cannot be opened.
bool LastLogLines(size_t Count, std::vector<std::string>& Lines) {
  std::ifstream File(LogFileName, std::ios::binary);
  if (!File) return false;
  File.seekg(0, std::ios::end);
  std::streamoff Pos = File.tellg();
  std::string Tail;  // the bytes from Pos to the end not yet cut into lines
  std::vector<std::string> Reversed;
  while (Reversed.size() < Count) {
    const std::streamoff Start = std::max<std::streamoff>(0, Pos - static_cast<std::streamoff>(LogReadBlock));
    std::string Block(static_cast<size_t>(Pos - Start), '\0');
    File.seekg(Start);
    File.read(Block.data(), static_cast<std::streamsize>(Block.size()));
    Tail.insert(0, Block);
    Pos = Start;
    // Every line after the first LF of Tail is whole; at the file's start the first one is too.
    size_t End = Tail.size();
    for (;;) {
      const size_t LF = End == 0 ? std::string::npos : Tail.rfind('\n', End - 1);
      if (LF == std::string::npos) break;
      const std::string Line = WithoutCr(Tail.substr(LF + 1, End - LF - 1));
      End = LF;
      if (!BlankLine(Line) && Reversed.size() < Count) Reversed.push_back(Line);
    }
    Tail.resize(End);
    if (Pos == 0) {
      const std::string First = WithoutCr(Tail);
      if (!BlankLine(First) && Reversed.size() < Count) Reversed.push_back(First);
      break;
    }
  }
  Lines.assign(Reversed.rbegin(), Reversed.rend());
  return true;
}

}  // namespace

bool TTCPQuery::AddBan(TQueryCommand& C, const std::string& IP, int32_t Minutes) {
  // A pattern of wildcards only would shut every address out, the administrator's own included.
  TSplitIP Parts;
  SplitIP(IP, Parts);
  if (std::all_of(Parts.begin(), Parts.end(), [](const std::string& P) { return P == "*"; })) {
    SendError(C, GetErrorText(ErrBadArgument));
    return false;
  }
  TServerObject& Server = *C.Session.SelectedServer;
  if (Server.GetBanCount() >= MaxBanRows) {
    SendError(C, "maximal record count reached");
    return false;
  }
  const int32_t ServerID = Server.Rec.ServerID;
  DeleteBanIP(*FStorage, ServerID, SQLDir, IP);
  if (NewBan(*FStorage, ServerID, SQLDir, C.Session.Login->LoginName, IP, Minutes) == -1) {
    SendError(C, "error");
    return false;
  }
  Server.LoadBans();
  SendOK(C);
  return true;
}

void TTCPQuery::CmdBanList(TQueryCommand& C) {
  std::unique_ptr<TStorageContainer> Rows;
  {
    const TStorageLock Guard(*FStorage);
    FStorage->LoadSQL(SQLDir + "read_bans.sql");
    FStorage->SetParamInteger(":iServerID", C.Session.SelectedServer->Rec.ServerID);
    Rows = FStorage->OpenSQL();
  }
  if (!Rows) return SendError(C, "no data available");
  const std::string Format = MainConfigSettings.DateTimeFormat.Get();
  std::string Text = std::string("b_id\tip\tcreated\tmins\tby") + QueryLineEnd;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    Text += std::to_string(Row.FieldByName("i_ban_id").GetAsInteger()) + "\t" + Row.FieldByName("s_ban_ip").GetAsString() +
            "\t" + FormatDateTime(Format, Row.FieldByName("dt_ban_created").GetAsDateTime()) + "\t" +
            std::to_string(Row.FieldByName("i_ban_minutes").GetAsInteger()) + "\t" +
            QuoteStr(Row.FieldByName("s_ban_by").GetAsString()) + QueryLineEnd;
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdBanAdd(TQueryCommand& C) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  int32_t Minutes = 0;
  if (C.Params.size() > 1 && !ParseQueryInteger(C.Params[1], Minutes)) return SendError(C, "invalid number format");
  AddBan(C, C.Params[0], Minutes);
}

void TTCPQuery::CmdBanPlayer(TQueryCommand& C) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  int32_t PlayerId = 0, Minutes = 0;
  if (!ParseQueryInteger(C.Params[0], PlayerId) || (C.Params.size() > 1 && !ParseQueryInteger(C.Params[1], Minutes)))
    return SendError(C, "invalid number format");
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  std::string IP;
  bool Found = false;
  if (Rec.Clients) {
    TListLock<TClients> Guard(*Rec.Clients);
    if (Rec.Clients->GetClientById(PlayerId)) {
      Found = true;
      TConnectionInfo Info;
      if (Rec.PacketBuffer && Rec.PacketBuffer->GetConnectionInfo(static_cast<uint32_t>(PlayerId), Info)) IP = Info.IP;
    }
  }
  // A player whose connection is already gone has no address: an empty pattern would ban all.
  if (!Found || IP.empty()) return SendError(C, "invalid id");
  AddBan(C, IP, Minutes);
}

void TTCPQuery::CmdBanDel(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  if (!DeleteBan(*FStorage, C.Session.SelectedServer->Rec.ServerID, SQLDir, Id)) return SendError(C, "error");
  C.Session.SelectedServer->LoadBans();
  SendOK(C);
}

void TTCPQuery::CmdBanClear(TQueryCommand& C) {
  if (!RemoveBans(*FStorage, C.Session.SelectedServer->Rec.ServerID, SQLDir)) return SendError(C, "error");
  C.Session.SelectedServer->LoadBans();
  SendOK(C);
}

void TTCPQuery::CmdLog(TQueryCommand& C) {
  int32_t Count = DefaultLogLines;
  if (C.Params.size() == 1 && !ParseQueryInteger(C.Params[0], Count)) return SendError(C, "invalid number format");
  std::vector<std::string> Lines;
  if (Count > 0 && !LastLogLines(std::min(static_cast<size_t>(Count), MaxLogReplyLines), Lines))
    return SendError(C, "error");
  std::string Text;
  for (const std::string& Line : Lines) Text += Line + QueryLineEnd;
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdLogFind(TQueryCommand& C) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  const std::string Needle = LowerQueryText(JoinParams(C.Params, 0));
  std::ifstream File(LogFileName, std::ios::binary);
  if (!File) return SendError(C, "error");
  // The newest matches when there are more than a reply holds.
  std::deque<std::string> Found;
  std::string Line;
  while (std::getline(File, Line)) {
    Line = WithoutCr(Line);
    if (BlankLine(Line) || LowerQueryText(Line).find(Needle) == std::string::npos) continue;
    Found.push_back(Line);
    if (Found.size() > MaxLogReplyLines) Found.pop_front();
  }
  std::string Text;
  for (const std::string& L : Found) Text += L + QueryLineEnd;
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdLogMark(TQueryCommand& C) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  if (GlobalLog)
    GlobalLog->LogFmt(lmtAll, lmdInfo, "Info", "*remark by %1* %2",
                      {C.Session.Login->LoginName.str(), JoinParams(C.Params, 0)});
  SendOK(C);
}

void TTCPQuery::CmdSql(TQueryCommand& C) {
  std::unique_ptr<TStorageContainer> Rows;
  try {
    const TStorageLock Guard(*FStorage);
    FStorage->SetSQL(JoinParams(C.Params, 0));
    FStorage->SetRowLimit(MaxSQLReplyRows);
    Rows = FStorage->OpenSQL();
  } catch (const std::exception& E) {
    SendText(C, std::string(E.what()) + QueryLineEnd);
    return SendError(C, "error");
  }
  // The rows belong to this thread now: they are formatted and written without the storage lock.
  std::string Text;
  if (Rows)
    for (Rows->First(); !Rows->Eof(); Rows->Next()) {
      const TStorageRow& Row = Rows->CurrentRow();
      for (int F = 0; F < Row.FieldCount(); ++F) {
        const std::string Name = Row.GetFieldName(F);
        Text += Name + "=" + QuoteStr(Row.FieldByName(Name).GetAsString()) + "\t";
      }
      Text += QueryLineEnd;
    }
  if (Rows && Rows->RowsLeftOut())
    Text += "row limit of " + std::to_string(MaxSQLReplyRows) + " reached, further rows left out" + QueryLineEnd;
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdGlobalSet(TQueryCommand& C) {
  if (C.Params.size() < 2) return SendError(C, "invalid paramcount");
  const std::string Key = LowerQueryText(C.Params[0]);
  const std::string Value = JoinParams(C.Params, 1);
  if (Key == "hoster_gfx_url")
    ISPSettings.GFXURL.Set(Value.substr(0, 255));
  else if (Key == "allowedclientnamechars")
    MainConfigSettings.AllowedClientNameChars.Set(Value);
  else if (Key == "disallowedclientnamechars")
    MainConfigSettings.DisAllowedClientNameChars.Set(Value);
  else
    return SendError(C, "error");
  SaveBasicSettings(nullptr);
  SendOK(C);
}
