#include "platform/station_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/socket_file.hpp"
#include "platform/station_share.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSocketSuffix = ".sock";

std::system_error lastError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

bool toSockAddr(const fs::path& path, sockaddr_un& addr) {
  const std::string& s = path.native();
  addr = {};
  addr.sun_family = AF_UNIX;
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

std::string encode(const TBusMessage& msg) {
  if (msg.Name.empty() || msg.Name.find_first_of(" \t\r\n") != std::string::npos)
    throw std::invalid_argument("bus message name must be one word: " + msg.Name);
  return msg.Name + " " + std::to_string(msg.WParam) + " " + std::to_string(msg.LParam);
}

bool parseNumber(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<TBusMessage> decode(std::string_view text) {
  const auto first = text.find(' ');
  const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos) return std::nullopt;
  TBusMessage msg;
  msg.Name = std::string(text.substr(0, first));
  if (!parseNumber(text.substr(first + 1, second - first - 1), msg.WParam) ||
      !parseNumber(text.substr(second + 1), msg.LParam))
    return std::nullopt;
  return msg;
}

/// The process id in a member's file name "<program>.<pid>.sock"; 0 when the name is not one.
pid_t memberPid(const std::string& fileName) {
  if (fileName.size() <= kSocketSuffix.size() || !fileName.ends_with(kSocketSuffix)) return 0;
  const std::string_view stem(fileName.data(), fileName.size() - kSocketSuffix.size());
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::uint32_t pid = 0;
  return parseNumber(stem.substr(dot + 1), pid) ? static_cast<pid_t>(pid) : 0;
}

class TSendSocket {
 public:
  TSendSocket() : FFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (FFd < 0) throw lastError("station bus socket");
  }
  ~TSendSocket() { close(FFd); }
  TSendSocket(const TSendSocket&) = delete;
  TSendSocket& operator=(const TSendSocket&) = delete;

  /// Sends without blocking to a member's socket file (never through a link or a second name of
  /// a socket elsewhere), only one of `owner` when given; a refused destination is a socket file
  /// nobody holds any more.
  bool Send(const fs::path& to, const std::string& datagram,
            std::optional<uid_t> owner = std::nullopt) const {
    const int member = OpenSocketFile(to, owner);
    if (member < 0) return false;
    sockaddr_un addr;
    const bool addressed = toSockAddr(DescriptorPath(member), addr);
    const auto sent =
        addressed ? sendto(FFd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))
                  : -1;
    const int err = errno;
    close(member);
    if (sent >= 0) return true;
    if (addressed && err == ECONNREFUSED) unlink(to.c_str());
    return false;
  }

 private:
  int FFd;
};

}  // namespace

fs::path DefaultStationBusFolder() {
  const char* dir = std::getenv("KESTRUNE_BUS_DIR");
  return dir && *dir ? fs::path(dir) : fs::path("/run/kestrune/bus");
}

fs::path StationRunFolder(const fs::path& busFolder) {
  fs::path bus = fs::absolute(busFolder).lexically_normal();
  if (!bus.has_filename()) bus = bus.parent_path();  // "/run/kestrune/bus/"
  return bus.parent_path();
}

std::optional<uid_t> ProcessUser(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

int BroadcastOnStationBus(const fs::path& folder, const TBusMessage& msg) {
  const std::string datagram = encode(msg);
  TSendSocket sock;
  int delivered = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (memberPid(entry.path().filename().string()) != 0 && sock.Send(entry.path(), datagram))
      ++delivered;
  }
  return delivered;
}

bool SendToBusMember(const fs::path& folder, pid_t pid, const TBusMessage& msg) {
  const std::string datagram = encode(msg);
  // Any member of the station may name a socket after another program's process; only one of the
  // process's own account can be that program's.
  const auto owner = ProcessUser(pid);
  if (!owner) return false;
  TSendSocket sock;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (memberPid(entry.path().filename().string()) == pid &&
        sock.Send(entry.path(), datagram, owner))
      return true;
  }
  return false;
}

TStationBus::TStationBus(fs::path folder, const std::string& programName)
    : FFolder(std::move(folder)) {
  if (!IsPlainName(programName))
    throw std::invalid_argument("bad program name for the bus: " + programName);
  std::error_code ec;
  fs::create_directories(FFolder, ec);
  // Sticky: a member of the station's group cannot remove or replace another's socket. Only the
  // folder's owner can set it; the installer makes a shared folder so.
  struct stat st {};
  if (stat(FFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & S_ISVTX) == 0)
    chmod(FFolder.c_str(), (st.st_mode & 07777) | S_ISVTX);
  FPath = FFolder / (programName + "." + std::to_string(getpid()) + std::string(kSocketSuffix));
  sockaddr_un addr;
  if (!toSockAddr(FPath, addr))
    throw std::invalid_argument("bus folder path too long: " + FPath.string());
  FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FSocket < 0) throw lastError("station bus socket");
  // A file of this name was left by an earlier process with the same id; it is dead.
  unlink(FPath.c_str());
  if (bind(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    auto err = lastError("cannot join the station bus at " + FPath.string());
    close(FSocket);
    throw err;
  }
  // Members of the station's group must be able to post to this socket.
  try {
    SetSocketFileMode(FPath, 0660);
  } catch (...) {
    close(FSocket);
    throw;
  }
}

TStationBus::~TStationBus() {
  unlink(FPath.c_str());
  close(FSocket);
}

int TStationBus::NotifyStation(std::uint32_t code) const {
  return BroadcastOnStationBus(FFolder, TBusMessage{kAgentPosMessage, code, 0});
}

std::optional<TBusMessage> TStationBus::TryReceive() {
  char buf[256];
  for (;;) {
    const auto n = recv(FSocket, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (auto msg = decode(std::string_view(buf, static_cast<std::size_t>(n)))) return msg;
  }
}

std::optional<TBusMessage> TStationBus::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto msg = TryReceive()) return msg;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{FSocket, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace kestrune
