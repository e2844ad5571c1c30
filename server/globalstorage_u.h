#pragma once
// The one storage object of the process, shared by every thread. It is opened by the start-up in
// the daemon (never before the fork: a child must not inherit a database connection) and freed by
// the shut-down after every thread that uses it has ended.
#include <memory>

#include "inifile.h"
#include "server_storage_u.h"

extern std::unique_ptr<TCustomStorage> GlobalStorage;
// True when the storage is the MySQL back end; the schema upgrades are for SQLite only.
extern bool MySQLStorage;

// Opens the storage that server.ini chooses, creates missing tables and upgrades an older SQLite
// database. False (logged) when any of this fails; GlobalStorage is then what was made so far.
bool OpenGlobalStorage(TIniFile& Ini);
void FreeGlobalStorage();
