// The central station's share (a Windows share "\\<computer>\<share>\"),
// reached on Linux as a folder where the share is mounted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune {

/// Where shares of other stations are mounted, one folder per computer and share.
inline constexpr const char* kDefaultSharesRoot = "/mnt/shares/";

/// True for a name that is one path segment and nothing else: not empty, not "." or "..", without
/// "/", "\" or control characters.
bool IsPlainName(std::string_view name);

/// The mounted folder of `share` on `computer`: "<root><computer>/<share>/". The two names come
/// from the reference database, so they are checked first: raises std::invalid_argument when
/// either is not a plain name.
std::string CentralShareFolder(const std::string& computer, const std::string& share,
                               const std::filesystem::path& sharesRoot = kDefaultSharesRoot);

}  // namespace kestrune
