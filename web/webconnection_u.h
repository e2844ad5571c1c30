#pragma once
// One HTTP connection of the web administration, served by cpp-httplib's request parser and
// router under limits of our own: at most MaxPerAddress connections of one peer address at a
// time, and a whole request (headers and body) must arrive within RequestSeconds of its first
// byte, so that neither many nor slow connections of one address keep out another's request.
// Small answers go out at once (TCP_NODELAY), not after the peer's delayed acknowledgement.
#include <httplib.h>

#include <string>

#include "connectionsperaddress_u.h"
#include "webserverlimits_u.h"

class TGuardedHTTPServer : public httplib::Server {
public:
  explicit TGuardedHTTPServer(const TWebServerLimits& Limits) : FLimits(Limits), FOpen(Limits.MaxPerAddress) {}

  // bind_to_port with room in the listening queue for as many connections as are served at once:
  // the library's short queue drops the connections of a burst beyond it, and their peers try
  // again only a second later.
  bool BindToPort(const std::string& Host, int Port);

private:
  // Runs on a pool thread for every accepted connection: admits it, then serves its requests one
  // after the other with cpp-httplib's request processing.
  bool process_and_close_socket(socket_t Sock) override;

  const TWebServerLimits FLimits;
  TConnectionsPerAddress FOpen;
};
