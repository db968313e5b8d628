#include "platform/station_bus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/socket_file.hpp"
#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

using std::chrono::seconds;

namespace fs = std::filesystem;

/// A datagram socket bound at `path`, read by the test itself.
int boundSocket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  return fd;
}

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

// A socket elsewhere (another program's, not on the bus) reached through a link or a second name
// planted in the bus folder gets nothing.
TEST_F(StationBus, PlantedLinksAreNotMembers) {
  TStationBus self(Bus(), "tester");
  fs::create_directories(Scratch / "outside");
  const fs::path outside = Scratch / "outside" / "app.sock";
  const int victim = boundSocket(outside);
  fs::create_symlink(outside, Bus() / "link.1.sock");
  fs::create_hard_link(outside, Bus() / "second.1.sock");

  EXPECT_EQ(self.NotifyStation(1003), 1);
  EXPECT_TRUE(self.Receive(seconds(30)));
  EXPECT_FALSE(SendToBusMember(Bus(), 1, TBusMessage{kCloseRequestMessage, 0, 0}));
  char buf[64];
  EXPECT_LT(recv(victim, buf, sizeof buf, MSG_DONTWAIT), 0) << "the outside socket got a message";
  close(victim);
}

// A socket's mode is set on the socket file itself: a link renamed over it is refused, and the
// link's target keeps its mode.
TEST_F(StationBus, SocketModeIsNeverSetThroughALink) {
  const fs::path target = Scratch / "Kestrune.ini";
  std::ofstream(target) << "FTP_PWD=secret\n";
  fs::permissions(target, fs::perms(0600));
  const fs::path link = Scratch / "member.sock";
  fs::create_symlink(target, link);
  EXPECT_THROW(SetSocketFileMode(link, 0660), std::system_error);
  EXPECT_THROW(SetSocketFileMode(target, 0660), std::system_error) << "not a socket";
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));

  const fs::path own = Scratch / "own.sock";
  const int fd = boundSocket(own);
  SetSocketFileMode(own, 0660);
  EXPECT_EQ(fs::symlink_status(own).permissions(), fs::perms(0660));
  close(fd);
}

// A message for one program goes only to a socket of that program's account: another account's
// socket named after the program's process (a member of the station's group may put one there)
// gets nothing, and the program's own socket still gets it.
TEST_F(StationBus, AForeignSocketNamedLikeTheProgramsGetsNothing) {
  const TBusMessage request{kCloseRequestMessage, 0, 0};
  // A decoy bound here and given to another account than the process's (root gives it away;
  // another user's decoy is already foreign to root's first process).
  const auto decoy = [&](pid_t pid) {
    const fs::path path = Bus() / ("Kestrune." + std::to_string(pid) + ".sock");
    const int fd = boundSocket(path);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    return fd;
  };
  const auto gotNothing = [](int fd) {
    char buf[64];
    const bool nothing = recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0;
    close(fd);
    return nothing;
  };
  if (geteuid() == 0) {
    const std::string name = UniqueProgramName("t");
    const pid_t target = StartFake(name);
    const int beside = decoy(target);
    EXPECT_TRUE(SendToBusMember(Bus(), target, request));
    EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " closing"); }));
    EXPECT_TRUE(gotNothing(beside)) << "the decoy beside the program's socket got the message";
  }
  const int alone = decoy(1);
  EXPECT_FALSE(SendToBusMember(Bus(), 1, request));
  EXPECT_TRUE(gotNothing(alone)) << "the decoy of a process not on the bus got the message";
}

// A member that makes the bus folder makes it sticky, so no member removes or replaces another's
// socket.
TEST_F(StationBus, ABusFolderOfItsOwnIsMadeSticky) {
  const fs::path folder = Scratch / "newbus";
  TStationBus member(folder, "maker");
  EXPECT_NE(fs::status(folder).permissions() & fs::perms::sticky_bit, fs::perms::none);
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
