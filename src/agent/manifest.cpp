#include "agent/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/system_utils.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

namespace {

[[noreturn]] void raiseFileError(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + path.string() + "\"");
}

// Writes the whole text and flushes it to the disk; false with errno set on failure.
bool writeAndSync(int fd, const std::string& content) {
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

EFileNotReadable::EFileNotReadable(const std::filesystem::path& path, std::string reason, int error)
    : std::runtime_error("Cannot read file \"" + path.string() + "\": " + reason + "."),
      FReason(std::move(reason)),
      FError(error) {}

std::vector<std::string> ReadFileLines(const std::filesystem::path& path, std::size_t maxBytes) {
  // Non-blocking: a FIFO at the path would otherwise hold the reader until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {};
    throw EFileNotReadable(path, std::strerror(error), error);
  }
  std::string text;
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  const bool regular = error == 0 && S_ISREG(st.st_mode);
  // A file that grows while it is read is cut at its bound as well.
  bool tooLarge = regular && static_cast<std::uintmax_t>(st.st_size) > maxBytes;
  for (char buf[65536]; regular && !tooLarge && error == 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    tooLarge = text.size() > maxBytes;
  }
  ::close(fd);
  if (error != 0) throw EFileNotReadable(path, std::strerror(error), error);
  if (!regular) throw EFileNotReadable(path, "not a regular file");
  if (tooLarge)
    throw EFileNotReadable(path,
                           "larger than the " + std::to_string(maxBytes) + " bytes it may hold");
  return TextLines(std::move(text));
}

std::vector<std::string> TextLines(std::string text) {
  std::vector<std::string> lines;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

std::string NameValue(const std::vector<std::string>& lines, const std::string& key) {
  const int i = IndexOfName(lines, key);
  return i < 0 ? std::string() : Trim(std::string_view(lines[i]).substr(lines[i].find('=') + 1));
}

std::string ReadManifestValue(const std::filesystem::path& path, const std::string& key) {
  return NameValue(ReadFileLines(path, kMaxManifestBytes), key);
}

void ReplaceFileText(const std::filesystem::path& path, const std::string& content,
                     std::optional<mode_t> wanted) {
  const auto tmp = std::filesystem::path(path).concat(".tmp");
  const auto fail = [&tmp](const char* what, const std::filesystem::path& subject) {
    const int error = errno;
    ::unlink(tmp.c_str());
    errno = error;
    raiseFileError(what, subject);
  };
  // A leftover of an earlier cut write goes first: its mode is nobody's choice.
  ::unlink(tmp.c_str());
  struct stat old {};
  const bool keepMode = !wanted && ::stat(path.c_str(), &old) == 0;
  const mode_t mode = wanted ? *wanted : keepMode ? (old.st_mode & 07777) : 0666;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) raiseFileError("Cannot create file", tmp);
  // The mode is set before the text is written (the umask only ever narrowed it); the text is
  // synced before the rename: after a power cut the path holds the old text or the new, never an
  // empty file.
  if (((wanted || keepMode) && ::fchmod(fd, mode) != 0) || !writeAndSync(fd, content)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("Cannot write file", tmp);
  }
  if (::close(fd) != 0) fail("Cannot write file", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("Cannot replace file", path);
  // The rename itself reaches the disk only with its folder.
  SyncToDisk(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

void RestrictToOwner(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    raiseFileError("Cannot open", path);
  }
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  const bool ours =
      error == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid();
  // Changed through the descriptor: whatever the path names by now is not touched.
  if (ours && (st.st_mode & 07077) != 0 &&
      ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), st.st_mode & 0700) != 0)
    error = errno;
  ::close(fd);
  errno = error;
  if (error != 0) raiseFileError("Cannot restrict the permissions of", path);
}

}  // namespace kestrune
