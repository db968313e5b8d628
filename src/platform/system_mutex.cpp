#include "platform/system_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

/// The lock file opened when it is a plain file of this user, made readable by no one else; -1
/// when it is not.
int openOwnFile(const std::filesystem::path& path, int extraFlags) {
  // CLOEXEC: programs this process starts must not inherit the lock.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      ((st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0))
    return fd;
  close(fd);
  return -1;
}

}  // namespace

std::filesystem::path AgentLockFile(const std::filesystem::path& agentExe) {
  return std::filesystem::path(agentExe).replace_extension(".lock");
}

TSystemMutex::TSystemMutex(const std::filesystem::path& lockFile) {
  int fd = openOwnFile(lockFile, 0);
  if (fd < 0) {
    // Something not ours stands at the lock's name: a new file of our own takes its place.
    unlink(lockFile.c_str());
    fd = openOwnFile(lockFile, O_EXCL);
  }
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  FFile = fd;
}

TSystemMutex::~TSystemMutex() {
  if (FFile >= 0) close(FFile);
}

}  // namespace kestrune
