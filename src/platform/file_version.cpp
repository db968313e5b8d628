#include "platform/file_version.hpp"

#include <fstream>

namespace kestrune {

std::filesystem::path VersionFilePath(const std::filesystem::path& program) {
  std::filesystem::path p = program;
  p += ".version";
  return p;
}

std::string GetFileVersionString(const std::filesystem::path& program) {
  std::ifstream in(VersionFilePath(program));
  std::string line;
  if (!in || !std::getline(in, line)) return kVersionNotAvailable;
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return kVersionNotAvailable;
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace kestrune
