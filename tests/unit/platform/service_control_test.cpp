#include <gtest/gtest.h>

#include <thread>

#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "platform/process_service_control.hpp"
#include "platform/service_control_socket.hpp"
#include "platform/systemd_service_control.hpp"
#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

using std::chrono::milliseconds;

TEST(ServiceStates, NamesAndSystemdStates) {
  EXPECT_EQ(ServiceStateName(TServiceState::Stopped), "Stopped");
  EXPECT_EQ(ServiceStateName(TServiceState::Paused), "Paused");
  EXPECT_EQ(ServiceStateName(static_cast<TServiceState>(9)), "Unknown");
  struct TCase {
    const char* active;
    TServiceState state;
  };
  for (const auto& c : std::initializer_list<TCase>{{"active", TServiceState::Running},
                                                    {"reloading", TServiceState::Running},
                                                    {"activating", TServiceState::Starting},
                                                    {"deactivating", TServiceState::Stopping},
                                                    {"inactive", TServiceState::Stopped},
                                                    {"failed", TServiceState::Stopped},
                                                    {"", TServiceState::Unknown}})
    EXPECT_EQ(ServiceStateFromSystemd(c.active), c.state) << c.active;
}

TEST(ServiceStates, WaitEndsReachedTimedOutOrCancelled) {
  TFakeServiceControl services;
  services.SetState("fb", TServiceState::Stopped);
  EXPECT_EQ(AwaitServiceState(services, "fb", TServiceState::Stopped, milliseconds(0)),
            TServiceWaitResult::Reached);
  EXPECT_EQ(AwaitServiceState(services, "fb", TServiceState::Running, milliseconds(0)),
            TServiceWaitResult::TimedOut);
  EXPECT_EQ(AwaitServiceState(services, "fb", TServiceState::Running, std::chrono::hours(1),
                              [] { return true; }),
            TServiceWaitResult::Cancelled);
  int looks = 0;
  EXPECT_EQ(AwaitServiceState(
                services, "fb", TServiceState::Running, std::chrono::hours(1),
                [&] {
                  if (++looks == 3) services.SetState("fb", TServiceState::Running);
                  return false;
                },
                milliseconds(1)),
            TServiceWaitResult::Reached);
  EXPECT_THROW(AwaitServiceState(services, "none", TServiceState::Running, milliseconds(0)),
               EServiceError);
}

/// The guard service listening on a real socket in a scratch folder, over fake Firebird services.
class GuardService : public ::testing::Test {
 protected:
  GuardService() {
    Services.SetState("FbGuardian", TServiceState::Running);
    Services.SetState("FbServer", TServiceState::Running);
    Server = std::make_unique<TServiceControlServer>(
        Scratch / (std::string(kGuardServiceName) + ".sock"),
        [this](int code) { return Guard.HandleControl(code); });
    Worker = std::jthread([this](std::stop_token stop) { Server->Serve(stop); });
  }
  int sendRefusedCode(const std::string& service, int code) {
    try {
      Agent.SendServiceControl(service, code);
    } catch (const EServiceError& e) {
      return e.Code();
    }
    return 0;
  }

  TScratchFolder Scratch;
  TFakeServiceControl Services;
  TGuardService Guard{Services, "FbGuardian", "FbServer"};
  TSystemdServiceControl Agent{{}, Scratch.path()};
  std::unique_ptr<TServiceControlServer> Server;
  std::jthread Worker;
};

TEST_F(GuardService, CodesStopAndStartTheFirebirdServices) {
  struct TCase {
    int code;
    const char* service;
    TServiceState state;
  };
  for (const auto& c : std::initializer_list<TCase>{
           {kGuardCloseFirebirdGuardian, "FbGuardian", TServiceState::Stopped},
           {kGuardCloseFirebirdServer, "FbServer", TServiceState::Stopped},
           {kGuardStartFirebirdGuardian, "FbGuardian", TServiceState::Running},
           {kGuardStartFirebirdServer, "FbServer", TServiceState::Running},
       }) {
    Agent.SendServiceControl(kGuardServiceName, c.code);
    EXPECT_EQ(Services.QueryServiceState(c.service), c.state) << c.code;
  }
}

