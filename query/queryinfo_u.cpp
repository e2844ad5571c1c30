// The information commands: running servers, their players and channels, settings and traffic,
// the version, the open query connections and the command help.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "channelobject_u.h"
#include "clientobject_u.h"
#include "listlock_u.h"
#include "mailbox_u.h"
#include "PacketBuffers.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "tcpquery_u.h"
#include "version_u.h"

namespace {

const char* const Tab = "\t";

// Joins the values with TABs and ends the line, with no TAB after the last one: {"7", "3"} gives
// 7, a TAB, 3 and the line end. Values are not escaped here, so free text such as a nickname has
// to go through QuoteStr first.
std::string Row(std::initializer_list<std::string> Values) {
  std::string Line;
  bool First = true;
  for (const std::string& Value : Values) {
    if (!First) Line += Tab;
    First = false;
    Line += Value;
  }
  return Line + QueryLineEnd;
}

std::string Key(const std::string& Name, const std::string& Value) { return Name + "=" + Value + QueryLineEnd; }

template <class T>
std::string Dec(T Value) {
  return std::to_string(Value);
}

// Rates are bytes per second; halves round to even.
long long RoundRate(double Rate) { return std::llrint(Rate); }

// Whole seconds from Since up to the present, used for the uptimes. The signed difference is
// turned into an unsigned number for printing, so Since is expected to lie in the past.
uint32_t SecondsSince(TDateTime Since) {
  const int32_t Seconds = DateTimeDiffSeconds(Since, Now());
  return static_cast<uint32_t>(Seconds);
}

struct TServerFigures {
  TBufferStatistics Statistics;
  int32_t Users = 0;
  int32_t Channels = 0;
};

// A server record may lack its packet buffer or its lists; a missing list counts as 0. The two
// list locks are held one after the other and never together, so this function adds no lock order
// that a caller must respect.
TServerFigures ReadFigures(TServerObject& Server) {
  TServerFigures Figures;
  TServerRecord& Rec = Server.Rec;
  if (Rec.PacketBuffer) Rec.PacketBuffer->GetStatistics(Figures.Statistics);
  if (Rec.Clients) {
    TListLock<TClients> Guard(*Rec.Clients);
    Figures.Users = Rec.Clients->Clients.Count();
  }
  if (Rec.Channels) {
    TListLock<TChannels> Guard(*Rec.Channels);
    Figures.Channels = Rec.Channels->Channels.Count();
  }
  return Figures;
}

struct THelpLine {
  const char* Word;
  const char* Text;
};
// Printed by CmdHelp in this order. A word must not be longer than the 20 characters CmdHelp pads
// to, since the rest would be cut; dbuserchangeattribs has 19 letters and just fits.
const THelpLine HelpOverview[] = {
    {"help", "this helpfile"},
    {"sl", "serverlist"},
    {"pl", "playerlist"},
    {"cl", "channellist"},
    {"ver", "version"},
    {"gi", "global information"},
    {"sel", "select"},
    {"si", "server information"},
    {"msg", "message to server"},
    {"msgu", "message to user"},
    {"msgall", "message to all servers"},
    {"login", "login to server"},
    {"slogin", "superlogin to server"},
    {"fc", "finds a channel"},
    {"ci", "display channel info"},
    {"dbci", "display db channel info"},
    {"fp", "finds a player"},
    {"dbfp", "db find player"},
    {"pi", "display infos about a player"},
    {"dbpi", "display db infos about a player"},
    {"sppriv", "set user privilege"},
    {"kick", "kick player"},
    {"removeclient", "remove client"},
    {"mptc", "move player to channel"},
    {"gapl", "get average packet loss"},
    {"log", "show serverlog"},
    {"logfind", "search serverlog"},
    {"logmark", "add a line to serverlog"},
    {"dccl", "channel client list"},
    {"serverstart", "start server"},
    {"serverstop", "stop server"},
    {"serveradd", "adds a server"},
    {"serverdel", "deletes a server"},
    {"serverset", "set a server variable"},
    {"dbserverlist", "list all servers from db"},
    {"checkserverok", "checks if server hangs"},
    {"rehash", "reload server settings"},
    {"dbuserlist", "display server user list"},
    {"dbuseradd", "adds a user to server"},
    {"dbuserdel", "deletes a user from server"},
    {"dbuserchangepw", "changes password of a user"},
    {"dbuserchangeattribs", "changes rights of a user"},
    {"dbuserid", "display dbid from loginname"},
    {"dbsuserlist", "display superadmin serverlist"},
    {"dbsuseradd", "adds a superadmin to server"},
    {"dbsuserdel", "deletes a superadmin from server"},
    {"dbsuserchangepw", "changes password of a superadmin"},
    {"lc", "list all open tcpquery connections"},
    {"ki", "kick idlers"},
    {"banlist", "show banlist"},
    {"banadd", "add ip ban"},
    {"bandel", "del ip ban"},
    {"banclear", "clear banlist"},
    {"banplayer", "bans a player"},
    {"globalset", "set a global variable"},
    {"quit", "close connection"},
};

}  // namespace

