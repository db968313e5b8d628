// The day's log file: any thread hands it a message, the calling thread turns it into lines at
// once, and a writer thread appends them to the file, so a caller never waits for the disk.
//
// Line layout, each line ended by CR LF:
//   yyyy-mm-dd hh:nn:ss.zzz [+hh:nn:ss.ffff] [LVL]-[sender]: <indent>message
// where the elapsed field is the time since the thread's previous log call (hours may take more
// than two digits, ffff are ten-thousandths of a second), LVL is "TRC", "WRN", "ERR" or "STK" and
// sender is the caller's name or, when empty, the calling thread's id. Further lines of a message
// are written behind as many blanks as the first line's prefix (indent included) has characters.
// A line "....." goes before a thread's line when more than 5 seconds passed since its previous
// call. A message longer than kLogLineBytes keeps its start and says its size (ClipText). One
// call writes at most TLogFile::kCallBytes, and at most TLogFile::kCallBaseBytes more than
// TLogFile::kCallBytesPerMessageByte times the message's own size, prefixes and line ends counted:
// the lines past it give way to one continuation line "... (<n> more lines)".
//
// The lines waiting for the writer take at most TLogFile::kBufferBytes: a call whose lines do
// not fit is dropped and counted. A batch the file does not take after a few attempts (a full
// disk) is lost, its lines counted. The counts are kept until a write succeeds, and the pass's
// lines then end with one line that says them, each part only with a count:
//   yyyy-mm-dd hh:nn:ss.zzz [WRN]-[TLogFile]: <n> log message(s) dropped: the writer fell behind;
//   <m> log line(s) lost: the file could not be written.
//
// Size limit: with FileSizeLimit (MiB) and IterationsToCheckFileSize both set, the writer checks
// the file before a batch once that many log calls were made, or once the batch would bring the
// bytes written since the last check past TLogFile::kSizeCheckBytes; a larger file is moved to
// "<name>_old<ext>" (replacing an earlier one) and the following lines start a new file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/date_time.hpp"
#include "common/log_interface.hpp"
#include "common/sync_objects.hpp"

