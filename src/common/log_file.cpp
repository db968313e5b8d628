#include "common/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/system_utils.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSilenceMarker = ".....";
constexpr int64_t kSilenceSeconds = 5;
constexpr int kWriteAttempts = 6;
constexpr milliseconds kRetryPause{200};
constexpr std::uintmax_t kMebibyte = 1024 * 1024;

// The line of `text` that starts at `pos`, lines ending at CR LF, lone CR or lone LF; `pos`
// moves to the next one. False at the end: a final line break adds no empty line.
bool nextLine(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  size_t end = pos;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  line = text.substr(pos, end - pos);
  if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
  pos = end + 1;
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (std::string_view line; nextLine(text, pos, line);) lines.push_back(line);
  return lines;
}

// Appends text from offset `done` on, advancing `done`, so a retry never writes a part twice.
// A link at the log's name is never followed: the log would be written wherever it points.
bool appendToFile(const std::string& fileName, std::string_view text, size_t& done) {
  const int fd =
      ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

// The bytes of the batch written: all of them, or as many as the last attempt left written.
// What is not written is lost; the next batch tries again.
size_t writeBatch(const std::string& fileName, std::string_view text) {
  size_t done = 0;
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    if (appendToFile(fileName, text, done)) break;
    if (attempt < kWriteAttempts) std::this_thread::sleep_for(kRetryPause);
  }
  return done;
}

// The lines as the file holds them, each ended by CR LF.
std::string joinLines(const TThreadStringList::TStrings& lines) {
  size_t size = 0;
  for (const auto& line : lines) size += line.size() + kLineEnd.size();
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) (text += line) += kLineEnd;
  return text;
}

// Moves a file over the limit aside, so the batch about to be written starts a new file.
void moveAsideWhenTooLarge(const std::string& fileName, int limitMiB) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fileName, ec);
  if (ec || size <= static_cast<std::uintmax_t>(limitMiB) * kMebibyte) return;
  ::rename(fileName.c_str(), OldLogFileName(fileName).c_str());
}

std::string exeStem(const std::string& exeName) {
  std::string stem = exeName;
  if (auto pos = stem.find(".exe"); pos != std::string::npos) stem.erase(pos, 4);
  return stem;
}
}  // namespace

TPerfCounter SteadyPerfCounter() {
  return {[] { return static_cast<int64_t>(steady_clock::now().time_since_epoch().count()); },
          static_cast<int64_t>(steady_clock::period::den / steady_clock::period::num)};
}

std::string OldLogFileName(const std::string& fileName) {
  // Only the name's own extension: a folder that happens to contain the same text stays whole.
  const fs::path path(fileName);
  fs::path old = path;
  old.replace_filename(path.stem().string() + "_old" + path.extension().string());
  return old.string();
}

std::string perfCounterToStr(int64_t counts, int64_t frequency) {
  if (frequency == 0) return "<PerfCounter not supported on this system>";
  // Rounded once as a whole, so 59.99996 s reads 00:01:00.0000 rather than 00:00:59.10000.
  const auto scaled = static_cast<__int128>(counts) * 10000;
  const auto ticks = static_cast<int64_t>((scaled + frequency / 2) / frequency);
  const int64_t hours = ticks / 36'000'000;
  const int64_t minutes = ticks / 600'000 % 60;
  const int64_t seconds = ticks / 10'000 % 60;
  const int64_t fraction = ticks % 10'000;
  return fmt::format("{:02}:{:02}:{:02}.{:04}", hours, minutes, seconds, fraction);
}

// What the writer thread shares with the log: it lives until both are done with it.
struct TLogFile::TSink {
  // Guards FileName and Retired; taken before the buffer's lock, never after it.
  std::mutex NameLock;
  std::string FileName;
  // Lines buffered before a file switch, still bound for the previous file.
  std::vector<std::pair<std::string, TThreadStringList::TStrings>> Retired;
  TThreadStringList LogBuffer;
  // The writer's half of the double buffer.
  TThreadStringList::TStrings Spare;
  // Serialises every operation on the files themselves; re-entrant, so a holder of LogFileCs may
  // still trim or clean up.
  TQFCriticalSection FileLock;

