// The job-side service helpers against services held in memory, with the guard service listening
// on its control socket as svcqfguard does, on a clock that only the job's pauses move.
#include "agent/service_utils.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "job_doubles.hpp"
#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "platform/service_control_socket.hpp"
#include "platform/systemd_service_control.hpp"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

/// A fresh folder for the guard's socket (short: socket paths must fit 108 bytes).
std::filesystem::path socketFolder() {
  char templ[] = "/tmp/kguard-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

/// Firebird's and the guard service's states in memory; control codes for the guard service go
/// over its socket to the guard service's own code.
class TGuardedStation final : public IServiceControl {
 public:
  TGuardedStation() {
    States.SetState(kGuardServiceName, TServiceState::Running);
    States.SetState("FbGuardian", TServiceState::Running);
    States.SetState("FbServer", TServiceState::Running);
    FServer = std::make_unique<TServiceControlServer>(
        FFolder / (std::string(kGuardServiceName) + ".sock"), [this](int code) {
          // A server that fails to start stays stopped although the guard took the code.
          if (code == kGuardStartFirebirdServer && ServerFailsToStart) return 0;
          return FGuard.HandleControl(code);
        });
    FWorker = std::jthread([this](std::stop_token stop) { FServer->Serve(stop); });
  }
  ~TGuardedStation() override {
    StopGuard();
    std::filesystem::remove_all(FFolder);
  }
  /// The guard service ends: its socket goes and it reports "Stopped".
  void StopGuard() {
    if (!FServer) return;
    FWorker.request_stop();
    FWorker.join();
    FServer.reset();
    States.SetState(kGuardServiceName, TServiceState::Stopped);
  }

  bool IsServiceInstalled(const std::string& service) override {
    return States.IsServiceInstalled(service);
  }
  TServiceState QueryServiceState(const std::string& service) override {
    return States.QueryServiceState(service);
  }
  void SendServiceControl(const std::string& service, int code) override {
    Sent.push_back(code);
    FAgent.SendServiceControl(service, code);
  }
  void StartService(const std::string& service) override { States.StartService(service); }
  void StopService(const std::string& service) override { States.StopService(service); }

  TFakeServiceControl States;
  bool ServerFailsToStart = false;
  /// Every code sent, refused or not.
  std::vector<int> Sent;

 private:
  std::filesystem::path FFolder = socketFolder();
  TGuardService FGuard{States, "FbGuardian", "FbServer"};
  TSystemdServiceControl FAgent{{}, FFolder};
  std::unique_ptr<TServiceControlServer> FServer;
  std::jthread FWorker;
};

class ServiceUtils : public ::testing::Test {
 protected:
  bool restart() {
    return RestartDatabaseServicesViaGuard(Station, &Log, &Clock, kNoNode, "FbServer",
                                           "FbGuardian");
  }
  TGuardedStation Station;
  TRecordingLog Log;
  TSteppedClock Clock;
};

TEST_F(ServiceUtils, RestartThroughTheGuardSendsTheFourCodesAndAnswersTheServicesRun) {
  ASSERT_TRUE(restart());
  EXPECT_EQ(Station.Sent, (std::vector<int>{151, 152, 153, 154}));
  EXPECT_EQ(Station.States.QueryServiceState("FbServer"), TServiceState::Running);
  EXPECT_EQ(Station.States.QueryServiceState("FbGuardian"), TServiceState::Running);
  EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
  for (const char* line :
       {"Restarting database services using QF Guard...", "Close Firebird Guardian",
        "Close Firebird Server", "Start Firebird Guardian", "Start Firebird Server",
        "FbGuardian Service is not active (OK since waiting for a stopped state).",
        "FbServer Service is RUNNING.", "Command request posted successfully."})
    EXPECT_TRUE(Log.Has(line)) << line;
  // The steps nest under the restart line; three pauses of a second separate the four steps.
  const TLogNode restartNode = Log.NodeOf("Restarting database services using QF Guard...");
  EXPECT_EQ(Log.Lines[Log.NodeOf("Start Firebird Server") - 1].parent, restartNode);
  EXPECT_EQ(Clock.Slept, 3000ms);
}

TEST_F(ServiceUtils, RestartWithoutTheGuardSendsNothingAndAnswersFalse) {
  Station.StopGuard();
  EXPECT_FALSE(restart());
  EXPECT_TRUE(Station.Sent.empty());
  EXPECT_EQ(Log.Errors(), (std::vector<std::string>{
                              "Could not restart the services using QF Guard because it is NOT "
                              "RUNNING. This service must be started."}));
}

TEST_F(ServiceUtils, RestartWhoseServerStaysDownAnswersFalseAfterItsTimeOut) {
  Station.ServerFailsToStart = true;
  EXPECT_FALSE(restart());
  ASSERT_EQ(Log.Errors().size(), 1u);
  EXPECT_NE(Log.Errors()[0].find("Interrogation TIMEOUT for service: FbServer."), std::string::npos)
      << Log.Errors()[0];
  // Three pauses between the steps and ten seconds of polling, on the job's clock.
  EXPECT_EQ(Clock.Slept, 13000ms);
}

TEST_F(ServiceUtils, WaitsEndReachedCancelledOrInError) {
  Station.States.SetState("FbServer", TServiceState::Stopped);
  EXPECT_TRUE(
      WaitForServiceState(Station, &Log, &Clock, "FbServer", kNoNode, 10s, TServiceState::Stopped));
  EXPECT_TRUE(Log.Has("FbServer Service is not active (OK since waiting for a stopped state)."));
  EXPECT_EQ(Clock.Slept, 0ms);

  Clock.RequestCancel();
  const auto linesBefore = Log.Lines.size();
  EXPECT_FALSE(
      WaitForServiceState(Station, &Log, &Clock, "FbServer", kNoNode, 10s, TServiceState::Running));
  EXPECT_TRUE(Log.Errors().empty());
  EXPECT_EQ(Log.Lines.size(), linesBefore + 5) << "only the steps before the first query";

  EXPECT_FALSE(WaitForServiceState(Station, &Log, nullptr, "NoSuchService", kNoNode, 10s,
                                   TServiceState::Running));
  ASSERT_EQ(Log.Errors().size(), 1u);
  EXPECT_EQ(Log.Errors()[0],
            "Error occured during the waiting for a specific state on the NoSuchService service. "
            "\r\nDetail: Cannot access the NoSuchService Service.\r\nWin32 Error code: 1060 - "
            "The specified service does not exist as an installed service.");
  EXPECT_FALSE(IsServiceRunning(Station, "FbServer", &Clock));
  EXPECT_TRUE(IsServiceRunning(Station, kGuardServiceName));
}

TEST_F(ServiceUtils, CommandRefusalsAreLoggedNotRaised) {
  // A code the guard does not know is refused as "cannot accept"; the request still counts as
  // posted.
  SendServiceCommand(Station, &Log, kGuardServiceName, 200, kNoNode);
  const auto texts = Log.Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2],
            "Command request reported that the service is busy or cannot accept the command.");
  EXPECT_EQ(texts.back(), "Command request posted successfully.");
  EXPECT_TRUE(Log.Errors().empty());

  Station.States.Uninstall("FbServer");
  Log.Lines.clear();
  SendServiceCommand(Station, &Log, kGuardServiceName, kGuardCloseFirebirdServer, kNoNode);
  EXPECT_EQ(Log.Errors(),
            (std::vector<std::string>{"svcqfguard is unable to perform the requested command. "
                                      "Win32 reason code: 1060 - The specified service does not "
                                      "exist as an installed service. (Resumed)"}));
  EXPECT_FALSE(Log.Has("Command request posted successfully."));

  Station.StopGuard();
  Station.States.SetState(kGuardServiceName, TServiceState::Running);  // its socket is gone
  Log.Lines.clear();
  SendServiceCommand(Station, &Log, kGuardServiceName, kGuardCloseFirebirdServer, kNoNode);
  EXPECT_TRUE(
      Log.Has("Command request reported that the svcqfguard service is not currently active."));
}

