#include "common/system_utils.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace kestrune {

namespace {
namespace fs = std::filesystem;

int computeUtcOffsetMinutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
}

// Both taken while static objects are built, that is on the main thread before the program runs.
const std::thread::id gMainThreadId = std::this_thread::get_id();
const int gUtcOffsetMinutes = computeUtcOffsetMinutes();

std::mutex gWorkstationLock;
std::string gWorkstationName;

std::string upperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

fs::path& exePath() {
  static fs::path path = fs::read_symlink("/proc/self/exe");
  return path;
}
}  // namespace

std::string ExceptionClassName(const std::exception& e) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

std::string GetWorkstationName() {
  std::lock_guard g(gWorkstationLock);
  if (gWorkstationName.empty()) {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) == 0) gWorkstationName = upperAscii(name);
  }
  if (gWorkstationName.empty()) throw std::runtime_error("Cannot retrieve computer name.");
  return gWorkstationName;
}

void SetExePath(std::filesystem::path path) { exePath() = std::move(path); }

std::string GetExeFolder() { return exePath().parent_path().string() + "/"; }

std::string GetExeName() { return exePath().filename().string(); }

int UtcOffsetMinutes() { return gUtcOffsetMinutes; }

std::string OSErrorText(int errorCode) {
  char buffer[256];
  return strerror_r(errorCode, buffer, sizeof(buffer));
}

std::string LastOSErrorText() { return OSErrorText(errno); }

int64_t GetFileSizeBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

void SyncToDisk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!synced)
    throw std::system_error(error, std::generic_category(),
                            "Cannot sync \"" + path.string() + "\"");
}

bool IsMainThread() { return std::this_thread::get_id() == gMainThreadId; }

}  // namespace kestrune
