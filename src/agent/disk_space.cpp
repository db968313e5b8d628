#include "agent/disk_space.hpp"

#include <algorithm>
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

std::string DiskSpaceShortage(const fs::path& folder, std::uintmax_t needed) {
  return DiskSpaceShortage(folder, fs::space(folder).available, needed);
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
