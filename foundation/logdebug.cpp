#include "logdebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <ios>
#include <memory>
#include <typeinfo>

#include "datetime_u.h"
#include "inifile.h"

TLogFile* GlobalLog = nullptr;

namespace {

const std::string BannerRule(63, '-');

std::string UpperCase(std::string S) {
  // The cast to unsigned char matters: toupper is undefined for negative char values other than
  // EOF.
  for (char& C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

std::string ArgText(const TLogArg& Arg) {
  if (const auto* Number = std::get_if<long long>(&Arg)) return std::to_string(*Number);
  return std::get<std::string>(Arg);
}

}  // namespace

const char* LogMessageTypeName(TLogMessageType Type) {
  static const char* const Names[] = {"DEBUG", "WARNING", "ERROR", "ALL"};
  return Type <= lmtAll ? Names[Type] : "";
}

const char* LogDepthName(TLogDepth Depth) {
  static const char* const Names[] = {"Important", "All", "Usefull", "ProcedureInfo", "Commands", "Info"};
  return Depth <= lmdInfo ? Names[Depth] : "";
}

void TLogObject::LoadLogFilter(const std::string& IniFileName, const std::string& /*Section*/) {
  static const char* const Section = "debug";
  TIniFile Ini(IniFileName);
  std::string Types = Ini.ReadString(Section, "MessageTypes", "");
  // An empty MessageTypes resets both entries, so a MessageDepths that was already set is replaced
  // too.
  if (Types.empty()) {
    Types = "LMTALL";
    Ini.WriteString(Section, "MessageTypes", Types);
    Ini.WriteString(Section, "MessageDepths", "LMDALL");
  }
  // Read after the defaults are written, so a fresh file yields LMDALL here. When only
  // MessageDepths is missing, FDepths ends up 0 and ShouldLog rejects every line.
  const std::string Depths = UpperCase(Ini.ReadString(Section, "MessageDepths", ""));
  Types = UpperCase(Types);

  // Plain substring tests: no separator is needed or recognised.
  static const std::pair<const char*, TLogMessageType> TypeTokens[] = {
      {"LMTALL", lmtAll}, {"LMTDEBUG", lmtDebug}, {"LMTWARNING", lmtWarning}, {"LMTERROR", lmtError}};
  static const std::pair<const char*, TLogDepth> DepthTokens[] = {
      {"LMDALL", lmdAll},           {"LMDIMPORTANT", lmdImportant},         {"LMDUSEFULL", lmdUsefull},
      {"LMDPROCEDUREINFO", lmdProcedureInfo}, {"LMDCOMMANDS", lmdCommands}, {"LMDINFO", lmdInfo}};
  // Each token found sets the bit of its value: "LMTDEBUG,LMTERROR" gives 1 + 4 = 5, and "LMTALL"
  // gives 8.
  FTypes = 0;
  for (const auto& [Token, Type] : TypeTokens)
    if (Types.find(Token) != std::string::npos) FTypes |= static_cast<TLogMessageTypes>(1u << Type);
  FDepths = 0;
  for (const auto& [Token, Depth] : DepthTokens)
    if (Depths.find(Token) != std::string::npos) FDepths |= static_cast<TLogDepths>(1u << Depth);

  Ini.UpdateFile();
}

bool TLogObject::ShouldLog(TLogMessageType Type, TLogDepth Depth) const {
  // The "all" bit admits everything, whatever the other bits are. It is no fallback the other way
  // round: a message logged with depth lmdAll passes only when LMDALL itself is configured.
  const bool TypeOk = (FTypes & (1u << Type)) || (FTypes & (1u << lmtAll));
  const bool DepthOk = (FDepths & (1u << lmdAll)) || (FDepths & (1u << Depth));
  return TypeOk && DepthOk;
}

void TLogObject::Log(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text) {
  if (ShouldLog(Type, Depth)) WriteLine(Text, Category, Type, Depth);
}

void TLogObject::LogFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                        const std::string& Text, const TLogArgs& Args) {
  if (ShouldLog(Type, Depth)) WriteLine(FormatPercentArgs(Text, Args), Category, Type, Depth);
}

TLogFile::~TLogFile() {
  if (FStarted) LogEnd();
  CloseFile();
}

bool TLogFile::OpenFile() {
  FFile = ::open(FileName().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return FFile >= 0;
}

void TLogFile::CloseFile() {
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
}

bool TLogFile::WriteRaw(const std::string& Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t Written = ::write(FFile, Text.data() + Done, Text.size() - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) break;
    Done += static_cast<size_t>(Written);
  }
  if (Done == Text.size()) return true;
  // The fragment is taken back: it is the file's last Done bytes, as every line is written under
  // FLock, and shrinking needs no room. Where that cannot be done (not a plain file), a line break
  // at least keeps it off the next line.
  struct stat After {};
  if (Done > 0 && !(::fstat(FFile, &After) == 0 && S_ISREG(After.st_mode) &&
                    ::ftruncate(FFile, After.st_size - static_cast<off_t>(Done)) == 0)) {
    [[maybe_unused]] const ssize_t Ended = ::write(FFile, "\n", 1);
  }
  // Closing lets the next line open the file again, so logging resumes once there is room.
  CloseFile();
  FDroppedLines.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TLogFile::WriteLine(const std::string& Text, const std::string& Category, TLogMessageType Type,
                         TLogDepth Depth) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FFile < 0 && !OpenFile()) return;
  std::string Line = FormatDateTime("dd-mm-yy hh:nn:ss", Now());
  Line += ',';
  Line += LogMessageTypeName(Type);
  Line += ',';
  Line += LogDepthName(Depth);
  Line += ',';
  Line += Category;
  Line += ",\t";
  Line += Text;
  Line += '\n';
  WriteRaw(Line);
}

