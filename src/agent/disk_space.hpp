// The free space that every download, unpack and copy of a package leaves on the disk, which the
// POS and Firebird share: a write that would take it below kKeepFreeBytes is not begun.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune {

/// What a package's download, unpacking and installation leave free on the target's disk.
inline constexpr std::uintmax_t kKeepFreeBytes = std::uintmax_t{512} << 20;

/// The free inodes a package's unpacking or copy leaves on the disk, or 1% of the disk's inodes
/// where that is more.
inline constexpr std::uintmax_t kKeepFreeInodes = 1024;

/// Why files of `fileSizes` bytes and `folders` folders do not fit the disk of `folder`, as `disk`
/// (its statvfs) gives it, with kKeepFreeBytes and kKeepFreeInodes left free: each file takes its
/// size rounded up to the disk's blocks, and each file and folder one block and one inode more.
/// "they take T bytes of the disk; <folder> has ..." or "they make N files and folders; <folder>
/// has F free inodes, of which K must stay free."; empty when they fit.
std::string FilesSpaceShortage(const struct statvfs& disk, const std::filesystem::path& folder,
                               const std::vector<std::uint64_t>& fileSizes, std::size_t folders);

/// The disk of `folder` as statvfs gives it now, for FilesSpaceShortage. Raises
/// std::filesystem::filesystem_error when the disk cannot be asked.
struct statvfs DiskOf(const std::filesystem::path& folder);

/// Why `needed` more bytes do not fit the disk of `folder`, which has `available` bytes of free
/// space, with kKeepFreeBytes left free: "<folder> has N bytes of free space, of which K must stay
/// free."; empty when they fit.
std::string DiskSpaceShortage(const std::filesystem::path& folder, std::uintmax_t available,
                              std::uintmax_t needed);

/// The most a download of `fileName` into `folder` may bring: `serverSize`, the server's size of
/// the file, when known (0 or more), else what the disk can spare. Raises std::runtime_error when
/// the disk cannot take the file with kKeepFreeBytes left free: a fault of the station's, which
/// refuses nothing.
int64_t DownloadBound(const std::filesystem::path& folder, const std::string& fileName,
                      int64_t serverSize);

}  // namespace kestrune
