#include "webpost_u.h"

#include <curl/curl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <type_traits>

#include "PacketBuffers.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "countries.h"
#include "datetime_u.h"
#include "listlock_u.h"
#include "logdebug.h"
#include "mailbox_u.h"
#include "serverbindings_u.h"
#include "serverfunctions_u.h"
#include "serverobject_u.h"
#include "serversettings_u.h"
#include "udpserver_u.h"

namespace {

// Where each field of the record starts; a text field is a length byte and its characters.
constexpr size_t OffISPName = 0, OffISPLinkURL = 30, OffAdminEmail = 286, OffServerName = 316, OffPlatform = 346,
                 OffFlags = 376, OffPort = 377, OffCountry = 379, OffMaxUsers = 381, OffClients = 383,
                 OffChannels = 385, OffUptime = 387, OffBandwidth = 391, OffVersion = 399;

// Bits combined in the record's single flag byte, so a new flag needs an unused bit of the eight.
enum TListFlag : uint8_t { lfPublic = 1, lfClan = 2, lfFreeware = 4, lfPassword = 8 };

// A post that takes longer than this is given up; redirects are followed this often at most.
constexpr long PostTimeoutMs = 5000;
constexpr long PostConnectTimeoutMs = 2000;
constexpr long MaxRedirects = 3;

// Text longer than MaxLength is cut. "Lobby" becomes the byte 5 and five characters; the rest of
// the field keeps the zeros of the fresh record. Offset + 1 + MaxLength must not pass the start of
// the next field.
void PutText(TListRecord& Record, size_t Offset, const std::string& Text, size_t MaxLength) {
  const size_t Length = std::min(Text.size(), MaxLength);
  Record[Offset] = static_cast<uint8_t>(Length);
  std::memcpy(Record.data() + Offset + 1, Text.data(), Length);
}

// Writes the lowest byte first on any machine: a 16-bit 1000 (0x03E8) becomes E8 03. The width
// follows the type of Value, so widening a member of TAnnouncedServer would overwrite the field
// behind it.
template <class T>
void PutNumber(TListRecord& Record, size_t Offset, T Value) {
  using TUnsigned = std::make_unsigned_t<T>;
  const auto Bits = static_cast<TUnsigned>(Value);
  for (size_t I = 0; I < sizeof(T); ++I) Record[Offset + I] = static_cast<uint8_t>(Bits >> (8 * I));
}

// The IPv4 address of the list host; none for an empty or unknown host.
std::optional<std::string> ResolveListHost(const std::string& Host) {
  if (Host.empty()) return std::nullopt;
  addrinfo Hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
  // first address found is used.
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_DGRAM;
  addrinfo* Found = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found) return std::nullopt;
  char Text[INET_ADDRSTRLEN] = {};
  const auto* Address = reinterpret_cast<const sockaddr_in*>(Found->ai_addr);
  const bool Ok = inet_ntop(AF_INET, &Address->sin_addr, Text, sizeof Text) != nullptr;
  freeaddrinfo(Found);
  return Ok ? std::optional<std::string>(Text) : std::nullopt;
}

// Has to report the full size as consumed; curl takes a smaller number for a write error and
// aborts. Without this callback the reply would go to standard output.
size_t DiscardReply(char*, size_t Size, size_t Count, void*) { return Size * Count; }

}  // namespace

// libcurl's easy handle for the posts of the thread's life.
struct THTTPClient {
  // The handle is null when curl cannot create it. The thread then still sends its UDP records,
  // and PostForm returns at once.
  THTTPClient() : Handle(curl_easy_init()) {}
  ~THTTPClient() {
    if (Handle) curl_easy_cleanup(Handle);
  }
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;
  CURL* Handle;
};