bool TLogFile::WriteBanner(const std::string& Middle) {
  // Rule, text and rule go out in one WriteRaw call, so a failure counts as one dropped line. The
  // caller holds FLock.
  return WriteRaw(BannerRule + "\n" + Middle + "\n" + BannerRule + "\n");
}

void TLogFile::LogStart() {
  std::lock_guard<std::mutex> Guard(FLock);
  FStarted = true;
  if (FFile < 0 && !OpenFile()) return;
  if (!WriteBanner("-------------- log started at " + FormatDateTime("dd-mm-yy hh:nn", Now()) + " -------------"))
    throw std::ios_base::failure("I/O error writing log file " + FileName());
}

void TLogFile::LogEnd() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FFile < 0 && !OpenFile()) return;
  if (!WriteBanner("--------------- log ended at " + FormatDateTime("dd-mm-yy hh:nn", Now()) + " --------------"))
    return;
  CloseFile();
}

void TLogFile::LogMemory(TLogMessageType Type, TLogDepth Depth, const std::string& Category) {
  WriteLine(" !!! LogMemory not supported yet !!!", Category, Type, Depth);
}

void TLogFile::LogEnter(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Name) {
  if (ShouldLog(Type, Depth)) WriteLine(" Entered " + Name, Category, Type, Depth);
}

void TLogFile::LogEnterFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text,
                           const TLogArgs& Args) {
  if (ShouldLog(Type, Depth)) WriteLine(" Entered " + FormatPercentArgs(Text, Args), Category, Type, Depth);
}

void TLogFile::LogLeave(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Name) {
  if (ShouldLog(Type, Depth)) WriteLine(" Left " + Name, Category, Type, Depth);
}

void TLogFile::LogLeaveFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text,
                           const TLogArgs& Args) {
  if (ShouldLog(Type, Depth)) WriteLine(" Left " + FormatPercentArgs(Text, Args), Category, Type, Depth);
}

void InitLog(const std::string& IniFileName, const std::string& Section, const std::string& LogFileName) {
  // The unique_ptr owns the log until its filter is loaded; if that throws, the log is freed and
  // GlobalLog is untouched.
  auto Log = std::make_unique<TLogFile>(LogFileName);
  Log->LoadLogFilter(IniFileName, Section);
  GlobalLog = Log.release();
  try {
    GlobalLog->LogStart();
  } catch (...) {
    // FStarted is already true here, so the destructor tries an end banner; LogEnd ignores a
    // failed write.
    FreeLog();
    throw;
  }
}

void FreeLog() {
  TLogFile* Log = GlobalLog;
  GlobalLog = nullptr;
  delete Log;
}

std::string FormatPercentArgs(const std::string& Text, const TLogArgs& Args) {
  if (Args.empty()) return Text;
  const size_t Count = Args.size();
  std::string Result;
  Result.reserve(Text.size());
  size_t I = 0;
  while (I < Text.size()) {
    // A "%" at the end of the text or before "0" is copied as it stands, since placeholders begin
    // with 1 to 9.
    if (Text[I] != '%' || I + 1 >= Text.size() || Text[I + 1] < '1' || Text[I + 1] > '9') {
      Result += Text[I++];
      continue;
    }
    // Longest run of digits after "%" whose number names an argument.
    size_t BestLen = 0;
    size_t BestIndex = 0;
    size_t Number = 0;
    // With 3 arguments, "%12" accepts 1, stops at 12 > 3, and so inserts the first argument
    // followed by "2". With 12 arguments it inserts the twelfth. The limit of 18 digits keeps
    // Number from overflowing.
    for (size_t Len = 1; I + Len < Text.size() && Len <= 18; ++Len) {
      const char C = Text[I + Len];
      if (C < '0' || C > '9') break;
      Number = Number * 10 + static_cast<size_t>(C - '0');
      if (Number > Count) break;
      BestLen = Len;
      BestIndex = Number;
    }
    if (BestLen == 0) {
      Result += Text[I++];
      continue;
    }
    Result += ArgText(Args[BestIndex - 1]);
    I += 1 + BestLen;
  }
  return Result;
}

std::string ExceptionClassName(const std::exception& E) {
  const char* Mangled = typeid(E).name();
  int Status = 0;
  // __cxa_demangle returns a malloc buffer, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> Demangled(abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status),
                                                   &std::free);
  return Status == 0 && Demangled ? std::string(Demangled.get()) : std::string(Mangled);
}

void LogException(const std::string& Category, const std::string& Context, const std::exception& E) {
  if (GlobalLog)
    GlobalLog->Log(lmtError, lmdAll, Category, Context + " Exception: " + ExceptionClassName(E) + "." + E.what());
}
