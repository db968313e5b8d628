#include "platform/station_bus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

using std::chrono::seconds;

/// Leaves a socket file behind as a program that died would.
void leaveDeadSocket(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
}

using StationBus = TStationFixture;

TEST_F(StationBus, BroadcastReachesEveryMemberAndTheSender) {
  TStationBus self(Bus(), "tester");
  const std::string a = UniqueProgramName("a"), b = UniqueProgramName("b");
  StartFake(a);
  StartFake(b);

  EXPECT_EQ(self.NotifyStation(1003), 3);

  const auto own = self.Receive(seconds(30));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Name, kAgentPosMessage);
  EXPECT_EQ(own->WParam, 1003u);
  EXPECT_EQ(own->LParam, 0u);
  for (const auto& name : {a, b})
    EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " AGENT_POS_WM 1003 0"); }))
        << name;
}

TEST_F(StationBus, DeadMemberDoesNotBlockTheBroadcast) {
  TStationBus self(Bus(), "tester");
  const auto dead = Bus() / "ghost.999999.sock";
  leaveDeadSocket(dead);
  const std::string a = UniqueProgramName("a");
  StartFake(a);

  EXPECT_EQ(self.NotifyStation(1001), 2);
  EXPECT_TRUE(self.Receive(seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), a + " AGENT_POS_WM 1001 0"); }));
  EXPECT_FALSE(std::filesystem::exists(dead));
}

TEST_F(StationBus, MemberThatNeverReadsDoesNotBlockTheSender) {
  TStationBus deaf(Bus(), "deaf");
  // Far more than a datagram queue holds: a blocking send would hang here.
  for (int i = 0; i < 5000; ++i)
    BroadcastOnStationBus(Bus(), TBusMessage{kAgentPosMessage, 1002, 0});
  EXPECT_TRUE(deaf.TryReceive());
}

TEST_F(StationBus, MalformedDatagramsAreDropped) {
  TStationBus self(Bus(), "tester");
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, self.SocketPath().c_str());
  for (const std::string bad :
       {"", "AGENT_POS_WM", "AGENT_POS_WM 12", "AGENT_POS_WM x 0", "AGENT_POS_WM 1 2 3", " 1 0",
        "AGENT_POS_WM 99999999999 0", "AGENT_POS_WM -1 0"})
    sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const std::string good = "AGENT_POS_WM 4294967295 7";
  sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  close(fd);

  const auto msg = self.TryReceive();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->WParam, 4294967295u);
  EXPECT_EQ(msg->LParam, 7u);
  EXPECT_FALSE(self.TryReceive());
}

TEST_F(StationBus, LeavingRemovesTheMembersSocket) {
  std::filesystem::path path;
  {
    TStationBus member(Bus(), "leaver");
    path = member.SocketPath();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THROW(TStationBus(Bus(), "../escape"), std::invalid_argument);
}

}  // namespace
}  // namespace kestrune::test