TAnnouncedServer ReadAnnouncedServer(TServerObject& Server) {
  TServerRecord& Rec = Server.Rec;
  TAnnouncedServer Facts;
  UnderSettingsLock(Rec, [&] {
    Facts.Name = Rec.Name;
    Facts.Platform = Rec.Platform;
    Facts.ServerType = Rec.ServerType;
    Facts.HasPassword = !Rec.Password.empty();
    Facts.Port = ClampToWord(Rec.Port);
    Facts.MaxUsers = Rec.MaxUsers;
    Facts.Version = Rec.Version;
    Facts.WebLinkURL = Rec.WebLinkURL;
    Facts.WebPostURL = Rec.WebPostURL;
    Facts.UptimeSeconds = static_cast<uint32_t>(std::max(0, DateTimeDiffSeconds(Rec.ServerStartTime, Now())));
  });
  if (Rec.Clients && Rec.Channels) {
    TListLock<TClients> ClientsGuard(*Rec.Clients);
    TListLock<TChannels> ChannelsGuard(*Rec.Channels);
    Facts.ClientCount = ClampToWord(Rec.Clients->Clients.Count());
    Facts.ChannelCount = ClampToWord(Rec.Channels->Channels.Count());
  }
  if (Rec.PacketBuffer) {
    TBufferStatistics Statistics;
    Rec.PacketBuffer->GetStatistics(Statistics);
    Facts.Bandwidth = std::llround(static_cast<double>(Statistics.ReceivePerMinute) + Statistics.SendPerMinute);
  }
  return Facts;
}

TListRecord BuildListRecord(const TAnnouncedServer& Server) {
  // Zero-filled, so unused text bytes and gaps go out as zeros, not as leftover memory.
  TListRecord Record{};
  PutText(Record, OffISPName, WebPostSettings.ISPName.Get(), 29);
  PutText(Record, OffISPLinkURL, WebPostSettings.ISPLinkURL.Get(), 255);
  PutText(Record, OffAdminEmail, WebPostSettings.AdminEmail.Get(), 29);
  PutText(Record, OffServerName, Server.Name, 29);
  PutText(Record, OffPlatform, Server.Platform, 29);
  uint8_t Flags = 0;
  if (WebPostSettings.ListPublic.Get()) Flags |= lfPublic;
  if (Server.ServerType & stClanServer) Flags |= lfClan;
  if (Server.ServerType & stFreeware) Flags |= lfFreeware;
  if (Server.HasPassword) Flags |= lfPassword;
  Record[OffFlags] = Flags;
  PutNumber(Record, OffPort, Server.Port);
  PutNumber(Record, OffCountry, static_cast<uint16_t>(WebPostSettings.ISPCountryNumber.Get()));
  PutNumber(Record, OffMaxUsers, Server.MaxUsers);
  PutNumber(Record, OffClients, Server.ClientCount);
  PutNumber(Record, OffChannels, Server.ChannelCount);
  PutNumber(Record, OffUptime, Server.UptimeSeconds);
  PutNumber(Record, OffBandwidth, Server.Bandwidth);
  for (size_t I = 0; I < Server.Version.size(); ++I)
    Record[OffVersion + I] = static_cast<uint8_t>(Server.Version[I]);
  return Record;
}

