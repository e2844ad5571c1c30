// The server-list announcement and the country list: the record's bytes, the form's fields, and
// the thread against a server running in process, a loopback UDP socket as the list and a
// loopback HTTP listener as the post URL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "server_core_fixture.h"
#include "countries.h"
#include "loopback_socket.h"
#include "serverobject_u.h"
#include "serversettings_u.h"
#include "webpost_u.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Countries, NamesHeadingsAndCodes) {
  EXPECT_EQ(CountryList.size(), 267u);
  size_t Headings = 0;
  for (size_t I = 0; I < CountryList.size(); ++I) {
    if (!IsCountryCode(CountryList[I].Code)) ++Headings;
    if (I > 0) {
      EXPECT_LT(CountryList[I - 1].Code, CountryList[I].Code);
    }
  }
  EXPECT_EQ(Headings, 27u);

  const struct {
    uint16_t Code;
    const char* Name;
  } Names[] = {{1000, "Africa"}, {1541, "venezuela"}, {1, "Unknown"}, {1149, "R\xE9union"},
               {4336, "Italy"},  {6000, "Antartica"}, {9999, "Unknown"}};
  for (const auto& Case : Names) EXPECT_EQ(GetCountryName(Case.Code), Case.Name) << Case.Code;
  EXPECT_FALSE(IsCountryCode(4300));
  EXPECT_FALSE(IsCountryCode(4000));
  EXPECT_TRUE(IsCountryCode(4336));
}

class WebPostSettingsTest : public ::testing::Test {
protected:
  void SetUp() override { ResetBasicSettings(); }
  void TearDown() override { ResetBasicSettings(); }

  static TAnnouncedServer SampleServer() {
    TAnnouncedServer Server;
    Server.Name = "Test";
    Server.Platform = "Linux";
    Server.ServerType = 1 | 4;  // clan, freeware
    Server.HasPassword = true;
    Server.Port = 8767;
    Server.MaxUsers = 32;
    Server.ClientCount = 3;
    Server.ChannelCount = 5;
    Server.UptimeSeconds = 0x01020304;
    Server.Bandwidth = 0x0102030405060708;
    Server.Version = {2, 0, 24, 1};
    Server.WebLinkURL = "http://example.invalid/";
    return Server;
  }
};

TEST_F(WebPostSettingsTest, RecordHoldsEveryFieldAtItsOffset) {
  WebPostSettings.ISPName.Set("ISP");
  WebPostSettings.ISPLinkURL.Set("http://isp");
  WebPostSettings.AdminEmail.Set("a@b.c");
  WebPostSettings.ISPCountryNumber.Set(4428);
  WebPostSettings.ListPublic.Set(true);

  std::vector<uint8_t> Expected(403, 0);
  auto Put = [&](size_t Offset, std::initializer_list<uint8_t> Bytes) {
    for (uint8_t B : Bytes) Expected[Offset++] = B;
  };
  Put(0, {3, 'I', 'S', 'P'});
  Put(30, {10, 'h', 't', 't', 'p', ':', '/', '/', 'i', 's', 'p'});
  Put(286, {5, 'a', '@', 'b', '.', 'c'});
  Put(316, {4, 'T', 'e', 's', 't'});
  Put(346, {5, 'L', 'i', 'n', 'u', 'x'});
  Put(376, {0x0F});                                            // public, clan, freeware, password
  Put(377, {0x3F, 0x22});                                      // port 8767
  Put(379, {0x4C, 0x11});                                      // country 4428
  Put(381, {32, 0});                                           // maximum users
  Put(383, {3, 0});                                            // clients
  Put(385, {5, 0});                                            // channels
  Put(387, {0x04, 0x03, 0x02, 0x01});                          // uptime
  Put(391, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});  // bandwidth
  Put(399, {2, 0, 24, 1});                                     // version

  const TListRecord Record = BuildListRecord(SampleServer());
  for (size_t I = 0; I < Expected.size(); ++I) EXPECT_EQ(Record[I], Expected[I]) << "offset " << I;
}

TEST_F(WebPostSettingsTest, RecordCutsTextsAndLeavesEmptyOnesZero) {
  WebPostSettings.AdminEmail.Set("");
  WebPostSettings.ISPLinkURL.Set(std::string(300, 'u'));
  WebPostSettings.ListPublic.Set(false);
  TAnnouncedServer Server = SampleServer();
  Server.Name = std::string(40, 'n');
  Server.ServerType = 2;
  Server.HasPassword = false;

  const TListRecord Record = BuildListRecord(Server);
  EXPECT_EQ(Record[286], 0);
  EXPECT_EQ(Record[30], 255);
  EXPECT_EQ(Record[30 + 255], 'u');
  EXPECT_EQ(Record[316], 29);
  EXPECT_EQ(Record[316 + 29], 'n');
  EXPECT_EQ(Record[346], 5);  // the field after the cut name is untouched
  EXPECT_EQ(Record[376], 0);
}

