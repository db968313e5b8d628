// The local Firebird server as the agent reaches it: the connection text of a database file and
// the agent's own database user.
#pragma once

#include <memory>
#include <string>

namespace kestrune {

class TIBDatabase;

/// "127.0.0.1/<fbPort>:<path>", or "127.0.0.1:<path>" when fbPort is empty.
std::string GetLocalConnectionString(const std::string& fbPort, const std::string& path);

/// The agent's own database user. Settings whose defaults are the built-in account; the
/// password is never logged.
struct TAgentDbUser {
  std::string UserName = "jcowmzuoup";
  std::string Password = "fernwick";
};
/// Replaces the account (from the station's parameters, at start-up).
void SetAgentDbUser(const TAgentDbUser& user);
TAgentDbUser GetAgentDbUser();

/// The account the local server runs as on a Linux station.
inline constexpr const char* kFirebirdServerAccount = "firebird";

/// Gives the server's account read and write access to a database file the agent wrote: the
/// file joins the server's group (and its owner too when the agent runs as root), mode 0660.
/// Raises std::runtime_error when that is not allowed.
void MakeAccessibleToServer(const std::string& path);
/// Creates the folder and its missing parents, each open to every account for reading and
/// passing through (0755): the agent's umask keeps what it creates its own, and the server,
/// another account, must reach the files in it. Raises std::runtime_error when it cannot.
void CreateFolderForServer(const std::string& folder);

/// A connection, not yet open, to a file on the local server as the agent's user, dialect 3.
std::unique_ptr<TIBDatabase> CreateLocalConnection(const std::string& fbPort,
                                                   const std::string& path);
/// A connection, not yet open, to the database a connection text names (another station's
/// too) as the agent's user, dialect 3.
std::unique_ptr<TIBDatabase> CreateAgentConnection(const std::string& connectionText);

}  // namespace kestrune
