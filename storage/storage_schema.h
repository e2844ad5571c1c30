#pragma once
// Making sure the six tables exist, and bringing an older SQLite database up to date. These run
// at start, before any other thread exists, and do not take the storage lock.

#include "server_storage_u.h"

#include <string>

// Runs FileName (from SQLDir) when Table is missing. False when the script did not run (missing or
// empty); a failing statement raises.
bool CreateTable(TCustomStorage& Storage, const std::string& Table, const std::string& FileName,
                 const std::string& SQLDir);
// Every missing table, in a fixed order, stopping at the first that could not be created.
bool CreateTables(TCustomStorage& Storage, const std::string& SQLDir);
// The upgrade scripts whose marker column is missing; False when any of them failed.
bool UpgradeDatabase(TCustomStorage& Storage, const std::string& SQLDir);