  std::atomic<int> FileSizeLimit{0};
  std::atomic<int> IterationsToCheckFileSize{0};
  std::atomic<int> Iterations{0};
  // Bytes the writer wrote to the file since its last size check; the writer's alone.
  std::uintmax_t WrittenSinceCheck = 0;
  // What the file has not been told yet: the messages dropped before a pass, and the lines lost
  // to writes that failed (a full disk). Kept until a write succeeds; the writer's alone.
  std::size_t UnsaidDropped = 0;
  std::size_t LostLines = 0;

  // What the lines waiting for the writer (the buffer's and the retired ones) take, each line's
  // text and its string; and the messages refused since the writer's last pass because they did
  // not fit. Guarded by LogBuffer's lock.
  std::size_t BufferedBytes = 0;
  std::size_t DroppedMessages = 0;

  bool CheckFileSize() const { return FileSizeLimit > 0 && IterationsToCheckFileSize > 0; }

  // A message's lines join the buffer whole, or are dropped and counted when the writer is so far
  // behind that they would pass the buffer's bound.
  void Append(TThreadStringList::TStrings lines) {
    std::size_t cost = 0;
    for (const auto& line : lines) cost += line.size() + sizeof(std::string);
    auto buffer = LogBuffer.LockList();
    if (BufferedBytes + cost > TLogFile::kBufferBytes) {
      ++DroppedMessages;
      return;
    }
    BufferedBytes += cost;
    buffer->insert(buffer->end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
  }

  // REQUIRES: FileLock held. Checks before a batch once enough calls were made or once the
  // batch would bring what was written since the last check past kSizeCheckBytes, so a file
  // passes its limit by one batch at most.
  void CheckSize(const std::string& fileName, std::uintmax_t batchBytes) {
    if (!CheckFileSize()) return;
    const int every = IterationsToCheckFileSize;
    const bool byCalls = Iterations >= every;
    if (!byCalls && WrittenSinceCheck + batchBytes <= TLogFile::kSizeCheckBytes) return;
    moveAsideWhenTooLarge(fileName, FileSizeLimit);
    if (byCalls) Iterations -= every;
    WrittenSinceCheck = 0;
  }

  std::mutex WakeMutex;
  std::condition_variable_any WakeCv;
  bool WakeFlag = false;
  std::condition_variable DoneCv;
  bool WriterDone = false;

  void Wake() {
    bool pending;
    {
      std::lock_guard g(WakeMutex);
      pending = std::exchange(WakeFlag, true);
    }
    // A wake already pending covers this call's lines too: the pass takes the whole buffer.
    if (!pending) WakeCv.notify_one();
  }

  // The writer's buffer swap: the lines buffered so far move into the writer's own list, which it
  // answers, and the shared buffer starts again empty. Swapped rather than moved out: the buffer
  // keeps a capacity, so callers seldom wait while it grows. `dropped` takes the count of the
  // messages refused meanwhile.
  TThreadStringList::TStrings& CreateBufferAndDumpCurrentOneInIt(std::size_t& dropped) {
    Spare.clear();
    auto buffer = LogBuffer.LockList();
    buffer->swap(Spare);
    BufferedBytes = 0;
    dropped = std::exchange(DroppedMessages, 0);
    return Spare;
  }

  void WritePass() {
    std::vector<std::pair<std::string, TThreadStringList::TStrings>> retired;
    std::string fileName;
    std::size_t dropped = 0;
    {
      std::lock_guard g(NameLock);
      retired = std::exchange(Retired, {});
      fileName = FileName;
      CreateBufferAndDumpCurrentOneInIt(dropped);
    }
    TSyncWriteGuard f(FileLock);
    for (const auto& [name, lines] : retired) write(name, joinLines(lines));
    UnsaidDropped += dropped;
    const std::string text = joinLines(Spare);
    if (!text.empty()) {
      CheckSize(fileName, text.size());
      const std::size_t done = write(fileName, text);
      WrittenSinceCheck += done;
      if (done < text.size()) return;
    }
    if (UnsaidDropped == 0 && LostLines == 0) return;
    std::string notice = fmt::format("{} [WRN]-[TLogFile]: ", FormatIsoDateTimeMs(Now()));
    if (UnsaidDropped > 0)
      notice += fmt::format("{} log message(s) dropped: the writer fell behind", UnsaidDropped);
    if (LostLines > 0)
      notice += fmt::format("{}{} log line(s) lost: the file could not be written",
                            UnsaidDropped > 0 ? "; " : "", LostLines);
    (notice += ".") += kLineEnd;
    const std::size_t lostBefore = LostLines;
    const std::size_t done = write(fileName, notice);
    WrittenSinceCheck += done;
    if (done == notice.size()) {
      UnsaidDropped = 0;
      LostLines = 0;
    } else {
      // The notice's own line is no line of the program's.
      LostLines = lostBefore;
    }
  }

  // Writes a batch; a line not wholly written is counted as lost. The bytes written.
  std::size_t write(const std::string& fileName, std::string_view text) {
    const std::size_t done = writeBatch(fileName, text);
    LostLines += static_cast<std::size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(done), text.end(), '\n'));
    return done;
  }

  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "TLogFileWriter");
    // Below the callers, as the log must never compete with the work it records.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + 1);
    for (bool last = false; !last;) {
      {
        std::unique_lock l(WakeMutex);
        WakeCv.wait(l, stop, [&] { return WakeFlag; });
        WakeFlag = false;
      }
      last = stop.stop_requested();
      try {
        WritePass();
      } catch (...) {
        // The batch is lost; the writer stays, so later lines are still written.
      }
    }
    {
      std::lock_guard g(WakeMutex);
      WriterDone = true;
    }
    DoneCv.notify_all();
  }
};

