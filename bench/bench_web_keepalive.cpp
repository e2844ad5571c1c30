// Requests over one kept-alive connection to the web administration: the first request's time
// beside the median of the 100 after it, for a page and an image, with the answers sent at once
// (TCP_NODELAY, as served) and, for comparison, held back by the small-write delay.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_socket.h"
#include "server_storage_sqlite_u.h"
#include "serverpaths_u.h"
#include "temp_dir.h"
#include "webinterface_u.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int KeptAliveRequests = 100;

double Milliseconds(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

struct TFigures {
  double First = 0;
  double Median = 0;
  bool Ok = true;
};

TFigures Measure(uint16_t Port, const std::string& Document) {
  httplib::Client Client("127.0.0.1", Port);
  Client.set_keep_alive(true);
  Client.set_read_timeout(5);
  TFigures Figures;
  std::vector<double> Times;
  for (int I = 0; I <= KeptAliveRequests; ++I) {
    const Clock::time_point Start = Clock::now();
    const httplib::Result Answer = Client.Get(Document.c_str());
    const double Took = Milliseconds(Clock::now() - Start);
    Figures.Ok = Figures.Ok && Answer && Answer->status == 200;
    if (I == 0) Figures.First = Took;
    else Times.push_back(Took);
  }
  std::nth_element(Times.begin(), Times.begin() + Times.size() / 2, Times.end());
  Figures.Median = Times[Times.size() / 2];
  return Figures;
}

}  // namespace

int main() {
  TTempDir Dir;
  SQLDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";
  IniFileName = (Dir.Path() / "server.ini").string();
  std::ofstream(IniFileName) << "[Main Config]\nBoundToIp=127.0.0.1\n";
  TSQLiteStorage Storage((Dir.Path() / "server.dbs").string());
  const std::string Docs = std::string(VX_RUNTIME_DIR) + "/httpdocs";

  const struct {
    const char* Name;
    bool NoDelay;
  } Servers[] = {{"held back (no TCP_NODELAY)", false}, {"sent at once (TCP_NODELAY)", true}};
  std::printf("%-28s %-22s %10s %12s\n", "answers", "document", "first ms", "median ms");
  bool Ok = true;
  for (const auto& Server : Servers) {
    TWebServerLimits Limits;
    Limits.NoDelay = Server.NoDelay;
    TWebInterface Web(Storage);
    const uint16_t Port = FreeLoopbackPort(SOCK_STREAM);
    if (!Web.Start(Port, Docs, Limits)) return 1;
    for (const char* Document : {"/login.html", "/gfx/server-run.png"}) {
      const TFigures Figures = Measure(Port, Document);
      Ok = Ok && Figures.Ok;
      std::printf("%-28s %-22s %10.2f %12.2f\n", Server.Name, Document, Figures.First, Figures.Median);
    }
    Web.Stop();
  }
  return Ok ? 0 : 1;
}