namespace kestrune {

/// A monotonic counter and its counts per second: the source of the log's elapsed times.
struct TPerfCounter {
  std::function<int64_t()> Read;
  int64_t Frequency = 0;
};

/// The system's monotonic clock in nanoseconds since boot.
TPerfCounter SteadyPerfCounter();

/// Elapsed text of a counter difference: "hh:nn:ss.ffff", rounded to the ten-thousandth.
std::string perfCounterToStr(int64_t counts, int64_t frequency);

/// Per-thread state of a log file: indentation, open levels and the previous call's counter.
struct TThreadLogInfo {
  /// Counter values at which the open levels began, innermost last.
  std::vector<int64_t> FCounters;
  int FCurrentIndent = 0;
  /// 0 before the thread's first call, so its first line shows the whole counter.
  int64_t FLastLogPerfCounter = 0;
  /// Text set by SetContext; lines do not show it.
  std::string FLastContextStr;
};

/// "<name>_old<ext>": where the size check moves a file that grew over the limit.
std::string OldLogFileName(const std::string& fileName);

/// How the file's lines are written. Only plain text is built: the encrypted form has no key
/// or format known to this system.
enum class TLogEncodingType { letPlainText };

/// The log file as other code is handed it, without knowing its class: its settings, every log
/// operation and its other interfaces.
class ILogFile {
 public:
  virtual ~ILogFile() = default;
  /// Size limit of the file in MiB; 0: none.
  virtual void SetFileSizeLimit(int mebibytes) = 0;
  /// Log calls between two size checks; 0: never.
  virtual void SetIterationsToCheckFileSize(int iterations) = 0;
  /// The calling thread's indentation.
  virtual int CurrentIndent() = 0;
  /// True when the size limit and the iterations are both set.
  virtual bool CheckFileSize() const = 0;
  /// The file being written.
  virtual std::string FileName() const = 0;
  /// Size limit of the file in MiB; 0: none.
  virtual int FileSizeLimit() const = 0;
  /// Log calls between two size checks; 0: never.
  virtual int IterationsToCheckFileSize() const = 0;
  /// The re-entrant lock every operation on the file itself takes (writer passes, direct writes,
  /// clean-up, trimming); holding it keeps the file still between the writer's passes.
  virtual TQFCriticalSection& LogFileCs() = 0;
  /// Seconds the destruction waits for the writer.
  virtual int WaitSecondsOnTerminate() const = 0;
  /// Switches the file: lines buffered until now still go to the previous one.
  virtual void SetFileName(std::string fileName) = 0;
  /// Seconds the destruction waits for the writer.
  virtual void SetWaitSecondsOnTerminate(int seconds) = 0;
  /// The one routine behind every log operation: closes a level first when indentInc < 0,
  /// writes the lines when doWrite, opens a level after when indentInc > 0. Never raises.
  virtual void Log(std::string_view senderName, std::string_view level, std::string msg,
                   int indentInc, bool doWrite) noexcept = 0;
  /// Writes the line, then opens a level.
  virtual void LogIndent(std::string_view senderName, std::string_view level,
                         const std::string& msg) = 0;
  /// Closes a level, then writes the line with the level's duration appended.
  virtual void LogUnindent(std::string_view senderName, std::string_view level,
                           const std::string& msg) = 0;
  /// The calling thread's text set by SetContext, empty before.
  virtual std::string GetContext() = 0;
  /// Stores a text in the calling thread's state; lines do not show it.
  virtual void SetContext(const std::string& contextStr) = 0;
  /// Keeps only the file's last numberOfLines lines.
  virtual void LimitSize(std::size_t numberOfLines) = 0;
  /// Deletes the entries of the file's folder that match filePattern and are older than pivotDate.
  virtual void DeleteLogFilesOlderThanDate(TDateTime pivotDate, const std::string& filePattern) = 0;
  /// Elapsed text of a difference of the log's counter.
  virtual std::string perfCounterToStr(int64_t aPerfCounter) const = 0;
  /// The log as each interface it implements: the object itself.
  virtual ILogInterface& AsILogInterface() = 0;
  /// The log as a levelled logger: the object itself.
  virtual ILogger& AsILogger() = 0;
  /// The log as handed to code that writes from several threads: the object itself.
  virtual IThreadedLogInterface& AsIThreadedLogInterface() = 0;
};

/// "logs/" beside the executable, where the agent's log files go.
std::string AgentLogFolder();

/// The file a log created with these arguments writes: with aFileName, aFileName with "_" and
/// fileNameSuffix put before its extension (when the suffix is given); without, the agent's log
/// folder, subFolder and "/" (when given), the executable's name without ".exe", "_" and the suffix
/// (when given), and "_LOG.txt".
std::string LogFileNameOf(const std::string& aFileName, const std::string& fileNameSuffix,
                          const std::string& subFolder);

/// The log file and its writer thread.
class TLogFile : public ILogFile, public IThreadedLogInterface, public ILogger {
 public:
  /// Deepest indentation a thread reaches however many levels it opens.
  static constexpr int kMaxIndent = 40;
  /// The most one call writes, prefixes and line ends counted, besides the line that says how
  /// many lines were left out.
  static constexpr std::size_t kCallBytes = 32 * 1024;
  /// Below kCallBytes, what one call writes is also bounded by its message's size: at most
  /// kCallBaseBytes plus kCallBytesPerMessageByte bytes per byte of the message, so a line break
  /// costs a few of its own bytes, not a prefix each, once a message has more than a few lines.
  static constexpr std::size_t kCallBaseBytes = 1024;
  static constexpr std::size_t kCallBytesPerMessageByte = 2;
  /// The most the lines waiting for the writer take (their text and their strings).
  static constexpr std::size_t kBufferBytes = 8 * 1024 * 1024;
  /// Bytes written between two size checks at most (besides the batch that passes them).
  static constexpr std::uintmax_t kSizeCheckBytes = 1024 * 1024;

  /// Logs to fileName; its folder is created with its parents when missing.
  explicit TLogFile(std::string fileName, TPerfCounter counter = SteadyPerfCounter());
  /// Logs to LogFileNameOf(aFileName, fileNameSuffix, subFolder).
  static std::unique_ptr<TLogFile> Create(const std::string& aFileName,
                                          const std::string& fileNameSuffix,
                                          const std::string& subFolder);
  /// Flushes the buffer, waiting up to WaitSecondsOnTerminate for the writer; a writer still busy
  /// then is left to finish on its own.
  ~TLogFile() override;
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;
  /// For a process about to end while other threads may still use the log: writes what is
  /// buffered and stops the writer, waiting up to `wait`; lines logged later are not written.
  /// True when the writer has ended.
  bool StopWriter(std::chrono::milliseconds wait);

  void Log(std::string_view senderName, std::string_view level, std::string msg, int indentInc,
           bool doWrite) noexcept override;