TLogFile::TLogFile(std::string fileName, TPerfCounter counter)
    : FCounter(std::move(counter)), FSink(std::make_shared<TSink>()) {
  std::error_code ec;
  fs::create_directories(fs::path(fileName).parent_path(), ec);
  FSink->FileName = std::move(fileName);
  FBackgroundWorker = std::jthread([sink = FSink](std::stop_token stop) { sink->Run(stop); });
}

std::unique_ptr<TLogFile> TLogFile::Create(const std::string& aFileName,
                                           const std::string& fileNameSuffix,
                                           const std::string& subFolder) {
  return std::make_unique<TLogFile>(LogFileNameOf(aFileName, fileNameSuffix, subFolder));
}

TLogFile::~TLogFile() {
  const bool ended = StopWriter(seconds(FWaitSecondsOnTerminate));
  // A thread cannot be killed safely; a writer stuck on the disk keeps its own share of the sink.
  if (ended)
    FBackgroundWorker.join();
  else
    FBackgroundWorker.detach();
}

bool TLogFile::StopWriter(std::chrono::milliseconds wait) {
  FBackgroundWorker.request_stop();
  std::unique_lock l(FSink->WakeMutex);
  return FSink->DoneCv.wait_for(l, wait, [&] { return FSink->WriterDone; });
}

TThreadLogInfo& TLogFile::threadInfo() {
  auto dict = FThreadInfoDicts.BeginWrite();
  auto& info = (*dict)[static_cast<int>(gettid())];
  if (!info) info = std::make_unique<TThreadLogInfo>();
  return *info;
}

void TLogFile::addLines(TThreadLogInfo& info, std::string_view senderName, std::string_view level,
                        const std::string& msg, int64_t now) {
  size_t pos = 0;
  std::string_view line;
  if (!nextLine(msg, pos, line)) return;
  const int64_t elapsed = now - info.FLastLogPerfCounter;
  const std::string sender =
      senderName.empty() ? std::to_string(gettid()) : std::string(senderName);
  const std::string prefix =
      fmt::format("{} [+{}] [{}]-[{}]: {}", FormatIsoDateTimeMs(Now()),
                  kestrune::perfCounterToStr(elapsed, FCounter.Frequency), level, sender,
                  std::string(static_cast<size_t>(info.FCurrentIndent), ' '));
  const std::string blanks(prefix.size(), ' ');

  TThreadStringList::TStrings out;
  size_t bytes = 0;
  const auto add = [&](std::string text) {
    bytes += text.size() + kLineEnd.size();
    out.push_back(std::move(text));
  };
  // Without a frequency the counter measures nothing, so no silence can be told.
  if (FCounter.Frequency != 0 && elapsed > kSilenceSeconds * FCounter.Frequency)
    add(std::string(kSilenceMarker));
  add(prefix + std::string(line));
  // Each line repeats the prefix's width: a message of many short lines would write many times
  // its size, so a call stops at its bound and says how many lines it left out.
  const size_t bound = std::min(kCallBytes, kCallBaseBytes + kCallBytesPerMessageByte * msg.size());
  while (nextLine(msg, pos, line)) {
    if (bytes + blanks.size() + line.size() + kLineEnd.size() > bound) {
      size_t more = 1;
      while (nextLine(msg, pos, line)) ++more;
      add(blanks + "... (" + std::to_string(more) + " more lines)");
      break;
    }
    add(blanks + std::string(line));
  }
  // One locked append, so the lines of one call stay together in the file.
  FSink->Append(std::move(out));
}

