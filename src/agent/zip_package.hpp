// The zip reader of the program packages: libzip reads the container (Zip64 included) and decodes
// stored, deflate and bzip2 entries; LZMA (method 14) and WavPack (method 97) entries are read raw
// and decoded with liblzma and libwavpack. Every entry's size and CRC-32 are checked.
//
// A package is checked whole before anything is written: an entry whose name is absolute or holds
// "..", a link, an entry of any other method, or entries declaring more than the whole disk refuse
// the package; entries declaring more than the disk's free space (less kKeepFreeBytes) are the
// station's failure. Unpacked files are synced to the disk before the call returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kestrune {

/// What unpacking (and installing what was unpacked) leaves free on the target's disk, which the
/// POS and Firebird share.
inline constexpr std::uintmax_t kKeepFreeBytes = std::uintmax_t{512} << 20;

/// A package that cannot be unpacked: refused, unreadable or corrupt. The message names the entry.
class EZipPackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A package the station could not unpack for a reason of its own, not of the package: the target
/// cannot be created or written, or the disk lacks the free space.
class EZipTargetError : public EZipPackageError {
 public:
  using EZipPackageError::EZipPackageError;
};

/// Unpacks every entry of the zip into `folder` (created when missing), in archive order, each
/// under its stored name relative to the folder. A file is written under a temporary name and
/// renamed over any file of its name, so no file is ever left half-written; files made on Unix
/// keep their permission bits but the write bits of group and others. `onEntry` is told each
/// entry's name before it is written; what it raises ends the unpacking.
/// Raises EZipPackageError (EZipTargetError for a fault of the station's side) or the
/// filesystem's error; entries already written stay.
void ExtractZipPackage(const std::filesystem::path& zipPath, const std::filesystem::path& folder,
                       const std::function<void(const std::string& entryName)>& onEntry = {});

}  // namespace kestrune