void TTCPQuery::CmdSl(TQueryCommand& C) {
  std::string Text;
  for (const TVirtualServerEntry& Entry : C.Session.ServerSnapshot) Text += Dec(Entry.Server->Rec.Port) + QueryLineEnd;
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdVer(TQueryCommand& C) {
  SendText(C, std::string(VersionNumber) + " " + VersionSuffix + " Freeware" + QueryLineEnd + "OK" + QueryLineEnd);
}

// Changing the selection also changes the login: a superadmin's login carries over to the new
// server, any other login is dropped. Once the line is accepted, the old selection is gone even if
// no new server is found.
void TTCPQuery::CmdSel(TQueryCommand& C) {
  TQuerySession& Session = C.Session;
  // A rejected line is refused before anything is changed, so the old selection and login survive
  // it.
  if (Session.LineRejected) return SendError(C, "error");
  Session.SelectedServer.reset();
  // The login is set to server id 0 first, so a failed lookup does not leave it tied to a server
  // that is no longer selected.
  SetLogin(Session, Session.Login, 0);
  const TServerObjectRef Server = GetTargetServer(C);
  if (!Server) return;
  Session.SelectedServer = Server;
  if (Session.Login && (Session.Login->ServerFlags & sfSuperAdmin))
    SetLogin(Session, Session.Login, Server->Rec.ServerID);
  else if (Session.Login)
    SetLogin(Session, nullptr, 0);
  SendOK(C);
}

// Works in two stages: a copy of the needed client fields under the lock, then a connection lookup
// and a text row for each copy. The header and the rows have to stay in step, with 16 values each
// in the same order.
void TTCPQuery::CmdPl(TQueryCommand& C) {
  const TServerObjectRef Server = GetTargetServer(C);
  if (!Server) return;
  TServerRecord& Rec = Server->Rec;
  const bool ShowIP = C.Session.Login && (C.Session.Login->ServerFlags & sfServerAdmin);
  // Only the copy is made under the client list's lock; the connection figures and the text
  // follow after it, so that many readers hold the listener up as little as one.
  struct TPlayerRow {
    // Filled by position in the push_back below, so a change of the field order here has to be
    // made there as well. The strings are copies, as a client record may be gone once the lock is
    // released.
    int32_t PlayerId, ChannelId;
    uint16_t ChannelFlags, ServerFlags, PlayerFlags;
    TDateTime LoginTime, LastActivity;
    std::string Nickname, LoginName;
  };
  std::vector<TPlayerRow> Players;
  if (Rec.Clients) {
    TListLock<TClients> Guard(*Rec.Clients);
    Players.reserve(static_cast<size_t>(Rec.Clients->Clients.Count()));
    for (int I = 0; I < Rec.Clients->Clients.Count(); ++I) {
      const TClientRecord* P = Rec.Clients->Clients.Items(I);
      Players.push_back({P->PlayerId, P->ChannelId, P->ChannelFlags, P->ServerFlags, P->PlayerFlags, P->LoginTime,
                         P->LastActivity, P->Nickname, P->LoginName});
    }
  }
  std::string Text = Row({"p_id", "c_id", "ps", "bs", "pr", "br", "pl", "ping", "logintime", "idletime", "cprivs",
                          "pprivs", "pflags", "ip", "nick", "loginname"});
  // One time for all rows, so the login and idle times of different players are measured to the
  // same moment.
  const TDateTime NowTime = Now();
  for (const TPlayerRow& P : Players) {
    // A player gone meanwhile shows no connection, like one whose connection is not found.
    TConnectionInfo Info;
    if (!Rec.PacketBuffer || !Rec.PacketBuffer->GetConnectionInfo(static_cast<uint32_t>(P.PlayerId), Info))
      Info = TConnectionInfo{};
    Text += Row({Dec(P.PlayerId), Dec(P.ChannelId), Dec(Info.PacketsSent), Dec(Info.BytesSent),
                 Dec(Info.PacketsReceived), Dec(Info.BytesReceived), Dec(Info.Loss), Dec(Info.Ping),
                 Dec(static_cast<uint32_t>(DateTimeDiffSeconds(P.LoginTime, NowTime))),
                 Dec(static_cast<uint32_t>(DateTimeDiffSeconds(P.LastActivity, NowTime))), Dec(P.ChannelFlags),
                 Dec(P.ServerFlags), Dec(P.PlayerFlags), QuoteStr(ShowIP ? Info.IP : "0.0.0.0"), QuoteStr(P.Nickname),
                 QuoteStr(P.LoginName)});
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// The channel rows are built while the list is locked, but the answer is sent after the guard has
// gone, so sending does not hold up the list. A password is never shown, only 1 or 0 for whether
// there is one.
void TTCPQuery::CmdCl(TQueryCommand& C) {
  const TServerObjectRef Server = GetTargetServer(C);
  if (!Server) return;
  TServerRecord& Rec = Server->Rec;
  std::string Text = Row({"id", "codec", "parent", "order", "maxusers", "name", "flags", "password", "topic"});
  if (Rec.Channels) {
    TListLock<TChannels> Guard(*Rec.Channels);
    for (int I = 0; I < Rec.Channels->Channels.Count(); ++I) {
      const TChannelRecord* Channel = Rec.Channels->Channels.Items(I);
      Text += Row({Dec(Channel->Id), Dec(Channel->Codec), Dec(Channel->ParentId), Dec(Channel->Order),
                   Dec(Channel->MaxUsers), QuoteStr(Channel->Name), Dec(Channel->Flags),
                   Channel->Password.empty() ? "0" : "1", QuoteStr(Channel->Topic)});
    }
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdSi(TQueryCommand& C) {
  const TServerObjectRef Server = GetTargetServer(C);
  if (!Server) return;
  const TServerRecord& Rec = Server->Rec;
  const TServerFigures Figures = ReadFigures(*Server);
  const TBufferStatistics& S = Figures.Statistics;
  std::string Text;
  UnderSettingsLock(Rec, [&] {
    Text = Key("server_id", Dec(Rec.ServerID)) + Key("server_name", Rec.Name) + Key("server_platform", Rec.Platform) +
           Key("server_welcomemessage", Rec.WelcomeMessage) + Key("server_webpost_linkurl", Rec.WebLinkURL) +
           Key("server_webpost_posturl", Rec.WebPostURL) + Key("server_password", Rec.Password.empty() ? "0" : "1") +
           Key("server_clan_server", (Rec.ServerType & stClanServer) ? "1" : "0") + Key("server_udpport", Dec(Rec.Port)) +
           Key("server_maxusers", Dec(Rec.MaxUsers));
    for (int Codec = 0; Codec < CodecCount; ++Codec)
      Text += Key(QueryCodecNames[Codec], Rec.Codecs[static_cast<size_t>(Codec)] ? "-1" : "0");
  });
  Text += Key("server_packetssend", Dec(S.PacketsSent)) + Key("server_bytessend", Dec(S.BytesSent)) +
          Key("server_packetsreceived", Dec(S.PacketsReceived)) + Key("server_bytesreceived", Dec(S.BytesReceived)) +
          Key("server_uptime", Dec(SecondsSince(Rec.ServerStartTime))) +
          Key("server_currentusers", Dec(Figures.Users)) + Key("server_currentchannels", Dec(Figures.Channels)) +
          Key("server_bwinlastsec", Dec(RoundRate(S.ReceivePerSecond))) +
          Key("server_bwoutlastsec", Dec(RoundRate(S.SendPerSecond))) +
          Key("server_bwinlastmin", Dec(RoundRate(S.ReceivePerMinute))) +
          Key("server_bwoutlastmin", Dec(RoundRate(S.SendPerMinute)));
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdGi(TQueryCommand& C) {
  int32_t Servers = 0;
  int64_t Users = 0, MaxUsers = 0, Channels = 0;
  uint64_t BytesIn = 0, BytesOut = 0, PacketsOut = 0, PacketsIn = 0;
  long double OutMin = 0, OutSec = 0, InMin = 0, InSec = 0;
  for (const TVirtualServerEntry& Entry : C.Session.ServerSnapshot) {
    try {
      const TServerFigures F = ReadFigures(*Entry.Server);
      ++Servers;
      Users += F.Users;
      UnderSettingsLock(Entry.Server->Rec, [&] { MaxUsers += Entry.Server->Rec.MaxUsers; });
      Channels += F.Channels;
      BytesIn += F.Statistics.BytesReceived;
      BytesOut += F.Statistics.BytesSent;
      PacketsOut += F.Statistics.PacketsSent;
      PacketsIn += F.Statistics.PacketsReceived;
      OutMin += F.Statistics.SendPerMinute;
      OutSec += F.Statistics.SendPerSecond;
      InMin += F.Statistics.ReceivePerMinute;
      InSec += F.Statistics.ReceivePerSecond;
    } catch (const std::exception&) {
      // A server whose figures cannot be read is left out of the totals.
    }
  }
  const std::string Text =
      Key("total_server_uptime", UptimeToStr(SecondsSince(ProcessStartTime))) +
      Key("total_server_version", VersionNumber) + Key("total_server_platform", VersionSuffix) +
      Key("total_servers", Dec(Servers)) + Key("total_users_online", Dec(Users)) +
      Key("total_users_maximal", Dec(MaxUsers)) + Key("total_channels", Dec(Channels)) +
      Key("total_bytesreceived", Dec(BytesIn)) + Key("total_bytessend", Dec(BytesOut)) +
      Key("total_packetssend", Dec(PacketsOut)) + Key("total_packetsreceived", Dec(PacketsIn)) +
      Key("total_bwoutlastmin", Dec(std::llrint(OutMin))) + Key("total_bwoutlastsec", Dec(std::llrint(OutSec))) +
      Key("total_bwinlastmin", Dec(std::llrint(InMin))) + Key("total_bwinlastsec", Dec(std::llrint(InSec))) +
      Key("isp_ispname", WebPostSettings.ISPName.Get()) + Key("isp_linkurl", WebPostSettings.ISPLinkURL.Get()) +
      Key("isp_adminemail", WebPostSettings.AdminEmail.Get()) +
      Key("isp_countrynumber", Dec(WebPostSettings.ISPCountryNumber.Get()));
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Averages the loss over the clients in the list. A client whose connection is not found adds
// nothing to the sum but still counts: losses of 0.02 and 0.04 and a third client without a
// connection give 0.06 / 3 = 0.02. With no clients the average stays 0.
void TTCPQuery::CmdGapl(TQueryCommand& C) {
  const TServerObjectRef Server = GetTargetServer(C);
  if (!Server) return;
  TServerRecord& Rec = Server->Rec;
  double Average = 0;
  if (Rec.Clients) {
    TListLock<TClients> Guard(*Rec.Clients);
    const int Count = Rec.Clients->Clients.Count();
    double Sum = 0;
    for (int I = 0; I < Count; ++I) {
      TConnectionInfo Info;
      if (Rec.PacketBuffer &&
          Rec.PacketBuffer->GetConnectionInfo(static_cast<uint32_t>(Rec.Clients->Clients.Items(I)->PlayerId), Info))
        Sum += Info.Loss;
    }
    if (Count > 0) Average = Sum / Count;
  }
  SendText(C, "average_packet_loss=" + FormatPercent(Average) + QueryLineEnd + "OK" + QueryLineEnd);
}

// Lists the members of each channel, and a channel without members as a single row with -1 for the
// player id. The selected server is used unchecked, so the command must only run once a server is
// selected.
void TTCPQuery::CmdDccl(TQueryCommand& C) {
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  std::vector<std::string> Lines;
  if (Rec.Clients && Rec.Channels) {
    // Members point at client records, which the client list guards.
    TListLock<TClients> ClientsGuard(*Rec.Clients);
    // The client list is locked before the channel list, as in CmdPi and CmdCi. Keeping to this
    // one order keeps two commands from each waiting for the lock the other holds.
    TListLock<TChannels> ChannelsGuard(*Rec.Channels);
    for (int I = 0; I < Rec.Channels->Channels.Count(); ++I) {
      const TChannelRecord* Channel = Rec.Channels->Channels.Items(I);
      if (Channel->Members.Count() == 0) {
        Lines.push_back(Row({Dec(Channel->Id), QuoteStr(Channel->Name), "-1"}));
        continue;
      }
      for (int M = 0; M < Channel->Members.Count(); ++M) {
        const TClientRecord* Member = Channel->Members.Items(M);
        Lines.push_back(Row({Dec(Channel->Id), QuoteStr(Channel->Name), Dec(Member->PlayerId), QuoteStr(Member->Nickname)}));
      }
    }
  }
  SendText(C, Row({"c_id", "c_name", "p_id", "p_name"}));
  for (const std::string& Line : Lines) SendText(C, Line);
  SendOK(C);
}

void TTCPQuery::CmdLc(TQueryCommand& C) {
  std::vector<std::string> Lines;
  {
    // Held for the whole walk and released before anything is sent. Each row is a finished copy,
    // so no session is touched afterwards.
    const std::lock_guard<std::mutex> Guard(FServer.ConnectionsLock());
    FServer.ForEachConnectionLocked([&Lines](TTCPConnection& Connection) {
      const auto* Session = static_cast<const TQuerySession*>(Connection.Data);
      if (!Session) return;
      const TClientRecord* Login = Session->Login;
      Lines.push_back(Row({QuoteStr(Login ? Login->LoginName.str() : std::string("<not_logged_in>")),
                           Dec(Session->LoginServerID), Login && (Login->ServerFlags & sfSuperAdmin) ? "1" : "0",
                           Login && (Login->ServerFlags & sfServerAdmin) ? "1" : "0", QuoteStr(Connection.PeerIP()),
                           QuoteStr(Session->LastCommand)}));
    });
  }
  SendText(C, Row({"login_name", "server_id", "ssa", "sa", "ip", "last_command"}));
  for (const std::string& Line : Lines) SendText(C, Line);
  SendOK(C);
}

// With exactly one parameter it sends the help text of that topic from TcpQueryDocsDir; with none,
// or with more than one, it prints the built-in overview.
void TTCPQuery::CmdHelp(TQueryCommand& C) {
  if (C.Params.size() == 1) {
    std::string Topic = C.Params[0];
    // Only a plain file name in the document directory: no path, no control character.
    const bool Plain = std::none_of(Topic.begin(), Topic.end(), [](char Ch) {
      return Ch == ' ' || Ch == '/' || Ch == '\\' || Ch == '.' || static_cast<unsigned char>(Ch) < 32;
    });
    if (!Plain) return SendError(C, "no data available");
    // Help files are looked up in lower case, so SL and sl both open sl.txt, also where file names
    // are case sensitive.
    for (char& Ch : Topic)
      if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch - 'A' + 'a');
    std::ifstream File(TcpQueryDocsDir + "/" + Topic + ".txt", std::ios::binary);
    if (!File) return SendError(C, "no data available");
    std::string Text, Line;
    while (std::getline(File, Line)) {
      // The file is opened in binary, so a line from a CRLF file still ends in a CR. It is dropped
      // before the protocol's own line end is added, so files with either ending give the same
      // answer.
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Text += Line + QueryLineEnd;
    }
    return SendText(C, Text + "OK" + QueryLineEnd);
  }
  std::string Text = std::string("command overview: ") + QueryLineEnd;
  for (const THelpLine& Line : HelpOverview) {
    std::string Word = Line.Word;
    Word.resize(20, ' ');
    Text += Word + ": " + Line.Text + QueryLineEnd;
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}