// A service manager that cannot be reached: the check raises its rewritten error, the wait and
// the command log theirs, each with its sentence for an invalid handle.
TEST_F(ServiceUtils, UnreachableServiceManagerIsReportedInWindowsWords) {
  EXPECT_TRUE(IsServiceInstalled(Station, "FbServer"));
  EXPECT_FALSE(IsServiceInstalled(Station, "NoSuchService"));
  Station.States.SetManagerReachable(false);
  const std::string detail =
      "Detail: Cannot get the Service Manager Handle (probably insufficient rights or wrong "
      "computer name)\r\nWin32 Error code: 6 - The handle is invalid.\r\nInvalid Handle. ";
  try {
    IsServiceInstalled(Station, "FbServer");
    FAIL() << "answered";
  } catch (const EServiceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error occured while checking if service FbServer is installed. \r\n" + detail +
                  "You may need greater privileges to be able to control services.");
  }
  EXPECT_FALSE(
      WaitForServiceState(Station, &Log, nullptr, "FbServer", kNoNode, 1s, TServiceState::Running));
  SendServiceCommand(Station, &Log, kGuardServiceName, kGuardCloseFirebirdServer, kNoNode);
  EXPECT_EQ(Log.Errors(),
            (std::vector<std::string>{
                "Error occured during the waiting for a specific state on the FbServer service. "
                "\r\n" +
                    detail +
                    "Service not installed or you may need greater privileges to be able to "
                    "control services.",
                "Error closing service \"svcqfguard\". \r\n" + detail +
                    "You may need greater privileges to be able to control services."}));
}

TEST(StationPlatform, ThisStationIs64Bit) { EXPECT_TRUE(IsWow64()); }

}  // namespace
}  // namespace kestrune::test