void TLogFile::Log(std::string_view senderName, std::string_view level, std::string msg,
                   int indentInc, bool doWrite) noexcept {
  try {
    if (msg.size() > kLogLineBytes) msg = ClipText(msg, kLogLineBytes);
    if (FSink->CheckFileSize()) ++FSink->Iterations;
    TThreadLogInfo& info = threadInfo();
    const int64_t now = FCounter.Read();
    if (indentInc < 0) {
      if (!info.FCounters.empty()) {
        msg += " - (Stack duration: " +
               kestrune::perfCounterToStr(now - info.FCounters.back(), FCounter.Frequency) + ")";
        info.FCounters.pop_back();
      }
      info.FCurrentIndent = std::max(0, info.FCurrentIndent + indentInc);
    }
    if (doWrite) addLines(info, senderName, level, msg, now);
    info.FLastLogPerfCounter = now;
    if (indentInc > 0) {
      info.FCurrentIndent = std::min(kMaxIndent, info.FCurrentIndent + indentInc);
      info.FCounters.push_back(now);
    }
    FSink->Wake();
  } catch (...) {
    // Logging never raises: a message that cannot be formatted or buffered is lost.
  }
}

void TLogFile::LogDirect(const std::string& msg) {
  try {
    TSyncWriteGuard f(FSink->FileLock);
    size_t done = 0;
    appendToFile(FileName(), msg + std::string(kLineEnd), done);
  } catch (...) {
    // As every log call, a direct write never raises.
  }
}

void TLogFile::LogTrace(const std::string& msg) { Log("", "TRC", msg, 0, true); }
void TLogFile::LogError(const std::string& msg) { Log("", "ERR", msg, 0, true); }
void TLogFile::Indent(int spaces) { Log("", "", "", spaces, false); }
void TLogFile::Unindent(int spaces) { Log("", "STK", "", -spaces, true); }

void TLogFile::LogVerbose(const std::string& MessageToLog, const std::string& ClassName) {
  Log(ClassName, "TRC", MessageToLog, 0, true);
}
void TLogFile::LogWarning(const std::string& MessageToLog, const std::string& ClassName) {
  Log(ClassName, "WRN", MessageToLog, 0, true);
}
void TLogFile::LogError(const std::string& MessageToLog, const std::string& ClassName) {
  Log(ClassName, "ERR", MessageToLog, 0, true);
}

void TLogFile::LogIndent(std::string_view senderName, std::string_view level,
                         const std::string& msg) {
  Log(senderName, level, msg, 2, true);
}

void TLogFile::LogUnindent(std::string_view senderName, std::string_view level,
                           const std::string& msg) {
  Log(senderName, level, msg, -2, true);
}

void TLogFile::DeleteLogFilesOlderThanDate(TDateTime pivotDate, const std::string& filePattern) {
  const fs::path folder = fs::path(FileName()).parent_path();
  TSyncWriteGuard f(FSink->FileLock);
  std::error_code ec;
  // Never a sweep of the file system's root.
  if (folder.empty() || folder == folder.root_path() || !fs::is_directory(folder, ec)) return;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (fnmatch(filePattern.c_str(), name.c_str(), 0) != 0 ||
        ::stat(entry.path().c_str(), &st) != 0)
      continue;
    const system_clock::time_point modified{duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))};
    if (FromTimePointLocal(modified) < pivotDate) ::unlink(entry.path().c_str());
  }
}

void TLogFile::LimitSize(std::size_t numberOfLines) {
  const std::string fileName = FileName();
  TSyncWriteGuard f(FSink->FileLock);
  std::string text;
  {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
      throw fs::filesystem_error("Cannot read the log file", fileName,
                                 std::error_code(errno, std::generic_category()));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto lines = splitLines(text);
  if (lines.size() <= numberOfLines) return;
  std::string kept;
  for (size_t i = lines.size() - numberOfLines; i < lines.size(); ++i)
    (kept += lines[i]) += kLineEnd;
  const std::string temporary = fileName + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kept;
    if (!out.flush())
      throw fs::filesystem_error("Cannot write the log file", temporary,
                                 std::error_code(errno, std::generic_category()));
  }
  fs::rename(temporary, fileName);
}