TEST_F(WebPostSettingsTest, FormFieldsInOrderWithoutEmptyOnes) {
  WebPostSettings.AdminEmail.Set("");
  WebPostSettings.ISPCountryNumber.Set(4336);
  MainConfigSettings.TCPQueryPort.Set(51234);
  const TPostFields Fields = FillPostFields(SampleServer());
  const TPostFields Expected = {
      {"server_isplinkurl", "na"},
      {"server_ispname", "Private"},
      {"server_ispcountry", "Italy"},
      {"server_platform", "Linux"},
      {"server_version_major", "2"},
      {"server_version_minor", "0"},
      {"server_version_release", "24"},
      {"server_version_build", "1"},
      {"server_port", "8767"},
      {"server_name", "Test"},
      {"server_uptime", "16909060"},
      {"server_password", "1"},
      {"server_type1", "clan"},
      {"server_type2", "freeware"},
      {"clients_current", "3"},
      {"clients_maximum", "32"},
      {"channels_current", "5"},
      {"server_linkurl", "http://example.invalid/"},
      {"server_queryport", "51234"},
      {"public", "1"},
  };
  EXPECT_EQ(Fields, Expected);
}

// A UDP socket on 127.0.0.1 that stands for the server list.
class TListSocket {
public:
  TListSocket() {
    FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ::bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
  }
  ~TListSocket() { ::close(FFd); }
  uint16_t Port() const { return FPort; }

  // The next datagram and the port it came from; empty after Timeout.
  std::vector<uint8_t> Receive(std::chrono::milliseconds Timeout, uint16_t& FromPort) const {
    pollfd Poll{FFd, POLLIN, 0};
    if (::poll(&Poll, 1, static_cast<int>(Timeout.count())) <= 0) return {};
    std::vector<uint8_t> Data(2048);
    sockaddr_in From{};
    socklen_t Length = sizeof From;
    const ssize_t Got = ::recvfrom(FFd, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&From), &Length);
    Data.resize(Got > 0 ? static_cast<size_t>(Got) : 0);
    FromPort = ntohs(From.sin_port);
    return Data;
  }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// A loopback HTTP listener that keeps the bodies of the forms posted to "/post" and redirects
