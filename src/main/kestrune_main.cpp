#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {
std::filesystem::path exeFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}
}  // namespace

int main() {
  fmt::print("Kestrune {}\n", KESTRUNE_VERSION);
  fmt::print("log folder: {}\n", (exeFolder() / "logs").string() + "/");
  return 0;
}
