/*
 * Turns the program's arguments into path settings and supplies the version and help texts.
 * SetProgramArguments has to come first, because ParseCommandLine reads only the stored copy.
 * ParseCommandLine writes option values straight into the global path strings, and
 * FillDefaultPaths then touches just those that are still empty. An option with nothing after its
 * "=", such as "-log=", therefore ends up with the default as well.
 */
#include "serverpaths_u.h"

#include <cctype>

#include "serverfunctions_u.h"
#include "version_u.h"

std::string DatabaseFileName;
std::string IniFileName;
std::string HttpDocsDir;
std::string TcpQueryDocsDir;
std::string LogFileName;
std::string SQLDir;
std::string BadNamesFileName;
std::string PidFileName;

namespace {

std::vector<std::string> Arguments;

struct TPathOption {
  const char* Name;  // upper case, as compared
  std::string* Setting;
  // When true, the value goes through TrimText before it is stored; otherwise it is kept exactly
  // as typed.
  bool Trimmed;
};

// Tried in this order; the first one the argument begins with wins.
const TPathOption PathOptions[] = {
    {"-INI=", &IniFileName, false},          {"-DB=", &DatabaseFileName, false},
    {"-LOG=", &LogFileName, false},          {"-PID=", &PidFileName, false},
    {"-SQL=", &SQLDir, false},               {"-BADNAMES=", &BadNamesFileName, false},
    {"-HTTPDOCS=", &HttpDocsDir, true},      {"-TCPQUERYDOCS=", &TcpQueryDocsDir, true},
};

const char* const VersionSwitches[] = {"-VER", "--VER"};
// These are matched as prefixes, so "-H" alone already covers "-help" and any other argument that
// begins with it.
const char* const HelpSwitches[] = {"-?", "--?", "-H", "--H", "-HELP", "--HELP", "/HELP", "/?", "/H"};

std::string UpperCase(std::string S) {
  for (char& C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

bool StartsWith(const std::string& S, const char* Prefix) { return S.rfind(Prefix, 0) == 0; }

template <size_t N>
bool StartsWithAny(const std::string& S, const char* const (&Prefixes)[N]) {
  for (const char* Prefix : Prefixes)
    if (StartsWith(S, Prefix)) return true;
  return false;
}

void FillDefault(std::string& Setting, const std::string& Default) {
  if (Setting.empty()) Setting = Default;
}

}  // namespace

void SetProgramArguments(int Count, const char* const* Args) {
  Arguments.assign(Args, Args + Count);
}

const std::vector<std::string>& ProgramArguments() { return Arguments; }

TCommandLineSwitch ParseCommandLine() {
  for (size_t I = 1; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    // Changed byte by byte, so it has the same length as Argument and an offset found in one fits
    // the other. For "-db=/Srv/A.dbs" the name "-DB=" matches here, and cutting 4 characters from
    // Argument gives "/Srv/A.dbs". A repeated option overwrites the earlier value.
    const std::string Upper = UpperCase(Argument);
    bool IsPathOption = false;
    for (const auto& Option : PathOptions) {
      if (!StartsWith(Upper, Option.Name)) continue;
      const std::string Value = Argument.substr(std::char_traits<char>::length(Option.Name));
      *Option.Setting = Option.Trimmed ? TrimText(Value) : Value;
      IsPathOption = true;
      break;
    }
    // Path options must be ruled out before the switches: "-httpdocs=x" also begins with "-H" and
    // would otherwise end the parse as a help request.
    if (IsPathOption) continue;
    if (StartsWithAny(Upper, VersionSwitches)) return TCommandLineSwitch::Version;
    if (StartsWithAny(Upper, HelpSwitches)) return TCommandLineSwitch::Help;
  }
  return TCommandLineSwitch::None;
}

void FillDefaultPaths() {
  const std::string AppDir = GetAppDir() + "/";
  FillDefault(DatabaseFileName, AppDir + "server.dbs");
  FillDefault(IniFileName, AppDir + "server.ini");
  FillDefault(HttpDocsDir, AppDir + "httpdocs");
  FillDefault(TcpQueryDocsDir, AppDir + "tcpquerydocs");
  FillDefault(LogFileName, AppDir + "server.log");
  FillDefault(SQLDir, AppDir + "sqlite_sql/");
  FillDefault(BadNamesFileName, AppDir + "bad_names.txt");
  FillDefault(PidFileName, AppDir + "server.pid");
}

std::string VersionText() { return std::string(VersionNumber) + " " + VersionSuffix; }

std::string VersionLine() { return "Version Voxmantle v" + VersionText(); }

std::vector<std::string> HelpLines() {
  return {VersionLine(),      "Command parameters:",        " -db=<path>",       " -ini=<path>",
          " -sql=<path>",     " -log=<path>",               " -pid=<path>",      " -badnames=<filename>",
          " -httpdocs=<path>", " -tcpquerydocs=<path>",      ""};
}
