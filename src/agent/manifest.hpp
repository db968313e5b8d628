// Manifests and parameter files as the jobs read them: Name=Value lines, the first "=" separating
// name and value, names matched without regard to case.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune {

/// The file's lines without their line ends; none when the file does not exist. Raises
/// std::runtime_error when an existing file cannot be read.
std::vector<std::string> ReadFileLines(const std::filesystem::path& path);

/// The value of the first line named `key`, without leading and trailing blanks (versions are
/// compared with trimmed file versions); empty when there is none.
std::string NameValue(const std::vector<std::string>& lines, const std::string& key);

/// The value of `key` in the manifest file; empty when the file or the key is missing.
std::string ReadManifestValue(const std::filesystem::path& path, const std::string& key);

/// Writes `content` to `path` through a temporary file synced to the disk and renamed into place,
/// then syncs the folder, so the path holds the old or the new text, whole, also after a power
/// cut; the new file is never readable by more than the old one was. Raises std::system_error.
void ReplaceFileText(const std::filesystem::path& path, const std::string& content);

}  // namespace kestrune
