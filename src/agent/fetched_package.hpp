// What a job fetched from the distribution server, known by the server's file: the package's
// manifest (its whole text) with the package file's size and modification time as the server gave
// them before the download. What became of it (fetched whole, installed, refused, not newer, a
// remedy asked) is kept in a small record file, so a later run knows the server's file again
// without fetching it: the same manifest over a changed file is another package.
//
// Record file: the lines "OUTCOME=", "SIZE=", "MODIFIED=", "DETAIL=" and (when kept) "AT=" and
// "WAIT=", a line "--", then the manifest's text as it came. It is written through a synced
// temporary file; one that cannot be read is no record (the package is fetched again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/manifest.hpp"
#include "agent/qf_ftp.hpp"

namespace kestrune {

/// The whole text of a downloaded manifest. Raises std::runtime_error when the file is larger than
/// kMaxManifestBytes or cannot be read.
std::string ReadManifestText(const std::filesystem::path& path);

/// One package as the server offered it.
struct TFetchedPackage {
  /// The manifest's whole text.
  std::string manifest;
  /// The package file as the server described it before it was fetched.
  TRemoteFileInfo file;
  bool operator==(const TFetchedPackage&) const = default;
};

/// What became of a fetched package.
enum class TFetchOutcome {
  /// It is in place.
  Installed,
  /// It is not newer than what is in place: nothing to fetch until the server's file changes.
  NotNewer,
  /// It cannot be used: nothing to fetch until the manifest or the server's file changes.
  Refused,
  /// The station could not use it for a fault of its own and a disruptive remedy (a Firebird
  /// set-up) was asked for it: the package is fetched again, the remedy not asked again for it.
  RemedyAsked,
  /// Its files could not be copied into place (a fault of the station): the programs its install
  /// closes are not closed again for it before the server's file changes or a back-off passes.
  CopyFailed,
  /// It came down whole and nothing became of it yet: a later run uses the file it keeps instead
  /// of fetching it again.
  Fetched,
  /// The disk lacked the free space or inodes to unpack or copy it (a fault of the station): it
  /// was removed, and is not fetched again before the server's file changes or its wait passes.
  NoRoom
};

struct TFetchRecord {
  TFetchedPackage package;
  TFetchOutcome outcome = TFetchOutcome::Installed;
  /// Why (a refusal's reason), on one line.
  std::string detail;
  /// When it happened, seconds since 1970 by the station's clock; -1 when not kept.
  int64_t at = -1;
  /// Seconds from `at` before the package is tried again; -1 when not kept.
  int64_t wait = -1;
};

class TFetchRecordFile;

/// A download kept until it is installed or refused: fetches the server's `offered` file to
/// `target` with `get`, which writes it there whole or not at all and never more than the bound it
/// is given (the server's size, or what the disk can spare beside kKeepFreeBytes), then records it
/// fetched whole (TFetchOutcome::Fetched) in `records`. Raises std::runtime_error when the disk
/// cannot take it (nothing fetched) and when it came down at another size than the server's
/// (removed: fetched again at the next run). Answers the error of a record that could not be
/// written, empty when it was: the download is then only fetched again at the next run.
std::string FetchAndKeep(const std::filesystem::path& target, const TFetchRecordFile& records,
                         const TFetchedPackage& offered,
                         const std::function<void(int64_t bound)>& get);

/// True when `target`, which a record names as the server's `file` fetched whole, still has the
/// server's size (any size when the server gave none): the kept download is used, not fetched.
bool KeptWhole(const std::filesystem::path& target, const TRemoteFileInfo& file);

/// The record of the last package a job fetched, kept in one file.
class TFetchRecordFile {
 public:
  explicit TFetchRecordFile(std::filesystem::path path) : FPath(std::move(path)) {}

  /// The record; none without a file or with one that cannot be read.
  std::optional<TFetchRecord> Read() const;
  /// Replaces the record, whole or not at all, also across a power cut; the detail is kept on one
  /// line and clipped to 1 KiB. Raises std::system_error.
  void Write(const TFetchRecord& record) const;

 private:
  std::filesystem::path FPath;
};

}  // namespace kestrune
