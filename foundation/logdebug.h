#pragma once
// The process-wide log: one line per call, appended and flushed, in the form
//   dd-mm-yy hh:nn:ss,TYPE,Depth,Category,<TAB>Text
// behind a filter of message types and depths read from section "debug" of server.ini.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

enum TLogMessageType : uint8_t { lmtDebug, lmtWarning, lmtError, lmtAll };
enum TLogDepth : uint8_t { lmdImportant, lmdAll, lmdUsefull, lmdProcedureInfo, lmdCommands, lmdInfo };

// Bit n stands for the enumeration value n.
using TLogMessageTypes = uint8_t;
using TLogDepths = uint8_t;

using TLogArg = std::variant<long long, std::string>;
using TLogArgs = std::vector<TLogArg>;

const char* LogMessageTypeName(TLogMessageType Type);  // "DEBUG", "WARNING", "ERROR", "ALL"
const char* LogDepthName(TLogDepth Depth);             // "Important", "All", "Usefull", ...

class TLogObject {
public:
  explicit TLogObject(const std::string& FileName) : FFileName(FileName) {}
  virtual ~TLogObject() = default;
  TLogObject(const TLogObject&) = delete;
  TLogObject& operator=(const TLogObject&) = delete;

  // Builds the filter from section "debug" (whatever Section says) and writes the defaults
  // "LMTALL"/"LMDALL" back to the file when MessageTypes is missing or empty. Throws when the
  // file cannot be read or written.
  void LoadLogFilter(const std::string& IniFileName, const std::string& Section);
  bool ShouldLog(TLogMessageType Type, TLogDepth Depth) const;

  void Log(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text);
  // Formats only when the filter admits the line.
  void LogFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text,
              const TLogArgs& Args);

  virtual void LogStart() = 0;
  virtual void LogEnd() {}
  // Memory reports are not built: a fixed line says so, whatever the filter admits.
  virtual void LogMemory(TLogMessageType Type, TLogDepth Depth, const std::string& Category) = 0;
  // Marks of a routine's start and end: " Entered " or " Left " and the routine's name, or the
  // formatted text; both behind the filter.
  virtual void LogEnter(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                        const std::string& Name) = 0;
  virtual void LogEnterFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                           const std::string& Text, const TLogArgs& Args) = 0;
  virtual void LogLeave(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                        const std::string& Name) = 0;
  virtual void LogLeaveFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                           const std::string& Text, const TLogArgs& Args) = 0;

  const std::string& FileName() const { return FFileName; }
  TLogMessageTypes MessageTypes() const { return FTypes; }
  TLogDepths MessageDepths() const { return FDepths; }

protected:
  virtual void WriteLine(const std::string& Text, const std::string& Category, TLogMessageType Type,
                         TLogDepth Depth) = 0;

private:
  TLogMessageTypes FTypes = 0;
  TLogDepths FDepths = 0;
  std::string FFileName;
};

class TLogFile : public TLogObject {
public:
  explicit TLogFile(const std::string& FileName) : TLogObject(FileName) {}
  ~TLogFile() override;  // end banner, when the start banner was written

  void LogStart() override;
  void LogEnd() override;  // end banner, then the file is closed
  void LogMemory(TLogMessageType Type, TLogDepth Depth, const std::string& Category) override;
  void LogEnter(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Name) override;
  void LogEnterFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text,
                   const TLogArgs& Args) override;
  void LogLeave(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Name) override;
  void LogLeaveFmt(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text,
                   const TLogArgs& Args) override;

  // Lines lost to failed writes or flushes since the log was made.
  uint64_t DroppedLines() const { return FDroppedLines.load(std::memory_order_relaxed); }

protected:
  // Never throws: a file that cannot be opened, or a failed write (a full file system), drops the
  // line and counts it; the file is opened again for the next line. Only the start banner reports
  // a failed write (std::ios_base::failure), as a failed start of the log.
  void WriteLine(const std::string& Text, const std::string& Category, TLogMessageType Type,
                 TLogDepth Depth) override;

private:
  bool OpenFile();  // caller holds FLock
  void CloseFile();  // caller holds FLock
  bool WriteBanner(const std::string& Middle);
  // Caller holds FLock and the file is open; false when the write failed, the file is then closed
  // and the line counted as dropped. A line written only in part is taken back, so that the next
  // one still starts a line of its own with its time stamp (the query reads the file by lines).
  bool WriteRaw(const std::string& Text);

  // One lock around open, build and write, so lines of concurrent writers stay whole.
  std::mutex FLock;
  int FFile = -1;  // appending; each line goes out in one write, so nothing waits in a buffer
  bool FStarted = false;
  std::atomic<uint64_t> FDroppedLines{0};
};

extern TLogFile* GlobalLog;  // nullptr until InitLog; check before use

// Creates GlobalLog, loads its filter and writes the start banner. On an exception GlobalLog
// stays nullptr and the exception passes to the caller.
void InitLog(const std::string& IniFileName, const std::string& Section, const std::string& LogFileName);
// Writes the end banner, closes the file, GlobalLog = nullptr.
void FreeLog();

// Replaces "%1", "%2", ... by the text of the arguments (numbers in decimal) in one
// left-to-right pass: inserted text is never searched again, so an argument holding "%2" stays
// as it is. When a number has several candidates ("%12" with 12 arguments or more) the longest
// placeholder number that names an argument wins; a "%" with no argument behind it stays.
std::string FormatPercentArgs(const std::string& Text, const TLogArgs& Args);

// Demangled dynamic class name of an exception, for the convention
// Context + " Exception: " + ExceptionClassName(E) + "." + E.what().
std::string ExceptionClassName(const std::exception& E);
// Writes that line as (lmtError, lmdAll) when GlobalLog is set.
void LogException(const std::string& Category, const std::string& Context, const std::exception& E);
