#pragma once
// A browser stand-in for the web administration tests: HTTP over loopback to the daemon's web
// port, keeping the session cookie the server sets, following no redirects.
#include <httplib.h>

#include <stdexcept>
#include <string>

struct TWebAnswer {
  int Status = 0;
  std::string Body;
  std::string Location;
  std::string SetCookie;  // empty when the answer set none
  std::string ContentType;
  std::string ContentLength;
};

class TWebClient {
public:
  explicit TWebClient(uint16_t Port) : FClient("127.0.0.1", Port) {
    FClient.set_connection_timeout(5);
    FClient.set_read_timeout(10);
  }

  TWebAnswer Get(const std::string& Path) { return Answer(FClient.Get(Path.c_str(), Headers()), Path); }
  TWebAnswer Head(const std::string& Path) { return Answer(FClient.Head(Path.c_str(), Headers()), Path); }
  TWebAnswer Post(const std::string& Path, const std::string& Form) {
    return Answer(FClient.Post(Path.c_str(), Headers(), Form, "application/x-www-form-urlencoded"), Path);
  }

  // The session cookie's value, "VXSESSION=<id>".
  const std::string& Cookie() const { return FCookie; }
  void SetCookie(const std::string& Cookie) { FCookie = Cookie; }
  // A header sent with every later request (a browser's Origin or Referer); empty removes it.
  void SetHeader(const std::string& Name, const std::string& Value) {
    FExtra.erase(Name);
    if (!Value.empty()) FExtra.emplace(Name, Value);
  }

  TWebAnswer LoginSuperadmin(const std::string& User, const std::string& Password) {
    return Post("/login.vxcmd", "superadmin=1&serverport=0&username=" + User + "&password=" + Password);
  }
  TWebAnswer LoginServerAdmin(const std::string& User, const std::string& Password, uint16_t ServerPort) {
    return Post("/login.vxcmd", "serverport=" + std::to_string(ServerPort) + "&username=" + User + "&password=" + Password);
  }

private:
  httplib::Headers Headers() const {
    httplib::Headers List = FExtra;
    if (!FCookie.empty()) List.emplace("Cookie", FCookie);
    return List;
  }
  TWebAnswer Answer(const httplib::Result& Result, const std::string& Path) {
    if (!Result) throw std::runtime_error("no HTTP answer for " + Path);
    TWebAnswer A;
    A.Status = Result->status;
    A.Body = Result->body;
    A.Location = Result->get_header_value("Location");
    A.SetCookie = Result->get_header_value("Set-Cookie");
    A.ContentType = Result->get_header_value("Content-Type");
    A.ContentLength = Result->get_header_value("Content-Length");
    if (!A.SetCookie.empty()) FCookie = A.SetCookie.substr(0, A.SetCookie.find(';'));
    return A;
  }

  httplib::Client FClient;
  std::string FCookie;
  httplib::Headers FExtra;
};
