#pragma once
// The start-up's part in the virtual servers: the registry, every active stored server and, on a
// first start, the default server with its two accounts. The shut-down stops them with
// StopVirtualServer(0) and then frees the registry (serverobject_u.h).
#include <string>

// Makes the registry and starts every active server of GlobalStorage. When the database holds no
// server at all, creates the default server on UDP port 8767 and the accounts "admin" (server admin
// of it) and "superadmin"; their generated passwords go first to a file only the owner may read,
// beside the database (FirstStartPasswordsFile), never to the log. False, with a log line, when
// read_servers.sql cannot be read or the password file cannot be written (nothing is created then);
// an account that cannot be stored is logged, and the start goes on.
bool StartVirtualServers();

// Where a first start puts the generated passwords: the database file's directory.
std::string FirstStartPasswordsFile();
