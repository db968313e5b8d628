#include "common/stored_password.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/base64.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

namespace {
constexpr std::string_view kStoredPrefix = "qf1";
constexpr std::string_view kPasswordFileName = "pwd.qf";
constexpr std::string_view kPointerFileName = "pwd.ptr";

using TTextDict = std::unordered_map<std::string, std::string>;

// Filled as calls are made and never emptied: a file changed while the agent runs is not read
// again for a path already asked.
struct TPasswordCaches {
  std::mutex Lock;
  TTextDict Answers;    // alias and folder -> password file
  TTextDict Exists;     // path -> "1" or ""
  TTextDict Pointers;   // pointer file -> password file it leads to
  TTextDict Passwords;  // password file and alias -> password
};

TPasswordCaches& caches() {
  static TPasswordCaches c;
  return c;
}

std::mutex gSettingsLock;
std::string gQuenfoldFolder = "/opt/quenfold";
std::string gDefaultDbAdminPassword = "quillpond";

// Two texts as one key; the separator keeps ("ab", "c") and ("a", "bc") apart.
std::string joinKey(std::string_view a, std::string_view b) {
  return std::string(a) + '\0' + std::string(b);
}

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string stripCR(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password file the pointer file's first line leads to: the file it names, or "pwd.qf" in
// the folder it names; empty when there is no pointer or no such file.
std::string followPointer(const std::string& pointer,
                          const std::function<bool(const std::string&)>& exists) {
  if (!exists(pointer)) return {};
  std::ifstream in(pointer);
  std::string line;
  std::getline(in, line);
  line = Trim(stripCR(line));
  if (line.empty()) return {};
  if (LowerCase(line).find(kPasswordFileName) != std::string::npos)
    line = line.substr(0, line.rfind('/') + 1);
  std::string candidate = withSlash(line) + std::string(kPasswordFileName);
  return exists(candidate) ? candidate : std::string();
}
}  // namespace

std::string EncodeStoredPassword(std::string_view password) {
  return std::string(kStoredPrefix) + EncodeBase64(Utf8ToAnsi(password));
}

std::string DecodeStoredPassword(std::string_view text) {
  if (!text.starts_with(kStoredPrefix)) return std::string(text);
  return AnsiToUtf8(DecodeBase64(text.substr(kStoredPrefix.size())));
}

std::string UnscrambleTriplets(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i + 3 <= out.size(); i += 3) std::swap(out[i], out[i + 2]);
  return out;
}

void SetQuenfoldFolder(std::string folder) {
  std::lock_guard g(gSettingsLock);
  gQuenfoldFolder = std::move(folder);
}

std::string QuenfoldFolder() {
  std::lock_guard g(gSettingsLock);
  return gQuenfoldFolder;
}

void SetDefaultDbAdminPassword(std::string password) {
  std::lock_guard g(gSettingsLock);
  gDefaultDbAdminPassword = std::move(password);
}

std::string DefaultDbAdminPassword() {
  std::lock_guard g(gSettingsLock);
  return gDefaultDbAdminPassword;
}

std::string GetPasswordFilePath(std::string_view alias, std::string_view folder) {
  TPasswordCaches& c = caches();
  // A busy cache is not waited for: the search then runs without it.
  std::unique_lock lock(c.Lock, std::defer_lock);
  for (int attempt = 0; attempt < 6 && !lock.try_lock(); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool useCache = lock.owns_lock();

  auto cached = [&](TTextDict& dict, const std::string& key, std::string& value) {
    if (!useCache) return false;
    auto it = dict.find(key);
    if (it == dict.end()) return false;
    value = it->second;
    return true;
  };
  auto store = [&](TTextDict& dict, const std::string& key, const std::string& value) {
    if (useCache) dict[key] = value;
  };
  auto exists = [&](const std::string& path) {
    std::string known;
    if (cached(c.Exists, path, known)) return !known.empty();
    std::error_code ec;
    bool found = std::filesystem::is_regular_file(path, ec);
    store(c.Exists, path, found ? "1" : "");
    return found;
  };

  const std::string key = joinKey(alias, folder);
  std::string answer;
  if (cached(c.Answers, key, answer)) return answer;

  answer = withSlash(std::string(folder)) + std::string(kPasswordFileName);
  if (!exists(answer)) {
    const std::string base = withSlash(QuenfoldFolder());
    const std::string pointer = base + std::string(kPointerFileName);
    if (!cached(c.Pointers, pointer, answer)) {
      answer = followPointer(pointer, exists);
      store(c.Pointers, pointer, answer);
    }
    if (answer.empty()) {
      answer = base + std::string(kPasswordFileName);
      if (!exists(answer)) answer.clear();
    }
  }
  store(c.Answers, key, answer);
  return answer;
}

std::string GetDbPassword(std::string_view alias, std::string_view passwordFile) {
  TPasswordCaches& c = caches();
  const std::string key = joinKey(passwordFile, alias);
  std::string password;
  bool known;
  {
    std::lock_guard g(c.Lock);
    auto it = c.Passwords.find(key);
    known = it != c.Passwords.end();
    if (known) password = it->second;
  }
  std::error_code ec;
  if (!known && !passwordFile.empty() && std::filesystem::exists(passwordFile, ec)) {
    std::ifstream in{std::string(passwordFile)};
    if (!in) throw std::runtime_error("Cannot open file \"" + std::string(passwordFile) + "\"");
    const std::string aliasKey = LowerCase(alias) + "=";
    std::string fallback, line;
    bool found = false;
    while (!found && std::getline(in, line)) {
      std::string entry = AnsiToUtf8(DecodeBase64(UnscrambleTriplets(stripCR(line))));
      std::string value = entry.substr(entry.find('=') + 1);
      if (UpperCase(entry).starts_with("ALL=")) fallback = value;
      if (LowerCase(entry).starts_with(aliasKey)) password = value, found = true;
    }
    if (!found) password = fallback;
  }
  if (!known) {
    std::lock_guard g(c.Lock);
    c.Passwords[key] = password;
  }
  return password.empty() ? DefaultDbAdminPassword() : password;
}

}  // namespace kestrune
