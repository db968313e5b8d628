// A file made immutable for a test: it then takes no second name and cannot be renamed or
// removed, by root neither.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace kestrune::test {

/// Sets or clears a file's immutable flag; false when the file system or the account does not
/// allow it.
inline bool SetImmutable(const std::filesystem::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

/// Keeps a file immutable while it lives, when it could make it so (set()).
class TImmutableFile {
 public:
  explicit TImmutableFile(std::filesystem::path file)
      : FFile(std::move(file)), FSet(SetImmutable(FFile, true)) {}
  ~TImmutableFile() {
    if (FSet) SetImmutable(FFile, false);
  }
  TImmutableFile(const TImmutableFile&) = delete;
  TImmutableFile& operator=(const TImmutableFile&) = delete;
  bool set() const { return FSet; }

 private:
  std::filesystem::path FFile;
  bool FSet;
};

}  // namespace kestrune::test
