// A station for the agent's own shell run as a process: a scratch folder with the agent's copy and
// its bus, in test mode, whose parameter-file server is a loopback port that takes connections and
// never answers. The parameter-file download the start schedules 5 seconds later then waits in its
// transfer, a long job that ends only at its cancel point or its time-outs (about two minutes).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "peers/pns/test_pns_server.hpp"
#include "support/agent_process.hpp"

namespace kestrune::test {

/// The line the parameter-file download logs just before its transfer starts.
inline constexpr const char* kIniDownloadLine = "Download of Kestrune.ini";
/// The agent's name for that job.
inline constexpr const char* kIniJobName = "Kestrune Ini Download Job";

class TShellStation : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kshell-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    Station = templ;
    std::filesystem::create_directories(Bus());
    setenv("KESTRUNE_BUS_DIR", Bus().c_str(), 1);
    int port = 0;
    FSilent = ListenOnLoopback(port);  // never accepted: the kernel completes the connections
    Agent = std::make_unique<TAgentProcess>(KESTRUNE_PATH, Station,
                                            "Ksh" + std::to_string(getpid() % 1000000), Bus());
    std::ofstream(Agent->Ini()) << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n"
                                << "INI_FTP_HOST=127.0.0.1\nINI_FTP_PORT=" << port << "\n";
    // The download first makes sure the guardian runs; this one only says it started.
    const auto guardian = Station / "kestruneguard";
    std::ofstream(guardian) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(guardian, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    Agent.reset();
    ::close(FSilent);
    std::error_code ec;
    std::filesystem::remove_all(Station, ec);
  }

  std::filesystem::path Bus() const { return Station / "bus"; }

  std::filesystem::path Station;
  std::unique_ptr<TAgentProcess> Agent;

 private:
  int FSilent = -1;
};

}  // namespace kestrune::test
