#include "platform/station_share.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrune {

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string CentralShareFolder(const std::string& computer, const std::string& share,
                               const std::filesystem::path& sharesRoot) {
  if (!IsPlainName(computer))
    throw std::invalid_argument("Invalid central computer name: \"" + computer + "\"");
  if (!IsPlainName(share)) throw std::invalid_argument("Invalid share name: \"" + share + "\"");
  return (sharesRoot / computer / share).string() + "/";
}

}  // namespace kestrune
