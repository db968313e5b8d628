#include "agent/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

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

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raiseFileError("Cannot open folder", folder);
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!synced) raiseFileError("Cannot sync folder", folder);
}

}  // namespace

std::vector<std::string> ReadFileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path.string() + "\".");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string NameValue(const std::vector<std::string>& lines, const std::string& key) {
  const int i = IndexOfName(lines, key);
  return i < 0 ? std::string() : Trim(std::string_view(lines[i]).substr(lines[i].find('=') + 1));
}

std::string ReadManifestValue(const std::filesystem::path& path, const std::string& key) {
  return NameValue(ReadFileLines(path), key);
}

void ReplaceFileText(const std::filesystem::path& path, const std::string& content) {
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
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  const mode_t mode = replacing ? (old.st_mode & 07777) : 0666;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) raiseFileError("Cannot create file", tmp);
  // Synced before the rename: after a power cut the path holds the old text or the new, never an
  // empty file.
  if ((replacing && ::fchmod(fd, mode) != 0) || !writeAndSync(fd, content)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("Cannot write file", tmp);
  }
  if (::close(fd) != 0) fail("Cannot write file", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("Cannot replace file", path);
  // The rename itself reaches the disk only with its folder.
  syncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace kestrune
