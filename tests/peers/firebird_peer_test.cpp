// The Firebird peer that scripts/test starts: create a database through the client library,
// write a row, read it back, and drop the database. And the peer's start and stop leave any other
// Firebird server alone.
#include <firebird/Interface.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "support/test_env.hpp"

using namespace Firebird;

namespace {
using kestrune::test::Env;
namespace fs = std::filesystem;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

/// Whether the server on the loopback port lets SYSDBA with the password into its service manager.
bool Answers(const std::string& port, const std::string& password) {
  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper status(master->getStatus());
  IProvider* provider = master->getDispatcher();
  IXpbBuilder* spb = nullptr;
  bool answered = false;
  try {
    spb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::SPB_ATTACH, nullptr, 0);
    spb->insertString(&status, isc_spb_user_name, "SYSDBA");
    spb->insertString(&status, isc_spb_password, password.c_str());
    const std::string name = "127.0.0.1/" + port + ":service_mgr";
    IService* svc = provider->attachServiceManager(&status, name.c_str(),
                                                   spb->getBufferLength(&status),
                                                   spb->getBuffer(&status));
    svc->detach(&status);
    answered = true;
  } catch (const FbException&) {
  }
  if (spb) spb->dispose();
  status.dispose();
  provider->release();
  return answered;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

/// The exported values of an env file.
std::map<std::string, std::string> EnvFile(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.rfind("export ", 0) == 0 && eq != std::string::npos)
      values[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return values;
}

bool ProcessAlive(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  return (in >> pid) && pid > 0 && fs::exists("/proc/" + std::to_string(pid));
}
}  // namespace

TEST(FirebirdPeer, StartAndStopLeaveAnotherServerAlone) {
  ASSERT_FALSE(Env("ISC_PASSWORD").empty())
      << "start the peer first: tests/peers/firebird start, then source its env file";
  const std::string script = std::string(KESTRUNE_PEERS_SOURCE_DIR) + "/firebird";
  const fs::path base = fs::path("/var/tmp") / ("kfbpeer_" + std::to_string(getpid()));
  const fs::path other = base / "other", peers = base / "peers";
  fs::remove_all(base);
  const std::string inPeers = "KESTRUNE_PEERS_DIR=" + peers.string() + " " + script;
  std::map<std::string, std::string> env;
  // Whatever fails, both servers end and their folders go.
  struct TCleanUp {
    std::function<void()> f;
    ~TCleanUp() { f(); }
  } cleanUp{[&] {
    Shell(inPeers + " stop >/dev/null");
    Shell(script + " stop " + other.string());
    // The folders the peer serves, above its root's scratch folder.
    if (!env["KESTRUNE_FB_SCRATCH"].empty())
      fs::remove_all(fs::path(env["KESTRUNE_FB_SCRATCH"]).parent_path().parent_path());
    fs::remove_all(base);
  }};
  // An unrelated server first: a private one, with a password and a port of its own.
  const std::string otherPort = std::to_string(FreePort()), otherPassword = "other-" + otherPort;
  ASSERT_EQ(Shell("ISC_PASSWORD=" + otherPassword + " " + script + " start " + other.string() + " " +
                otherPort),
            0);
  std::string otherPid;
  std::ifstream(other / "pid") >> otherPid;
  ASSERT_TRUE(Answers(otherPort, otherPassword));

  // The peer's start and stop, as another checkout's suite runs them.
  EXPECT_EQ(Shell(inPeers + " start"), 0);
  env = EnvFile(peers / "firebird.env");
  const std::string port = env["KESTRUNE_FB_PORT"], password = env["ISC_PASSWORD"];
  EXPECT_FALSE(port.empty() || port == otherPort || password.empty() || password == otherPassword);
  EXPECT_TRUE(Answers(port, password));
  EXPECT_FALSE(Answers(otherPort, password));
  EXPECT_EQ(Shell(inPeers + " stop"), 0);
  EXPECT_FALSE(Answers(port, password));

  // The other server is the same process, and still answers to its own password; so does the
  // suite's.
  std::string otherPidAfter;
  std::ifstream(other / "pid") >> otherPidAfter;
  EXPECT_EQ(otherPidAfter, otherPid);
  EXPECT_TRUE(ProcessAlive(other / "pid"));
  EXPECT_TRUE(Answers(otherPort, otherPassword));
  EXPECT_TRUE(Answers(Env("KESTRUNE_FB_PORT"), Env("ISC_PASSWORD")));
}

