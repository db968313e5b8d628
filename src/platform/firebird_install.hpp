// Where the local Firebird server is installed (the "DefaultInstance" registry value of the
// original platform). Debian installs each server version in its own folder named after the version
// ("/usr/lib/x86_64-linux-gnu/firebird/3.0/"), holding the server's firebird.conf.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune {

/// The folder that holds one folder per installed Firebird version.
inline constexpr const char* kDefaultFirebirdRoot = "/usr/lib/x86_64-linux-gnu/firebird";

/// The folder of the installed server with the highest version under `root`, with a trailing "/";
/// empty when no server is installed there.
std::string GetFirebirdInstanceFolder(const std::filesystem::path& root = kDefaultFirebirdRoot);

/// True when the instance folder names a server of version 2.5 or later; false for an empty folder
/// or one whose name is not a version.
bool IsFirebird25OrLater(const std::string& instanceFolder);

}  // namespace kestrune
