// The free space that every download, unpack and copy of a package leaves on the disk, which the
// POS and Firebird share: a write that would take it below kKeepFreeBytes is not begun.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrune {

/// What a package's download, unpacking and installation leave free on the target's disk.
inline constexpr std::uintmax_t kKeepFreeBytes = std::uintmax_t{512} << 20;

/// Why `needed` more bytes do not fit the disk of `folder` with kKeepFreeBytes left free:
/// "<folder> has N bytes of free space, of which K must stay free."; empty when they fit.
/// Raises std::filesystem::filesystem_error when the disk cannot be asked.
std::string DiskSpaceShortage(const std::filesystem::path& folder, std::uintmax_t needed);
/// The same for a disk with `available` bytes of free space.
std::string DiskSpaceShortage(const std::filesystem::path& folder, std::uintmax_t available,
                              std::uintmax_t needed);

/// The most a download of `fileName` into `folder` may bring: `serverSize`, the server's size of
/// the file, when known (0 or more), else what the disk can spare. Raises std::runtime_error when
/// the disk cannot take the file with kKeepFreeBytes left free: a fault of the station's, which
/// refuses nothing.
int64_t DownloadBound(const std::filesystem::path& folder, const std::string& fileName,
                      int64_t serverSize);

}  // namespace kestrune
