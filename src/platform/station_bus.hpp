// The station bus: the Linux stand-in for a registered window message posted to every top-level
// window, and for a close request sent to one program's window.
//
// Every program of the station (agent, POS, siblings) binds one Unix datagram socket in a shared
// runtime folder, named "<program>.<pid>.sock". Broadcasting sends one datagram to every socket
// there, the sender's own included. The folder decides who may take part: the installer creates
// it with the station's group (setgid) and sticky, so a member cannot remove or replace another's
// socket, and member sockets are made group-writable. Only socket files themselves are members: a
// link, or a second name of a socket elsewhere, is passed over. A message for one program goes
// only to a socket of that program's own account: a group member's socket named after its
// process gets nothing.
//
// Datagram (ASCII, one per message): "<message name> <wParam> <lParam>"; the name has no blanks,
// the parameters are unsigned decimal numbers below 2^32. Receivers drop anything else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

/// The registered message between the agent and the POS (code in wParam, 0 in lParam).
inline constexpr const char* kAgentPosMessage = "AGENT_POS_WM";
/// Asks the receiving program to close its main window, as a window's close message would.
inline constexpr const char* kCloseRequestMessage = "WM_CLOSE";

/// One message as it travels on the bus.
struct TBusMessage {
  std::string Name;
  std::uint32_t WParam = 0;
  std::uint32_t LParam = 0;
};

/// The station's bus folder: KESTRUNE_BUS_DIR when set, else /run/kestrune/bus.
std::filesystem::path DefaultStationBusFolder();
/// The station's run folder, the bus folder's parent (/run/kestrune by default): the fixed place
/// of the machine where the single-instance locks lie.
std::filesystem::path StationRunFolder(
    const std::filesystem::path& busFolder = DefaultStationBusFolder());

/// The account a running process acts as (its effective user); none when it cannot be read.
std::optional<uid_t> ProcessUser(pid_t pid);

/// Sends the message to every member in the folder; returns how many accepted it. A member that
/// is gone (its socket file left behind) is skipped and its file removed; a member whose queue is
/// full is skipped. Never blocks.
int BroadcastOnStationBus(const std::filesystem::path& folder, const TBusMessage& msg);

/// Sends the message to the member of process `pid` whose socket belongs to that process's
/// account; false when there is none (the process is not on the bus, or only another account's
/// socket carries its number).
bool SendToBusMember(const std::filesystem::path& folder, pid_t pid, const TBusMessage& msg);

/// This program's place on the bus, held for the object's life.
class TStationBus {
 public:
  /// Joins the bus in `folder` under `programName`; a folder that is missing is created, and one
  /// of this account's own is made sticky. Raises std::system_error when the socket cannot be
  /// bound.
  TStationBus(std::filesystem::path folder, const std::string& programName);
  ~TStationBus();
  TStationBus(const TStationBus&) = delete;
  TStationBus& operator=(const TStationBus&) = delete;

  /// Posts "AGENT_POS_WM" with the code and 0 to every member, this one included.
  int NotifyStation(std::uint32_t code) const;
  /// A descriptor that turns readable when a message waits, for the main loop's poll().
  int Handle() const { return FSocket; }
  /// The next waiting message, without blocking; empty when none waits.
  std::optional<TBusMessage> TryReceive();
  /// Waits up to `timeout` for the next message.
  std::optional<TBusMessage> Receive(std::chrono::milliseconds timeout);
  /// The bus folder this member belongs to.
  const std::filesystem::path& Folder() const { return FFolder; }
  /// This member's socket file.
  const std::filesystem::path& SocketPath() const { return FPath; }

 private:
  std::filesystem::path FFolder;
  std::filesystem::path FPath;
  int FSocket = -1;
};

}  // namespace kestrune
