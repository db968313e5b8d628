// The transfer cases against OpenSSH by password and by key, and what the SFTP side does alone:
// remote-path rules, the host-key check, the key file.
#include "transfer_cases.hpp"

namespace kestrune::testing {

// Builds the peer for one parameter name. "key" logs in by key as the key user, and its bad-login
// user is the password account's user. Any other name logs in by password, with the same user for
// both logins. The known_hosts file lives in the case's scratch folder, so each case starts
// without recorded hosts. The port goes through atoi, so a non-numeric value gives 0.
TPeer makePeer(const std::string& name, const fs::path& scratch) {
  TPeer p;
  p.site.host = Env("KESTRUNE_SFTP_HOST");
  p.site.port = static_cast<uint16_t>(std::atoi(Env("KESTRUNE_SFTP_PORT").c_str()));
  p.site.knownHostsFile = (scratch / "known_hosts").string();
  p.root = Env("KESTRUNE_SFTP_ROOT");
  if (name == "key") {
    p.site.mode = smSFTP_byKey;
    p.site.user = Env("KESTRUNE_SFTP_KEY_USER");
    p.site.privateKeyFile = Env("KESTRUNE_SFTP_KEY_FILE");
    p.badLoginUser = Env("KESTRUNE_SFTP_USER");
  } else {
    p.site.mode = smSFTP_byPassword;
    p.site.user = Env("KESTRUNE_SFTP_USER");
    p.site.password = Env("KESTRUNE_SFTP_PASSWORD");
    p.badLoginUser = p.site.user;
  }
  return p;
}

INSTANTIATE_TEST_SUITE_P(Sftp, TransferCase, ::testing::Values("password", "key"),
                         [](const auto& info) { return info.param; });

TEST(SftpPath, Rules) {
  struct Case {
    std::string folder, file, get, put;
  };
  // Get paths keep a backslash style: "\\pos/sub" gives ".\\pos\\sub\\a.txt". Put paths always use
  // forward slashes. A leading "./" is added unless already there. A trailing separator is kept,
  // so "/" gives ".//pr.zip".
  const Case cases[] = {
      {"/pos", "pos-manifest.txt", "./pos/pos-manifest.txt", "./pos/pos-manifest.txt"},
      {"/db", "pr.zip", "./db/pr.zip", "./db/pr.zip"},
      {"", "pr.zip", "./pr.zip", "./pr.zip"},
      {"/", "pr.zip", ".//pr.zip", ".//pr.zip"},
      {"/db/", "pr.zip", "./db//pr.zip", "./db//pr.zip"},
      {"db", "pr.zip", "./db/pr.zip", "./db/pr.zip"},
      {"./db", "pr.zip", "./db/pr.zip", "./db/pr.zip"},
      {"\\pos\\sub", "a.txt", ".\\pos\\sub\\a.txt", "./pos/sub/a.txt"},
      {"\\pos/sub", "a.txt", ".\\pos\\sub\\a.txt", "./pos/sub/a.txt"},
      {"pos\\sub\\", "a.txt", ".\\pos\\sub\\a.txt", "./pos/sub/a.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sftpGetPath(c.folder, c.file), c.get) << c.folder;
    EXPECT_EQ(sftpPutPath(c.folder, c.file), c.put) << c.folder;
  }
}

class HostKey : public TransferCase {
 protected:
  // Reads the first two whitespace-separated tokens of the server's public key file, the key type
  // and then its body, and returns only the body.
  std::string hostKeyBase64() const {
    std::ifstream in(Env("KESTRUNE_SFTP_HOST_KEY"));
    std::string type, key;
    in >> type >> key;
    return key;
  }
  // Builds a new client from peer.site on every call, so fields a test changes before calling are
  // the ones used. A refused connection surfaces as EQfFtpError.
  void connect() {
    TQFFTP ftp(peer.site.mode, peer.site.privateKeyFile, peer.site.knownHostsFile);
    ftp.Host = peer.site.host;
    ftp.Username = peer.site.user;
    ftp.Password = peer.site.password;
    ftp.Port = peer.site.port;
    ftp.Connect();
  }
};

// The prefix check (rfind at 0) lets the recorded line carry more after the key. The second
// connect must leave the file byte for byte unchanged, so a known host is not appended again.
TEST_P(HostKey, UnknownHostIsRecordedThenRecognised) {
  connect();
  // libcurl records the host without its port ("127.0.0.1 ssh-ed25519 AAAA...").
  const std::string recorded = readFile(peer.site.knownHostsFile);
  EXPECT_EQ(recorded.rfind("127.0.0.1 ssh-ed25519 " + hostKeyBase64(), 0), 0u) << recorded;
  connect();
  EXPECT_EQ(readFile(peer.site.knownHostsFile), recorded);
}

// The file is seeded with a different key for the same host. The refusal must name host and port,
// and the file must keep the seeded line rather than being overwritten.
TEST_P(HostKey, ChangedKeyIsRefused) {
  // A valid ed25519 key that is not the server's.
  const std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAIEoetnxEtZxNoWVhPwmd6QYEq/0TG1W0CiBFKFy0mmzh";
  const std::string line = "127.0.0.1 ssh-ed25519 " + other + "\n";
  writeFile(peer.site.knownHostsFile, line);
  try {
    connect();
    FAIL() << "connected to a host whose key changed";
  } catch (const EQfFtpError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "SSH host key of 127.0.0.1:" + std::to_string(peer.site.port) + " differs"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(readFile(peer.site.knownHostsFile), line);
}

// An empty known-hosts path is refused in both modes. Key mode then restores a known-hosts file
// and points at a key file that does not exist, expecting exactly "Error loading key".
TEST_P(HostKey, NoKnownHostsFileOrKeyFileIsRefused) {
  peer.site.knownHostsFile.clear();
  EXPECT_THROW(connect(), EQfFtpError);
  if (peer.site.mode == smSFTP_byKey) {
    peer.site.knownHostsFile = (local / "known_hosts").string();
    peer.site.privateKeyFile = (local / "missing_key").string();
    try {
      connect();
      FAIL() << "connected without a key";
    } catch (const EQfFtpError& e) {
      EXPECT_STREQ(e.what(), "Error loading key");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sftp, HostKey, ::testing::Values("password", "key"),
                         [](const auto& info) { return info.param; });

}  // namespace kestrune::testing
