#pragma once
// The server-list announcement: one thread for the process that, every cycle, sends each running
// virtual server's 403-byte record over UDP from that server's own voice socket to the list host,
// and, when the HTTP announcement is on, posts a form with the same facts to the configured post
// URL and to the server's own post URL. Nothing of it is reported to anybody: failed sends and
// posts are ignored, only an exception that escapes a whole cycle is logged.
//
// The settings of section "WebPost" are read anew at each cycle, without a lock. A server's
// settings are copied under its MailboxLock (where the mailbox's posters change them), its counts
// under its list locks; no lock is held while sending or posting.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TServerObject;
struct THTTPClient;

inline constexpr size_t ListRecordSize = 403;
using TListRecord = std::array<uint8_t, ListRecordSize>;
// name=value fields of the form, in the order they are posted.
using TPostFields = std::vector<std::pair<std::string, std::string>>;

// What an announcement tells of one running server.
struct TAnnouncedServer {
  std::string Name;
  std::string Platform;
  uint16_t ServerType = 0;
  bool HasPassword = false;
  uint16_t Port = 0;
  uint16_t MaxUsers = 0;
  uint16_t ClientCount = 0;
  uint16_t ChannelCount = 0;
  uint32_t UptimeSeconds = 0;
  int64_t Bandwidth = 0;  // receive plus send rate over the last minute, bytes per second
  std::array<uint16_t, 4> Version{};
  std::string WebLinkURL;
  std::string WebPostURL;
};

// The facts of a running server, read in one go.
TAnnouncedServer ReadAnnouncedServer(TServerObject& Server);
// The record with the "WebPost" settings of now.
TListRecord BuildListRecord(const TAnnouncedServer& Server);
// The form's fields in their order; a field with an empty value is left out.
TPostFields FillPostFields(const TAnnouncedServer& Server);

class TWebPost {
public:
  // Starts the thread.
  TWebPost();
  // Terminates the thread and waits for its end.
  ~TWebPost();
  TWebPost(const TWebPost&) = delete;
  TWebPost& operator=(const TWebPost&) = delete;

  // Ends any wait or post under way; the thread then ends on its own.
  void Terminate();
  void WaitFor();

private:
  void Execute();
  void DoWebPost(THTTPClient& HTTPClient);
  void SendListRecord(TServerObject& Server, const std::string& ListIP, uint16_t ListPort);
  // Only http and https, a few redirects and a bounded time; the reply is not read.
  void PostForm(THTTPClient& HTTPClient, const std::string& URL, const TPostFields& Fields);
  // True when it waited the whole time; false when told to terminate.
  bool WaitSeconds(int Seconds);
  bool Terminated() const { return FTerminated.load(); }
  static int AbortWhenTerminated(void* Self, long long, long long, long long, long long);

  std::atomic<bool> FTerminated{false};
  std::mutex FWaitLock;
  std::condition_variable FWake;
  std::thread FThread;
};
