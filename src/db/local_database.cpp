#include "db/local_database.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "db/ib_database.hpp"

namespace kestrune {

namespace {
std::mutex gAgentDbUserLock;
TAgentDbUser gAgentDbUser;
}  // namespace

std::string GetLocalConnectionString(const std::string& fbPort, const std::string& path) {
  return fbPort.empty() ? "127.0.0.1:" + path : "127.0.0.1/" + fbPort + ":" + path;
}

void SetAgentDbUser(const TAgentDbUser& user) {
  std::lock_guard lock(gAgentDbUserLock);
  gAgentDbUser = user;
}

TAgentDbUser GetAgentDbUser() {
  std::lock_guard lock(gAgentDbUserLock);
  return gAgentDbUser;
}

void MakeAccessibleToServer(const std::string& path) {
  const passwd* account = getpwnam(kFirebirdServerAccount);
  if (!account)
    throw std::runtime_error(std::string("No account ") + kFirebirdServerAccount +
                             " for the database server on this station.");
  const uid_t owner = geteuid() == 0 ? account->pw_uid : static_cast<uid_t>(-1);
  if (chown(path.c_str(), owner, account->pw_gid) != 0 || chmod(path.c_str(), 0660) != 0)
    throw std::runtime_error("Cannot give the database server access to " + path + ": " +
                             std::strerror(errno));
}

void CreateFolderForServer(const std::string& folder) {
  std::filesystem::path path;
  for (const auto& part : std::filesystem::path(folder).lexically_normal()) {
    path /= part;
    if (part.empty()) continue;  // the end of a folder named with a trailing "/"
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec))
      std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
    if (ec)
      throw std::runtime_error("Cannot create the folder " + path.string() + ": " + ec.message());
  }
}

std::unique_ptr<TIBDatabase> CreateLocalConnection(const std::string& fbPort,
                                                   const std::string& path) {
  return CreateAgentConnection(GetLocalConnectionString(fbPort, path));
}

std::unique_ptr<TIBDatabase> CreateAgentConnection(const std::string& connectionText) {
  auto db = std::make_unique<TIBDatabase>();
  const TAgentDbUser user = GetAgentDbUser();
  db->DatabaseName = connectionText;
  db->UserName = user.UserName;
  db->Password = user.Password;
  db->SQLDialect = 3;
  return db;
}

}  // namespace kestrune