TEST(FirebirdPeer, CreateWriteReadDrop) {
  const std::string user = Env("ISC_USER"), password = Env("ISC_PASSWORD");
  const std::string scratch = Env("KESTRUNE_FB_SCRATCH");
  ASSERT_FALSE(password.empty() || scratch.empty())
      << "start the peer first: tests/peers/firebird start, then source its env file";
  const std::string path = Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" + scratch +
                           "/peer_" + std::to_string(getpid()) + ".fdb";

  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper status(master->getStatus());
  IProvider* provider = master->getDispatcher();
  IXpbBuilder* dpb = nullptr;
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
  try {
    dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status, isc_dpb_user_name, user.c_str());
    dpb->insertString(&status, isc_dpb_password, password.c_str());
    dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
    att = provider->createDatabase(&status, path.c_str(), dpb->getBufferLength(&status),
                                   dpb->getBuffer(&status));
    tra = att->startTransaction(&status, 0, nullptr);
    att->execute(&status, tra, 0, "create table peer_check (id integer, name varchar(20))", 3,
                 nullptr, nullptr, nullptr, nullptr);
    tra->commitRetaining(&status);
    att->execute(&status, tra, 0, "insert into peer_check values (42, 'kestrune')", 3, nullptr,
                 nullptr, nullptr, nullptr);
    tra->commitRetaining(&status);

    struct Row {
      ISC_LONG id;
      short idNull;
      struct {
        unsigned short len;
        char str[20];
      } name;
      short nameNull;
    };
    IMetadataBuilder* mb = master->getMetadataBuilder(&status, 2);
    mb->setType(&status, 0, SQL_LONG + 1);
    mb->setLength(&status, 0, sizeof(ISC_LONG));
    mb->setType(&status, 1, SQL_VARYING + 1);
    mb->setLength(&status, 1, 20);
    mb->setCharSet(&status, 1, 0);
    IMessageMetadata* meta = mb->getMetadata(&status);
    mb->release();
    // Offsets of the client's message layout for the two fields.
    const unsigned idOff = meta->getOffset(&status, 0), idNullOff = meta->getNullOffset(&status, 0);
    const unsigned nameOff = meta->getOffset(&status, 1);
    std::string buffer(meta->getMessageLength(&status), '\0');
    IResultSet* rs = att->openCursor(&status, tra, 0, "select id, name from peer_check", 3, nullptr,
                                     nullptr, meta, nullptr, 0);
    ASSERT_EQ(rs->fetchNext(&status, buffer.data()), int{IStatus::RESULT_OK});
    const char* b = buffer.data();
    EXPECT_EQ(*reinterpret_cast<const short*>(b + idNullOff), 0);
    EXPECT_EQ(*reinterpret_cast<const ISC_LONG*>(b + idOff), 42);
    unsigned short len = *reinterpret_cast<const unsigned short*>(b + nameOff);
    EXPECT_EQ(std::string(b + nameOff + sizeof(unsigned short), len), "kestrune");
    EXPECT_EQ(rs->fetchNext(&status, buffer.data()), int{IStatus::RESULT_NO_DATA});
    rs->close(&status);
    meta->release();
    tra->commit(&status);
    tra = nullptr;
    att->dropDatabase(&status);
    att = nullptr;
  } catch (const FbException& e) {
    char text[1024];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    ADD_FAILURE() << text;
    if (tra) tra->release();
    if (att) {
      try {
        att->dropDatabase(&status);
      } catch (const FbException&) {
        att->release();
      }
    }
  }
  if (dpb) dpb->dispose();
  status.dispose();
  provider->release();
}
