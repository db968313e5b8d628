// The transfer cases against pyftpdlib and vsftpd, passive and active, and what the FTP side
// does alone: progress texts, modes, a server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "transfer_cases.hpp"

namespace kestrune::testing {

TPeer makePeer(const std::string& name, const fs::path&) {
  TPeer p;
  p.site.host = Env("KESTRUNE_FTP_HOST");
  p.site.user = Env("KESTRUNE_FTP_USER");
  p.site.password = Env("KESTRUNE_FTP_PASSWORD");
  const bool vsftpd = name.rfind("vsftpd", 0) == 0;
  p.site.port = static_cast<uint16_t>(
      std::atoi(Env(vsftpd ? "KESTRUNE_FTP_VSFTPD_PORT" : "KESTRUNE_FTP_PYFTPD_PORT").c_str()));
  p.site.passive = name.find("passive") != std::string::npos;
  p.site.mode = smNormalFtp;
  p.root = Env("KESTRUNE_FTP_ROOT");
  p.badLoginUser = p.site.user;
  return p;
}

INSTANTIATE_TEST_SUITE_P(Ftp, TransferCase,
                         ::testing::Values("pyftpd_passive", "pyftpd_active", "vsftpd_passive",
                                           "vsftpd_active"),
                         [](const auto& info) { return info.param; });

TEST(TransferProgress, Texts) {
  struct Case {
    int64_t received, size;
    bool smallInBytes;
    std::string status;
    int pct;
  };
  const Case cases[] = {
      {0, 2048, false, "0 KB / 2 KB downloaded", 0},
      {1023, 4096 * 1024, false, "0 KB / 4096 KB downloaded", 0},
      {1536, 2048, false, "1 KB / 2 KB downloaded", 75},
      {2047, 4096, false, "1 KB / 4 KB downloaded", 50},
      {205, 1000, false, "0 KB / 0 KB downloaded", 21},  // 20.5 rounds up
      {5000, 0, false, "4 KB downloaded", 0},
      {5000, -1, false, "4 KB downloaded", 0},
      {3000000000LL, 4000000000LL, false, "2929687 KB / 3906250 KB downloaded", 75},
      {4095, 10000, true, "4095 bytes / 9 KB downloaded", 41},
      {4096, 0, true, "4 KB downloaded", 0},
      {100, 200, true, "100 bytes / 200 bytes downloaded", 50},
  };
  for (const Case& c : cases) {
    const TTransferProgress p = DownloadProgress(c.received, c.size, c.smallInBytes);
    EXPECT_EQ(p.status, c.status) << c.received << "/" << c.size;
    EXPECT_EQ(p.pct, c.pct) << c.received << "/" << c.size;
  }
}

TEST(QfFtp, UnknownModeRefusesToConnect) {
  TQFFTP ftp(smUnknown);
  try {
    ftp.Connect();
    FAIL() << "no exception";
  } catch (const EQfFtpError& e) {
    EXPECT_STREQ(e.what(), "FTP Connection mode (Normal/SFTP) has not been set.");
  }
  EXPECT_THROW(ftp.MakeDir("/x"), EQfFtpError);
  EXPECT_FALSE(ftp.Connected());
}

TEST(QfFtp, KnownHostsFileLivesBesideTheParameterFile) {
  EXPECT_EQ(knownHostsFileBeside("/opt/pos/bin/Kestrune.ini"), "/opt/pos/bin/Kestrune.known_hosts");
}

// A server that accepts the connection and never says a word must end the transfer with an
// error before the job's stall time-out, not hang until the scheduler kills the job.
TEST(QfFtp, SilentServerEndsWithAnErrorBeforeTheStallTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  TRecordingMonitor m;
  m.stallSec = 2;
  TFtpSite site;
  site.host = "127.0.0.1";
  site.port = ntohs(addr.sin_port);
  site.user = "nobody";
  for (TQfFtpSSHMode mode : {smNormalFtp, smSFTP_byPassword}) {
    site.mode = mode;
    site.knownHostsFile = "/nonexistent/known_hosts";
    EXPECT_THROW(DownloadFromFtp(kNoNode, &m, site, "/", "f", "/tmp"), EQfFtpError);
  }
  ::close(listener);
}

}  // namespace kestrune::testing
