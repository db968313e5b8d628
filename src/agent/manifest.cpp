#include "agent/manifest.hpp"

#include <fstream>
#include <stdexcept>

#include "common/text_utils.hpp"

namespace kestrune {

std::vector<std::string> ReadFileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path.string() + "\".");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string NameValue(const std::vector<std::string>& lines, const std::string& key) {
  const int i = IndexOfName(lines, key);
  return i < 0 ? std::string() : Trim(std::string_view(lines[i]).substr(lines[i].find('=') + 1));
}

std::string ReadManifestValue(const std::filesystem::path& path, const std::string& key) {
  return NameValue(ReadFileLines(path), key);
}

void ReplaceFileText(const std::filesystem::path& path, const std::string& content) {
  const auto tmp = std::filesystem::path(path).concat(".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot create file \"" + tmp.string() + "\".");
    std::error_code ec;
    if (const auto st = std::filesystem::status(path, ec); std::filesystem::exists(st))
      std::filesystem::permissions(tmp, st.permissions());
    out << content;
    out.flush();
    if (!out) throw std::runtime_error("Cannot write file \"" + tmp.string() + "\".");
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace kestrune