void TLogFile::SetContext(const std::string& contextStr) {
  threadInfo().FLastContextStr = contextStr;
}

std::string TLogFile::GetContext() { return threadInfo().FLastContextStr; }

int TLogFile::FileSizeLimit() const { return FSink->FileSizeLimit; }
void TLogFile::SetFileSizeLimit(int mebibytes) { FSink->FileSizeLimit = mebibytes; }
int TLogFile::IterationsToCheckFileSize() const { return FSink->IterationsToCheckFileSize; }
void TLogFile::SetIterationsToCheckFileSize(int iterations) {
  FSink->IterationsToCheckFileSize = iterations;
}
bool TLogFile::CheckFileSize() const { return FSink->CheckFileSize(); }
int TLogFile::Iterations() const { return FSink->Iterations; }

std::string TLogFile::FileName() const {
  std::lock_guard g(FSink->NameLock);
  return FSink->FileName;
}

void TLogFile::SetFileName(std::string fileName) {
  std::lock_guard g(FSink->NameLock);
  auto pending = FSink->LogBuffer.TakeAll();
  if (!pending.empty()) FSink->Retired.emplace_back(FSink->FileName, std::move(pending));
  FSink->FileName = std::move(fileName);
}

int TLogFile::CurrentIndent() { return threadInfo().FCurrentIndent; }

TQFCriticalSection& TLogFile::LogFileCs() { return FSink->FileLock; }

std::string TLogFile::perfCounterToStr(int64_t aPerfCounter) const {
  return kestrune::perfCounterToStr(aPerfCounter, FCounter.Frequency);
}

std::string AgentLogFolder() { return GetExeFolder() + "logs/"; }

std::string LogFileNameOf(const std::string& aFileName, const std::string& fileNameSuffix,
                          const std::string& subFolder) {
  const std::string suffix = fileNameSuffix.empty() ? "" : "_" + fileNameSuffix;
  if (!aFileName.empty()) {
    fs::path path(aFileName);
    const std::string extension = path.extension().string();
    return path.replace_extension().string() + suffix + extension;
  }
  std::string folder = AgentLogFolder();
  if (!subFolder.empty())
    folder +=
        (subFolder.back() == '/' ? subFolder.substr(0, subFolder.size() - 1) : subFolder) + "/";
  return folder + exeStem(GetExeName()) + suffix + "_LOG.txt";
}

std::string DayLogFileName(const std::string& logFolder, const std::string& exeName,
                           TDateTime day) {
  return logFolder + exeStem(exeName) + "-" + FormatIsoDate(day) + ".log";
}

TDayLogFile::TDayLogFile() : TDayLogFile(AgentLogFolder(), GetExeName()) {}

TDayLogFile::TDayLogFile(std::string logFolder, std::string exeName, TPerfCounter counter)
    : TDayLogFile(std::move(logFolder), std::move(exeName), std::move(counter), Date()) {}

TDayLogFile::TDayLogFile(std::string logFolder, std::string exeName, TPerfCounter counter,
                         TDateTime today)
    : TLogFile(DayLogFileName(logFolder, exeName, today), std::move(counter)),
      FLogFolder(std::move(logFolder)),
      FExeName(std::move(exeName)),
      FLastLogFileDate(today) {
  SetFileSizeLimit(kFileSizeLimitMiB);
  SetIterationsToCheckFileSize(kIterationsToCheckFileSize);
}

bool TDayLogFile::SwitchIfDateChanged() {
  const TDateTime today = Date();
  if (today == FLastLogFileDate) return false;
  FLastLogFileDate = today;
  std::error_code ec;
  fs::create_directories(FLogFolder, ec);
  SetFileName(DayLogFileName(FLogFolder, FExeName, today));
  return true;
}

void TDayLogFile::DeleteOldLogFiles() {
  DeleteLogFilesOlderThanDate(Date() - kKeepDays, exeStem(FExeName) + "*.log");
}

}  // namespace kestrune
