#pragma once
// The listening addresses of the server sockets (voice servers, query server, web server, port
// test), configured by "BoundToIp" or "BoundToIp1", "BoundToIp2", ... of "Main Config".
#include <cstdint>
#include <string>
#include <vector>

#include "serversettings_u.h"

struct TBinding {
  std::string IP;  // numeric address text
  uint16_t Port = 0;
  bool operator==(const TBinding&) const = default;
};
// Empty: listen on all addresses.
using TBindings = std::vector<TBinding>;

// The first bind address ApplyBoundToIp found; empty when none.
extern TTextSetting BoundIp;

// Replaces Bindings by the configured addresses on Port (leaves them as they are when none is
// configured) and rewrites the bind keys of server.ini: an old "BoundToIp" becomes "BoundToIp1".
// An unreadable server.ini is logged and changes nothing; one that cannot be written back throws
// std::runtime_error after Bindings were set.
void ApplyBoundToIp(uint16_t Port, TBindings& Bindings);