  void LogDirect(const std::string& msg) override;
  void LogTrace(const std::string& msg) override;
  void LogError(const std::string& msg) override;
  void Indent(int spaces) override;
  void Unindent(int spaces) override;
  void LogVerbose(const std::string& MessageToLog, const std::string& ClassName) override;
  void LogWarning(const std::string& MessageToLog, const std::string& ClassName) override;
  void LogError(const std::string& MessageToLog, const std::string& ClassName) override;
  void LogIndent(std::string_view senderName, std::string_view level,
                 const std::string& msg) override;
  void LogUnindent(std::string_view senderName, std::string_view level,
                   const std::string& msg) override;

  /// Deletes the entries of the file's folder that match filePattern (shell wildcards) and whose
  /// modification date is earlier than pivotDate; entries that cannot be read or deleted are
  /// skipped. Raises std::filesystem::filesystem_error when the folder cannot be listed.
  void DeleteLogFilesOlderThanDate(TDateTime pivotDate, const std::string& filePattern) override;

  /// Keeps only the file's last numberOfLines lines (rewritten through a temporary file).
  /// Raises std::filesystem::filesystem_error when the file cannot be read or replaced.
  void LimitSize(std::size_t numberOfLines) override;

  void SetContext(const std::string& contextStr) override;
  std::string GetContext() override;
  std::string perfCounterToStr(int64_t aPerfCounter) const override;

  ILogInterface& AsILogInterface() override { return *this; }
  ILogger& AsILogger() override { return *this; }
  IThreadedLogInterface& AsIThreadedLogInterface() override { return *this; }

  int FileSizeLimit() const override;
  void SetFileSizeLimit(int mebibytes) override;
  int IterationsToCheckFileSize() const override;
  void SetIterationsToCheckFileSize(int iterations) override;
  bool CheckFileSize() const override;
  /// Log calls counted since the last size check.
  int Iterations() const;

  std::string FileName() const override;
  void SetFileName(std::string fileName) override;
  int CurrentIndent() override;
  TQFCriticalSection& LogFileCs() override;
  int WaitSecondsOnTerminate() const override { return FWaitSecondsOnTerminate; }
  void SetWaitSecondsOnTerminate(int seconds) override { FWaitSecondsOnTerminate = seconds; }
  /// How lines are written; plain text from creation.
  TLogEncodingType LogEncodingType() const { return FEncodingType; }
  void SetLogEncodingType(TLogEncodingType value) { FEncodingType = value; }

 private:
  struct TSink;

  TThreadLogInfo& threadInfo();
  void addLines(TThreadLogInfo& info, std::string_view senderName, std::string_view level,
                const std::string& msg, int64_t now);

  TPerfCounter FCounter;
  std::atomic<int> FWaitSecondsOnTerminate{10};
  std::atomic<TLogEncodingType> FEncodingType{TLogEncodingType::letPlainText};
  TThreadDict<int, std::unique_ptr<TThreadLogInfo>> FThreadInfoDicts;
  // Shared with the writer thread, which outlives this object when it is abandoned.
  std::shared_ptr<TSink> FSink;
  std::jthread FBackgroundWorker;
};

/// "<logFolder><exe name without its first ".exe">-yyyy-mm-dd.log" for the day of `day`.
std::string DayLogFileName(const std::string& logFolder, const std::string& exeName, TDateTime day);

/// The agent's log: one file a day, named by DayLogFileName, bounded in size.
class TDayLogFile : public TLogFile {
 public:
  /// Days a log file is kept.
  static constexpr int kKeepDays = 60;
  /// The day file's size limit in MiB: past it the file moves to "<name>_old.log" (replacing an
  /// earlier one) and a new file starts, so a day keeps at most about twice this (checked by
  /// bytes written, so a file passes the limit by one batch of the writer at most: kBufferBytes).
  static constexpr int kFileSizeLimitMiB = 50;
  /// Log calls between two size checks of the day file.
  static constexpr int kIterationsToCheckFileSize = 1000;

  /// Today's file in "logs/" beside the executable, named after it.
  TDayLogFile();
  /// Today's file in logFolder (ending in "/"), named after exeName.
  TDayLogFile(std::string logFolder, std::string exeName,
              TPerfCounter counter = SteadyPerfCounter());

  /// Switches to today's file when the date changed since the current file was chosen; true when
  /// it switched. REQUIRES: called from one thread only (the main thread's tick).
  bool SwitchIfDateChanged();
  /// Deletes this program's log files dated earlier than today minus kKeepDays days.
  void DeleteOldLogFiles();

 private:
  TDayLogFile(std::string logFolder, std::string exeName, TPerfCounter counter, TDateTime today);

  std::string FLogFolder;
  std::string FExeName;
  TDateTime FLastLogFileDate;
};

}  // namespace kestrune
