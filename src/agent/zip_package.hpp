// The zip reader of the program packages: libzip reads the container (Zip64 included) and decodes
// stored, deflate and bzip2 entries; LZMA (method 14) and WavPack (method 97) entries are read raw
// and decoded with liblzma and libwavpack. Every entry's size and CRC-32 are checked.
//
// A package is checked whole before anything is written: an entry whose name is absolute, holds
// "..", a control character (a line break), a name ending in ".unzip-part" (the unpacking's own
// temporary names) or a name longer than the target's file system allows (less
// kEntryNameSuffixRoom), two entries whose names collide (a file "a" beside "a/b" or a folder
// "a/"), a link, an entry of any other method, more than kMaxPackageItems files and folders (a
// directory of more entries is refused before libzip reads it, and so is one of an extra field
// past kMaxExtraFieldBytes or kMaxExtraFieldRecords, of extra fields past
// kMaxExtraFieldsTotalBytes together, of two entries naming one local header, or of more than
// kMaxNamesPerHash names of one hash in libzip's table of names), or entries declaring more
// than the whole disk refuse the package; a package that does not fit the disk's free space (less
// kKeepFreeBytes) or its free inodes (less kKeepFreeInodes) is the station's failure (see
// CheckUnpackSpace). Unpacked files are synced to the disk before the call returns.
//
// Memory: an LZMA entry's decoder may use kLzmaMemoryLimit, a WavPack entry is read whole into
// memory up to kMaxWavPackEntryBytes packed; an entry that needs more is the package's fault.
#pragma once

#include <sys/statvfs.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/disk_space.hpp"

namespace kestrune {

/// Bytes of each name of an entry (each folder and the file name) kept free below the file
/// system's limit for the suffixes the unpack and the installation add to it (".unzip-part",
/// ".replaced.copy-part").
inline constexpr std::size_t kEntryNameSuffixRoom = 24;
/// The memory an LZMA entry's decoder may use (its dictionary, mostly).
inline constexpr std::uint64_t kLzmaMemoryLimit = std::uint64_t{256} << 20;
/// The packed size of a WavPack entry, which is decoded from memory.
inline constexpr std::uint64_t kMaxWavPackEntryBytes = std::uint64_t{64} << 20;
/// The most bytes and records an entry's extra field (in the directory or its local header) may
/// hold: real writers put a few records there, the largest a Unicode Path record (0x7075, which
/// Windows' own zip, WinZip and WinRAR write) holding the whole path, which the file system
/// holds up to PATH_MAX bytes.
inline constexpr std::size_t kMaxExtraFieldBytes = PATH_MAX + 512;
inline constexpr std::size_t kMaxExtraFieldRecords = 16;
/// The most bytes the extra fields of all entries, the directory's and the local headers', may
/// hold together: libzip keeps them in memory and compares each entry's two.
inline constexpr std::uint64_t kMaxExtraFieldsTotalBytes = std::uint64_t{64} << 20;
/// The most names of a package that may share one hash of libzip's table of names, which compares
/// each name it adds with every name of its hash (distinct names share one by chance only rarely).
inline constexpr std::size_t kMaxNamesPerHash = 8;
/// The most files and folders a package may make: its entries, and the folders their names hold
/// without an entry of their own, each counted once.
inline constexpr std::size_t kMaxPackageItems = 65536;

/// A package that cannot be unpacked: refused, unreadable or corrupt. The message names the entry.
class EZipPackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A package the station could not unpack for a reason of its own, not of the package: the target
/// cannot be created or written, the disk lacks the free space or inodes, or the system failed to
/// read the package (no memory, no file descriptor left, an I/O error).
class EZipTargetError : public EZipPackageError {
 public:
  explicit EZipTargetError(const std::string& what, bool noRoom = false)
      : EZipPackageError(what), noRoom(noRoom) {}
  /// The disk lacks the free space or inodes (beside what it keeps free), not a failure that
  /// passes.
  bool noRoom;
};

/// Checks that files of `fileSizes` bytes and `folders` folders fit the disk of `folder`, as
/// `disk` (its statvfs) gives it (FilesSpaceShortage). Raises EZipPackageError when the files
/// declare more than the whole disk holds, EZipTargetError (noRoom) when the disk lacks the free
/// blocks or inodes now.
void CheckUnpackSpace(const struct statvfs& disk, const std::filesystem::path& folder,
                      const std::vector<std::uint64_t>& fileSizes, std::size_t folders);

/// Unpacks every entry of the zip into `folder` (created when missing), in archive order, each
/// under its stored name relative to the folder. A file is written under a temporary name and
/// renamed over any file of its name, so no file is ever left half-written; files made on Unix
/// keep their read and execute bits, and always give the owner read and write (group and others
/// never write). `onEntry` is told each
/// entry's name before it is written, `onChunk` after each piece of an entry written (a sign of
/// life while a large entry is decoded); what either raises ends the unpacking.
/// Raises EZipPackageError (EZipTargetError for a fault of the station's side, noRoom when a file
/// could not be created or written for the disk's space, inodes or quota) or the filesystem's
/// error; entries already written stay.
void ExtractZipPackage(const std::filesystem::path& zipPath, const std::filesystem::path& folder,
                       const std::function<void(const std::string& entryName)>& onEntry = {},
                       const std::function<void()>& onChunk = {});

}  // namespace kestrune
