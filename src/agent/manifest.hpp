// Manifests and parameter files as the jobs read them: Name=Value lines, the first "=" separating
// name and value, names matched without regard to case.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

/// An existing file that cannot be read as text: reason() is the system's error text, or "not a
/// regular file" (a FIFO or a device would block the reader). error() is the system's error
/// number; 0 when the file was read but is none the reader takes (its kind, its size).
class EFileNotReadable : public std::runtime_error {
 public:
  EFileNotReadable(const std::filesystem::path& path, std::string reason, int error = 0);
  const std::string& reason() const { return FReason; }
  int error() const { return FError; }

 private:
  std::string FReason;
  int FError;
};

/// The file's lines without their line ends and without a leading UTF-8 byte-order mark (left by
/// editors on the server's side); none when nothing is at the path (a link to nothing included).
/// Raises EFileNotReadable for anything else that cannot be read, a link loop or a file that is
/// not a regular one among them, without ever waiting on it.
/// A file larger than `maxBytes` raises EFileNotReadable before it is read.
std::vector<std::string> ReadFileLines(const std::filesystem::path& path,
                                       std::size_t maxBytes = SIZE_MAX);

/// A text's lines as ReadFileLines gives a file's: without line ends and a leading byte-order mark.
std::vector<std::string> TextLines(std::string text);

/// The largest manifest a job reads; a longer one is the server's fault, never a package.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

/// The value of the first line named `key`, without leading and trailing blanks (versions are
/// compared with trimmed file versions); empty when there is none.
std::string NameValue(const std::vector<std::string>& lines, const std::string& key);

/// The value of `key` in the manifest file; empty when the file or the key is missing. A file
/// larger than kMaxManifestBytes raises EFileNotReadable.
std::string ReadManifestValue(const std::filesystem::path& path, const std::string& key);

/// Writes `content` to `path` through a temporary file synced to the disk and renamed into place,
/// then syncs the folder, so the path holds the old or the new text, whole, also after a power
/// cut. The new file has the permission bits `mode` from its creation on; without one, the old
/// file's (0666 less the umask for a new file). Raises std::system_error.
void ReplaceFileText(const std::filesystem::path& path, const std::string& content,
                     std::optional<mode_t> mode = std::nullopt);

/// Takes every permission of group and others from an existing file or folder of this user
/// (a parameter file left 0644 by an earlier version, a folder of downloads), never through a
/// link and leaving anything else alone. Raises std::system_error when it cannot.
void RestrictToOwner(const std::filesystem::path& path);

}  // namespace kestrune