TEST_F(GuardService, RefusalsCarryTheirCodes) {
  EXPECT_EQ(sendRefusedCode(kGuardServiceName, 200), kServiceErrorCannotAcceptControl);
  Services.Uninstall("FbServer");
  EXPECT_EQ(sendRefusedCode(kGuardServiceName, kGuardCloseFirebirdServer),
            kServiceErrorDoesNotExist);
  EXPECT_EQ(sendRefusedCode("other", kGuardCloseFirebirdServer), kServiceErrorNotActive);
  for (const char* bad : {"../svcqfguard", "-h", ""})
    EXPECT_EQ(sendRefusedCode(bad, kGuardCloseFirebirdServer), kServiceErrorDoesNotExist) << bad;
}

TEST_F(GuardService, StoppedGuardServiceIsNotActive) {
  Worker.request_stop();
  Worker.join();
  Server.reset();
  EXPECT_EQ(sendRefusedCode(kGuardServiceName, kGuardCloseFirebirdGuardian),
            kServiceErrorNotActive);
}

TEST(FakeServices, ControlCodesReachOnlyRunningServices) {
  TFakeServiceControl services;
  services.SetState(kGuardServiceName, TServiceState::Stopped);
  EXPECT_FALSE(services.IsServiceInstalled("none"));
  EXPECT_TRUE(services.IsServiceInstalled(kGuardServiceName));
  try {
    services.SendServiceControl(kGuardServiceName, 151);
    ADD_FAILURE() << "a stopped service accepted a code";
  } catch (const EServiceError& e) {
    EXPECT_EQ(e.Code(), kServiceErrorNotActive);
  }
  services.StartService(kGuardServiceName);
  int seen = 0;
  services.OnControl([&](const std::string&, int code) { seen = code; });
  services.SendServiceControl(kGuardServiceName, 153);
  EXPECT_EQ(seen, 153);
  EXPECT_EQ(services.SentControls().size(), 1u);
}

using ProcessServices = TStationFixture;

// Without systemd a service is its program: the local server started by hand is seen running.
TEST_F(ProcessServices, ServiceIsItsProgramAndRunsWithItsProcess) {
  const std::string name = UniqueProgramName("svc");
  TProcessServiceControl services(Processes, {{"FbServer", Scratch / name}}, Scratch.path());
  EXPECT_FALSE(services.IsServiceInstalled("FbServer"));
  EXPECT_FALSE(services.IsServiceInstalled("Other"));
  EXPECT_THROW(services.QueryServiceState("Other"), EServiceError);

  InstallFakeProgram(Scratch / name);
  EXPECT_TRUE(services.IsServiceInstalled("FbServer"));
  EXPECT_EQ(services.QueryServiceState("FbServer"), TServiceState::Stopped);
  StartFake(name);
  EXPECT_EQ(services.QueryServiceState("FbServer"), TServiceState::Running);
  EXPECT_TRUE(Processes.KillProgram(Scratch / name));
  EXPECT_EQ(services.QueryServiceState("FbServer"), TServiceState::Stopped);

  for (auto change : {&IServiceControl::StartService, &IServiceControl::StopService}) {
    try {
      (services.*change)("FbServer");
      ADD_FAILURE() << "a service was started or stopped without a service manager";
    } catch (const EServiceError& e) {
      EXPECT_EQ(e.Code(), kServiceErrorFailed);
    }
  }
}

TEST_F(ProcessServices, ControlCodesReachTheGuardServiceSocket) {
  TFakeServiceControl firebird;
  firebird.SetState("FbServer", TServiceState::Running);
  TGuardService guard(firebird, "FbGuardian", "FbServer");
  TServiceControlServer server(Scratch / (std::string(kGuardServiceName) + ".sock"),
                               [&guard](int code) { return guard.HandleControl(code); });
  std::jthread worker([&server](std::stop_token stop) { server.Serve(stop); });
  TProcessServiceControl services(Processes, {}, Scratch.path());
  services.SendServiceControl(kGuardServiceName, kGuardCloseFirebirdServer);
  EXPECT_EQ(firebird.QueryServiceState("FbServer"), TServiceState::Stopped);
  try {
    services.SendServiceControl("../svcqfguard", kGuardCloseFirebirdServer);
    ADD_FAILURE() << "a path reached the socket folder";
  } catch (const EServiceError& e) {
    EXPECT_EQ(e.Code(), kServiceErrorDoesNotExist);
  }
}

TEST(StationServices, SystemdOnlyWhenItsRuntimeFolderExists) {
  TScratchFolder scratch;
  EXPECT_FALSE(SystemdBooted(scratch / "system"));
  std::filesystem::create_directory(scratch / "system");
  EXPECT_TRUE(SystemdBooted(scratch / "system"));
}

}  // namespace
}  // namespace kestrune::test
