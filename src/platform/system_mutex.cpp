#include "platform/system_mutex.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrune {

namespace {

/// A lock file that root made (this run or an earlier one) in a folder of another account is given
/// to that account, which could not open it otherwise until the folder is emptied at the next
/// boot. Only a file of one name: a second link of another file of root's is never given away.
/// The lock holds whether or not the file could be given.
void giveToFolderOwner(int fd, const struct stat& file, const std::filesystem::path& path) {
  struct stat folder {};
  if (geteuid() != 0 || file.st_uid != 0 || file.st_nlink != 1 ||
      stat(path.parent_path().c_str(), &folder) != 0 || folder.st_uid == 0)
    return;
  [[maybe_unused]] const int given = fchown(fd, folder.st_uid, folder.st_gid);
}

/// The lock file opened for writing, made readable by no one else when it is this user's; -1 with
/// errno set when it cannot be opened. `planted` tells that something else than a regular file
/// stands at its name (a link, a FIFO): not a lock anyone holds, to be replaced.
int openLockFile(const std::filesystem::path& path, int extraFlags, bool& planted) {
  planted = false;
  // CLOEXEC: programs this process starts must not inherit the lock.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) {
    planted = errno == ELOOP || errno == ENXIO;
    return -1;
  }
  struct stat st {};
  int error = fstat(fd, &st) != 0 ? errno : 0;
  planted = error == 0 && !S_ISREG(st.st_mode);
  if (planted) error = EEXIST;
  // A lock file of another user (the agent of another account, seen by root) is still the one
  // lock of the machine: it is taken as it is, never changed.
  if (error == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
    error = errno;
  if (error == 0) {
    giveToFolderOwner(fd, st, path);
    return fd;
  }
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

std::filesystem::path AgentLockFile(const std::filesystem::path& busFolder) {
  return StationRunFolder(busFolder) / "Kestrune.lock";
}

std::filesystem::path GuardianLockFile(const std::filesystem::path& agentPath,
                                       const std::filesystem::path& busFolder) {
  // FNV-1a of the agent's path with its links resolved: a name of fixed length for any path, the
  // same whichever way the path is written.
  std::error_code ec;
  std::filesystem::path agent = std::filesystem::weakly_canonical(agentPath, ec);
  if (ec) agent = std::filesystem::absolute(agentPath).lexically_normal();
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : agent.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return StationRunFolder(busFolder) / fmt::format("kestruneguard-{:016x}.lock", hash);
}

TSystemMutex::TSystemMutex(const std::filesystem::path& lockFile) : FLockFile(lockFile) {
  bool planted = false;
  int fd = openLockFile(lockFile, 0, planted);
  if (fd < 0 && planted) {
    // A link or another kind of file stands at the lock's name: a file of our own takes its place.
    unlink(lockFile.c_str());
    fd = openLockFile(lockFile, O_EXCL, planted);
  }
  if (fd < 0) {
    FError = errno;
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    FError = errno;
    close(fd);
    return;
  }
  FFile = fd;
}

TSystemMutex::~TSystemMutex() {
  if (FFile >= 0) close(FFile);
}

std::string TSystemMutex::MissingFolderText() const {
  if (FError != ENOENT) return {};
  return "The station's run folder " + FLockFile.parent_path().string() +
         " does not exist: the single-instance lock " + FLockFile.string() + " cannot be taken.";
}

}  // namespace kestrune