// Uses the same facts as the binary record, but as text and without its length limits.
TPostFields FillPostFields(const TAnnouncedServer& Server) {
  const TPostFields All = {
      {"server_adminemail", WebPostSettings.AdminEmail.Get()},
      {"server_isplinkurl", WebPostSettings.ISPLinkURL.Get()},
      {"server_ispname", WebPostSettings.ISPName.Get()},
      {"server_ispcountry", GetCountryName(static_cast<uint16_t>(WebPostSettings.ISPCountryNumber.Get()))},
      {"server_platform", Server.Platform},
      {"server_version_major", std::to_string(Server.Version[0])},
      {"server_version_minor", std::to_string(Server.Version[1])},
      {"server_version_release", std::to_string(Server.Version[2])},
      {"server_version_build", std::to_string(Server.Version[3])},
      {"server_port", std::to_string(Server.Port)},
      {"server_name", Server.Name},
      {"server_uptime", std::to_string(Server.UptimeSeconds)},
      {"server_password", Server.HasPassword ? "1" : "0"},
      {"server_type1", (Server.ServerType & stClanServer) ? "clan" : "public"},
      {"server_type2", (Server.ServerType & stFreeware) ? "freeware" : "commercial"},
      {"clients_current", std::to_string(Server.ClientCount)},
      {"clients_maximum", std::to_string(Server.MaxUsers)},
      {"channels_current", std::to_string(Server.ChannelCount)},
      {"server_linkurl", Server.WebLinkURL},
      {"server_queryport", std::to_string(MainConfigSettings.TCPQueryPort.Get())},
      {"public", WebPostSettings.ListPublic.Get() ? "1" : "0"},
  };
  // Empty values are left out rather than sent as blanks: a server without a link sends no
  // server_linkurl, while a count of zero is still sent as "0".
  TPostFields Fields;
  for (const auto& Field : All)
    if (!Field.second.empty()) Fields.push_back(Field);
  return Fields;
}

TWebPost::TWebPost() {
  // Has to be done before the thread exists, since the thread creates a curl handle at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  FThread = std::thread([this] { Execute(); });
}

// The order matters: the thread releases its curl handle when Execute returns, and only after the
// join may curl's global state go.
TWebPost::~TWebPost() {
  Terminate();
  WaitFor();
  curl_global_cleanup();
}

