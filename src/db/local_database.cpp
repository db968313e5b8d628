#include "db/local_database.hpp"

#include <mutex>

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

std::unique_ptr<TIBDatabase> CreateLocalConnection(const std::string& fbPort,
                                                   const std::string& path) {
  auto db = std::make_unique<TIBDatabase>();
  const TAgentDbUser user = GetAgentDbUser();
  db->DatabaseName = GetLocalConnectionString(fbPort, path);
  db->UserName = user.UserName;
  db->Password = user.Password;
  db->SQLDialect = 3;
  return db;
}

}  // namespace kestrune
