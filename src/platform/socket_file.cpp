#include "platform/socket_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrune {

void SetSocketFileMode(const std::filesystem::path& path, mode_t mode) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st {};
  const bool own = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
  const int err = !own ? EPERM : chmod(DescriptorPath(fd).c_str(), mode) == 0 ? 0 : errno;
  close(fd);
  if (err != 0)
    throw std::system_error(err, std::generic_category(),
                            "cannot set the mode of the socket " + path.string());
}

int OpenSocketFile(const std::filesystem::path& path, std::optional<uid_t> owner) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_nlink == 1 &&
      (!owner || st.st_uid == *owner))
    return fd;
  close(fd);
  return -1;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace kestrune
