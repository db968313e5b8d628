// A program's file version (the version resource of the original platform) is a one-line file
// "<program>.version" beside the program, written when the program is installed.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune {

/// The answer for a program without version information.
inline constexpr const char* kVersionNotAvailable = "Value Not Available";

/// The path of the version file that belongs to `program`.
std::filesystem::path VersionFilePath(const std::filesystem::path& program);

/// The first line of the program's version file, trimmed; "Value Not Available" when the file is
/// missing, unreadable or its first line is blank.
std::string GetFileVersionString(const std::filesystem::path& program);

}  // namespace kestrune