// "/loop" to itself.
class TPostListener {
public:
  TPostListener() {
    FServer.Post("/post", [this](const httplib::Request& Request, httplib::Response&) {
      const std::lock_guard<std::mutex> Guard(FLock);
      FBodies.push_back(Request.body);
      FContentTypes.push_back(Request.get_header_value("Content-Type"));
    });
    FServer.Post("/loop", [this](const httplib::Request&, httplib::Response& Response) {
      ++FLoopHits;
      Response.status = 307;
      Response.set_header("Location", "/loop");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests wait in the backlog until the thread serves them.
    FThread = std::thread([this] { FServer.listen_after_bind(); });
  }
  ~TPostListener() {
    FServer.stop();
    FThread.join();
  }
  std::string URL(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(FPort) + Path; }
  std::vector<std::string> Bodies() {
    const std::lock_guard<std::mutex> Guard(FLock);
    return FBodies;
  }
  std::vector<std::string> ContentTypes() {
    const std::lock_guard<std::mutex> Guard(FLock);
    return FContentTypes;
  }
  int LoopHits() const { return FLoopHits.load(); }

private:
  httplib::Server FServer;
  int FPort = 0;
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FBodies;
  std::vector<std::string> FContentTypes;
  std::atomic<int> FLoopHits{0};
};

std::vector<std::string> FieldNames(const std::string& Body) {
  std::vector<std::string> Names;
  size_t Start = 0;
  while (Start < Body.size()) {
    const size_t End = std::min(Body.find('&', Start), Body.size());
    const std::string Field = Body.substr(Start, End - Start);
    Names.push_back(Field.substr(0, Field.find('=')));
    Start = End + 1;
  }
  return Names;
}

// One virtual server running in process on a loopback port, and the announcement aimed at the
// loopback list socket.
class WebPostThreadTest : public ServerCoreStorageTest {
protected:
  void SetUp() override {
    ServerCoreStorageTest::SetUp();
    ResetBasicSettings();
    IniFileName = (Dir / "server.ini").string();
    std::ofstream(IniFileName) << "[Main Config]\nBoundToIp1=127.0.0.1\n";
    StartLog();
    VirtualServerList = std::make_unique<TVirtualServerList>();
    Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = Storage.get();
    ASSERT_TRUE(Server->Start(0, FreeUdpPort())) << LogText();
    WebPostSettings.ListHost.Set("127.0.0.1");
    WebPostSettings.ListPort.Set(List.Port());
    WebPostSettings.WaitSeconds.Set(1);
  }

  void TearDown() override {
    StopVirtualServer(0);
    Server.reset();
    VirtualServerList.reset();
    ResetBasicSettings();
    ServerCoreStorageTest::TearDown();
  }

  std::vector<uint8_t> NextRecord(uint16_t& FromPort) { return List.Receive(3000ms, FromPort); }

  TListSocket List;
  TServerObjectRef Server;
};

TEST_F(WebPostThreadTest, RecordLeavesFromTheVoicePortAndTheFormReachesBothURLs) {
  TPostListener Listener;
  WebPostSettings.PostURL.Set(" " + Listener.URL("/post") + " ");
  {
    const std::lock_guard<std::recursive_mutex> Guard(Server->Rec.MailboxLock);
    Server->Rec.WebPostURL = Listener.URL("/post");
    Server->Rec.Name = "Announced";
    Server->Rec.Platform = "Linux";
  }
  TWebPost WebPost;
  uint16_t FromPort = 0;
  const std::vector<uint8_t> Record = NextRecord(FromPort);
  ASSERT_EQ(Record.size(), 403u);
  EXPECT_EQ(FromPort, Server->Rec.Port);
  EXPECT_EQ(std::string(Record.begin() + 317, Record.begin() + 317 + Record[316]), "Announced");
  EXPECT_EQ(Record[377] | Record[378] << 8, Server->Rec.Port);
  EXPECT_EQ(Record[385], 1);  // the default channel

  const auto Deadline = Clock::now() + 3s;
  while (Listener.Bodies().size() < 2 && Clock::now() < Deadline) std::this_thread::sleep_for(20ms);
  const std::vector<std::string> Bodies = Listener.Bodies();
  ASSERT_GE(Bodies.size(), 2u);
  const std::vector<std::string> Expected = {
      "server_adminemail",    "server_isplinkurl",    "server_ispname",         "server_ispcountry",
      "server_platform",      "server_version_major", "server_version_minor",   "server_version_release",
      "server_version_build", "server_port",          "server_name",            "server_uptime",
      "server_password",      "server_type1",         "server_type2",           "clients_current",
      "clients_maximum",      "channels_current",     "server_queryport",       "public"};
  EXPECT_EQ(FieldNames(Bodies[0]), Expected);
  EXPECT_NE(Bodies[0].find("server_name=Announced&"), std::string::npos);
  EXPECT_NE(Bodies[0].find("server_ispcountry=Unknown&"), std::string::npos);
  EXPECT_EQ(Listener.ContentTypes()[0], "application/x-www-form-urlencoded");
}

TEST_F(WebPostThreadTest, DisabledPostStillSendsTheRecord) {
  TPostListener Listener;
  WebPostSettings.PostURL.Set(Listener.URL("/post"));
  WebPostSettings.Enabled.Set(false);
  TWebPost WebPost;
  uint16_t FromPort = 0;
  EXPECT_EQ(NextRecord(FromPort).size(), 403u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Listener.Bodies().empty());
}

TEST_F(WebPostThreadTest, EmptyListHostSendsNoRecord) {
  WebPostSettings.ListHost.Set("");
  TWebPost WebPost;
  uint16_t FromPort = 0;
  EXPECT_TRUE(List.Receive(1800ms, FromPort).empty());
}

TEST_F(WebPostThreadTest, RedirectsAreCapped) {
  TPostListener Listener;
  WebPostSettings.PostURL.Set(Listener.URL("/loop"));
  TWebPost WebPost;
  uint16_t FromPort = 0;
  ASSERT_EQ(NextRecord(FromPort).size(), 403u);
  const auto Deadline = Clock::now() + 3s;
  while (Listener.LoopHits() < 4 && Clock::now() < Deadline) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Listener.LoopHits(), 4);  // the post and three redirects
}

TEST_F(WebPostThreadTest, OnlyHttpAndHttpsArePosted) {
  // A listening socket sees any connection attempt as a pending connection.
  const TLoopbackSocket Target(true);
  WebPostSettings.PostURL.Set("gopher://127.0.0.1:" + std::to_string(Target.Port()) + "/");
  TWebPost WebPost;
  uint16_t FromPort = 0;
  ASSERT_EQ(NextRecord(FromPort).size(), 403u);
  pollfd Poll{Target.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&Poll, 1, 300), 0);
}

TEST_F(WebPostThreadTest, ThreadEndsPromptlyDuringItsWait) {
  WebPostSettings.WaitSeconds.Set(150);
  auto WebPost = std::make_unique<TWebPost>();
  std::this_thread::sleep_for(50ms);
  const auto Start = Clock::now();
  WebPost.reset();
  EXPECT_LT(Clock::now() - Start, 250ms);
}

}  // namespace
