#include "agent/disk_space.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

namespace kestrune {

namespace fs = std::filesystem;

std::string DiskSpaceShortage(const fs::path& folder, std::uintmax_t available,
                              std::uintmax_t needed) {
  if (available >= kKeepFreeBytes && needed <= available - kKeepFreeBytes) return {};
  return folder.string() + " has " + std::to_string(available) + " bytes of free space, of which " +
         std::to_string(kKeepFreeBytes) + " must stay free.";
}

namespace {

// `sum` + `n`, held at the largest value rather than wrapped.
std::uintmax_t addHeld(std::uintmax_t sum, std::uintmax_t n) {
  return n > UINTMAX_MAX - sum ? UINTMAX_MAX : sum + n;
}

}  // namespace

std::string FilesSpaceShortage(const struct statvfs& disk, const fs::path& folder,
                               const std::vector<std::uint64_t>& fileSizes, std::size_t folders) {
  const std::uintmax_t block =
      std::max<std::uintmax_t>(disk.f_frsize ? disk.f_frsize : disk.f_bsize, 1);
  // Each file in whole blocks, and a block for each file's and folder's own records.
  std::uintmax_t taken = static_cast<std::uintmax_t>(folders) * block;
  for (const std::uint64_t size : fileSizes)
    taken = addHeld(taken, addHeld(size / block * block, (size % block ? block : 0) + block));
  const std::uintmax_t available = static_cast<std::uintmax_t>(disk.f_bavail) * block;
  if (const std::string shortage = DiskSpaceShortage(folder, available, taken); !shortage.empty())
    return "they take " + std::to_string(taken) + " bytes of the disk; " + shortage;
  // A file system that gives no count of its inodes (0) makes them as needed. Some are kept free,
  // as bytes are, for the files the POS and Firebird make.
  const std::uintmax_t items = fileSizes.size() + folders;
  const std::uintmax_t keptInodes = std::max<std::uintmax_t>(kKeepFreeInodes, disk.f_files / 100);
  if (disk.f_files != 0 && (disk.f_favail < keptInodes || items > disk.f_favail - keptInodes))
    return "they make " + std::to_string(items) + " files and folders; " + folder.string() +
           " has " + std::to_string(disk.f_favail) + " free inodes, of which " +
           std::to_string(keptInodes) + " must stay free.";
  return {};
}

struct statvfs DiskOf(const fs::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0)
    throw fs::filesystem_error("Cannot read the free space of", folder,
                               std::error_code(errno, std::generic_category()));
  return disk;
}

int64_t DownloadBound(const fs::path& folder, const std::string& fileName, int64_t serverSize) {
  const bool known = serverSize >= 0;
  const std::uintmax_t available = fs::space(folder).available;
  if (const std::string text =
          DiskSpaceShortage(folder, available, known ? static_cast<std::uintmax_t>(serverSize) : 0);
      !text.empty())
    throw std::runtime_error("Downloading " + fileName +
                             (known ? " needs " + std::to_string(serverSize) + " bytes; " : ": ") +
                             text + " Nothing is downloaded until the disk has room.");
  if (known) return serverSize;
  return static_cast<int64_t>(
      std::min<std::uintmax_t>(available - kKeepFreeBytes, std::numeric_limits<int64_t>::max()));
}

}  // namespace kestrune
