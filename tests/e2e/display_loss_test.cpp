// The display server ends under a running agent (its own Xvfb, from tests/peers/xvfb, stopped):
// Qt cannot go on, and the agent ends in order instead of being cut by it: the running job is
// cancelled and ends, and the log is whole up to its last line.
#include <sys/wait.h>

#include <sstream>

#include "shell_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class DisplayLoss : public TShellStation {
 protected:
  // The Xvfb peer with its state in the station, so the test's display is its own.
  int xvfb(const std::string& verb) {
    const std::string command = "KESTRUNE_PEERS_DIR='" + (Station / "peers").string() + "' '" +
                                KESTRUNE_E2E_DIR + "/../peers/xvfb' " + verb + " >/dev/null";
    return std::system(command.c_str());
  }
  void TearDown() override {
    xvfb("stop");
    TShellStation::TearDown();
  }
};

TEST_F(DisplayLoss, TheAgentEndsInOrderWithItsLogWhole) {
  ASSERT_EQ(xvfb("start"), 0) << "Xvfb and xauth are needed (scripts/install-deps)";
  std::ifstream env(Station / "peers" / "xvfb.env");
  for (std::string line; std::getline(env, line);) {
    std::istringstream words(line.substr(line.find(' ') + 1));
    std::string assignment;
    words >> assignment;
    const auto eq = assignment.find('=');
    if (assignment.rfind("KESTRUNE_XVFB_DISPLAY=", 0) == 0)
      setenv("DISPLAY", assignment.substr(eq + 1).c_str(), 1);
    if (assignment.rfind("KESTRUNE_XVFB_XAUTHORITY=", 0) == 0)
      setenv("XAUTHORITY", assignment.substr(eq + 1).c_str(), 1);
  }
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  Agent->Arguments.clear();
  ASSERT_TRUE(Agent->Start());
  ASSERT_TRUE(WaitUntil([&] { return Agent->Logged(kIniDownloadLine); }, seconds(60)))
      << Agent->LogText();

  ASSERT_EQ(xvfb("stop"), 0);
  const auto status = Agent->EndWithin(0, seconds(60));
  ASSERT_TRUE(status.has_value()) << "the agent still runs\n" << Agent->LogText();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  const std::string log = Agent->LogText();
  EXPECT_NE(log.find("The display connection broke ("), std::string::npos) << log;
  EXPECT_NE(log.find("Job \"" + std::string(kIniJobName) + "\" cancelled."), std::string::npos)
      << log;
  const std::string last = "Kestrune ended after the loss of its display.\r\n";
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
}

}  // namespace
}  // namespace kestrune::test
