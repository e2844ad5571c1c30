#pragma once
// The server tests' name for the shared temporary test directory.
#include "temp_dir.h"

using TTestDir = TTempDir;