void TWebPost::Terminate() {
  {
    // The flag is set under the mutex of the wait. Otherwise the thread could test the flag, miss
    // the wake-up and sleep out the whole interval.
    const std::lock_guard<std::mutex> Guard(FWaitLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TWebPost::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

// True when the time has run out, false when termination ended the wait or had already been
// requested.
bool TWebPost::WaitSeconds(int Seconds) {
  std::unique_lock<std::mutex> Guard(FWaitLock);
  // At least a second: a setting of 0 or below must not send to the list server in a tight loop.
  return !FWake.wait_for(Guard, std::chrono::seconds(std::max(Seconds, 1)), [this] { return Terminated(); });
}

// A result other than 0 makes curl abort the transfer, so shutting down need not wait for the
// post's timeout.
int TWebPost::AbortWhenTerminated(void* Self, long long, long long, long long, long long) {
  return static_cast<TWebPost*>(Self)->Terminated() ? 1 : 0;
}

void TWebPost::Execute() {
  THTTPClient Client;
  if (CURL* Handle = Client.Handle) {
    // Other protocols curl may support, such as file, are shut out for the configured address and
    // for redirects alike.
    curl_easy_setopt(Handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Handle, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(Handle, CURLOPT_TIMEOUT_MS, PostTimeoutMs);
    curl_easy_setopt(Handle, CURLOPT_CONNECTTIMEOUT_MS, PostConnectTimeoutMs);
    // Keeps curl from using signals for its timeouts, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Handle, CURLOPT_USERAGENT, "WebPost_UserAgent");
    curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, DiscardReply);
    // Curl calls the progress function only when this is switched off, so the abort on termination
    // depends on it.
    curl_easy_setopt(Handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Handle, CURLOPT_XFERINFOFUNCTION, AbortWhenTerminated);
    curl_easy_setopt(Handle, CURLOPT_XFERINFODATA, this);
    // Every post opens a connection of its own.
    curl_easy_setopt(Handle, CURLOPT_FORBID_REUSE, 1L);
  }
  // Waits before and after each round: with a setting of 60 the first round starts after 60
  // seconds, the next about 120 seconds after the previous one ended. The setting is read anew for
  // each wait.
  while (!Terminated()) {
    if (!WaitSeconds(WebPostSettings.WaitSeconds.Get())) break;
    // An exception leaving the thread function would end the whole process. A failed round is
    // logged and the next one tried; servers not yet reached are skipped until then.
    try {
      DoWebPost(Client);
    } catch (const std::exception& E) {
      if (GlobalLog)
        GlobalLog->Log(lmtError, lmdAll, "webpost", "DoWebPost Exception: " + ExceptionClassName(E) + "." + E.what());
    }
    WaitSeconds(WebPostSettings.WaitSeconds.Get());
  }
}

void TWebPost::DoWebPost(THTTPClient& HTTPClient) {
  // Resolved once per round for all servers, so a changed address of the host is picked up in the
  // next round.
  const std::optional<std::string> ListIP = ResolveListHost(WebPostSettings.ListHost.Get());
  const int ListPort = WebPostSettings.ListPort.Get();
  const std::string BindIP = BoundIp.Get();
  // The null pointer clears a binding left on the reused handle by an earlier round.
  if (HTTPClient.Handle) curl_easy_setopt(HTTPClient.Handle, CURLOPT_INTERFACE, BindIP.empty() ? nullptr : BindIP.c_str());
  for (const TVirtualServerEntry& Entry : GetVirtualServerIDs()) {
    if (Terminated()) return;
    TServerObject& Server = *Entry.Server;
    if (!Server.Rec.Running) continue;
    // Stands before the Enabled test: that setting governs only the HTTP posts, while the UDP
    // record depends on a resolved host and a valid port.
    if (ListIP && ListPort > 0 && ListPort <= 0xFFFF) SendListRecord(Server, *ListIP, static_cast<uint16_t>(ListPort));
    if (!WebPostSettings.Enabled.Get()) continue;
    const TAnnouncedServer Facts = ReadAnnouncedServer(Server);
    const TPostFields Fields = FillPostFields(Facts);
    const std::string PostURL = TrimText(WebPostSettings.PostURL.Get());
    if (!PostURL.empty()) PostForm(HTTPClient, PostURL, Fields);
    const std::string OwnURL = TrimText(Facts.WebPostURL);
    // The post before may have taken seconds, in which the server can have stopped, so Running is
    // tested again.
    if (!OwnURL.empty() && Server.Rec.Running) PostForm(HTTPClient, OwnURL, Fields);
  }
}

void TWebPost::SendListRecord(TServerObject& Server, const std::string& ListIP, uint16_t ListPort) {
  TUDPServer* UDPServer = Server.Rec.UDPServer;
  // A server without a bound socket has nothing to send from and is left out of the list.
  if (!UDPServer || UDPServer->BindingCount() == 0) return;
  const TListRecord Record = BuildListRecord(ReadAnnouncedServer(Server));
  // From the server's own voice socket, so the list sees the port its clients use.
  UDPServer->SendFrom(UDPServer->BindingIP(0), ListIP, ListPort, Record.data(), Record.size());
}

// Sends the fields as one form body, for example server_name=My%20Server&clients_current=5. Names
// are not escaped, so they must stay plain identifiers.
void TWebPost::PostForm(THTTPClient& HTTPClient, const std::string& URL, const TPostFields& Fields) {
  CURL* Handle = HTTPClient.Handle;
  if (!Handle) return;
  std::string Body;
  for (const auto& [Name, Value] : Fields) {
    // The length is passed along because curl treats 0 as a request to measure the text itself.
    // The result belongs to curl and is released with curl_free.
    char* Escaped = curl_easy_escape(Handle, Value.data(), static_cast<int>(Value.size()));
    if (!Escaped) return;
    if (!Body.empty()) Body += '&';
    Body += Name + "=" + Escaped;
    curl_free(Escaped);
  }
  curl_easy_setopt(Handle, CURLOPT_URL, URL.c_str());
  // Has to precede COPYPOSTFIELDS, which copies as many bytes as the size set at that moment; a
  // size left from the previous post would cut or overrun this body.
  curl_easy_setopt(Handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
  curl_easy_setopt(Handle, CURLOPT_COPYPOSTFIELDS, Body.c_str());
  // The reply and every failure are ignored.
  curl_easy_perform(Handle);
}
