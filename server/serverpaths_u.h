#pragma once
// The command line and the file paths it sets. Each path is empty until it is given or filled
// with its default beside the program; they are set in the main thread before any other thread
// exists and only read afterwards.
#include <string>
#include <vector>

extern std::string DatabaseFileName;
extern std::string IniFileName;
extern std::string HttpDocsDir;
extern std::string TcpQueryDocsDir;
extern std::string LogFileName;
extern std::string SQLDir;  // ends with "/" when defaulted; a given value is kept as given
extern std::string BadNamesFileName;
extern std::string PidFileName;

// Keeps the arguments of main (argument 0 included) for ParseCommandLine and GetAppDir.
void SetProgramArguments(int Count, const char* const* Arguments);
const std::vector<std::string>& ProgramArguments();

enum class TCommandLineSwitch { None, Version, Help };

// Sets the path settings from arguments 1 to n; option names match in any letter case, values
// keep theirs. Stops at the first version or help switch and returns it; the caller prints and
// ends the process.
TCommandLineSwitch ParseCommandLine();

// Every path that is still empty gets its default in the program's directory.
void FillDefaultPaths();

// "2.0.24.1", a blank and the version suffix.
std::string VersionText();
// "Version Voxmantle v" followed by VersionText().
std::string VersionLine();
// The lines the help switch prints, the version line first and an empty line last.
std::vector<std::string> HelpLines();
