#include "platform/firebird_install.hpp"

#include <charconv>
#include <optional>
#include <utility>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

/// "major.minor" as a pair; empty for any other text.
std::optional<std::pair<int, int>> parseVersion(const std::string& text) {
  const auto dot = text.find('.');
  if (dot == std::string::npos) return std::nullopt;
  int major = 0, minor = 0;
  const char* end = text.data() + text.size();
  const auto r1 = std::from_chars(text.data(), text.data() + dot, major);
  const auto r2 = std::from_chars(text.data() + dot + 1, end, minor);
  if (r1.ec != std::errc() || r1.ptr != text.data() + dot || dot == 0) return std::nullopt;
  if (r2.ec != std::errc() || r2.ptr != end || dot + 1 == text.size()) return std::nullopt;
  return std::make_pair(major, minor);
}

}  // namespace

std::string GetFirebirdInstanceFolder(const fs::path& root) {
  std::optional<std::pair<int, int>> best;
  fs::path bestFolder;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const auto version = parseVersion(entry.path().filename().string());
    if (!version || !fs::exists(entry.path() / "firebird.conf", ec)) continue;
    if (!best || *version > *best) {
      best = version;
      bestFolder = entry.path();
    }
  }
  return best ? bestFolder.string() + "/" : std::string();
}

bool IsFirebird25OrLater(const std::string& instanceFolder) {
  fs::path folder(instanceFolder);
  if (!folder.has_filename()) folder = folder.parent_path();
  const auto version = parseVersion(folder.filename().string());
  return version && *version >= std::make_pair(2, 5);
}

}  // namespace kestrune
