#pragma once
// One request and its answer as the router, the page builders and the web commands see them. The
// HTTP layer (webhttp_u) fills a TWebRequest from the wire and writes a TWebResponse back, so all
// of the site's logic runs, and is tested, without a socket.
#include <map>
#include <memory>
#include <string>

#include "server_storage_u.h"

class TWebSession;

// Request parameters and session values: names compared without regard to ASCII letter case.
using TWebParams = std::map<std::string, std::string, TCaseInsensitiveLess>;

struct TWebRequest {
  std::string Method;    // "GET", "POST", "HEAD"
  std::string Document;  // the path, percent-decoded once, without the query
  TWebParams Params;     // query and form fields; the first of a repeated name counts
  std::string PeerIP;    // the connection's peer address as text
  std::string Host;      // the Host header: the only host a back URL may name
  std::string Referer;
  std::string Origin;  // the Origin header of a browser's cross-origin or form request
  // Always set by the HTTP layer: a request without a known session id gets a new session.
  std::shared_ptr<TWebSession> Session;

  // The parameter's value; the empty text when absent.
  std::string Param(const std::string& Name) const {
    const auto Found = Params.find(Name);
    return Found == Params.end() ? std::string() : Found->second;
  }
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::string Location;          // set with Status 302
  bool CloseConnection = false;  // answer with "Connection: close"

  void Redirect(const std::string& URL) {
    Status = 302;
    Location = URL;
    CloseConnection = true;
  }
};
