// The programs the agent keeps at the distribution server's version: the POS, four sibling
// programs and one package of loose files. Each has a manifest in PARAM_POS_FTP_FOLDER whose key
// names the offered version, and a zip package; the installed version is the program's file
// version (its "<program>.version" file), compared with the offered one as text.
//
// Packages come down into the staging folder "LastDownload/" beside the agent, are unpacked into
// its folder "files/" and copied over the program folder once the program is closed (see
// TJobThread).
#pragma once

#include <sys/statvfs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/log_tree.hpp"

namespace kestrune {

class TJobThread;

/// One program and its package. A file-only package has no executable and no window class.
struct TProgramRow {
  std::string displayName;
  std::string manifest;
  std::string versionKey;
  std::string zip;
  std::string exe;
  std::string windowClass;
};

/// The sibling programs and the file package, in the order the install job checks them.
extern const TProgramRow kProgramRows[5];
/// The POS; its executable is gPosExeName.
extern const TProgramRow kPosRow;

/// The staging folder's name beside the agent.
inline constexpr const char* kStagingFolderName = "LastDownload";
/// In the staging folder: the folder a package is unpacked into, apart from the zip and the
/// staging folder's own files, so that no entry takes their names.
inline constexpr const char* kUnpackFolderName = "files";
/// The agent-status key of the rows about closing the POS.
inline constexpr const char* kPosCloseStatusId = "POS Close Requested";

/// True outside business hours (06:00 to 23:00 by the station's clock).
bool IsOffHours();

/// "4 min 07 sec": a remaining wait in whole seconds.
std::string RemainingTimeText(int seconds);

/// Why the staged `files` cannot be copied into `programFolder` on `disk` (its statvfs): the copy
/// needs their size again beside the originals, which stay until the whole package is in place
/// (under a second name, or copied whole where their file system gives them none), each file in
/// whole blocks of the disk with its records and inode (FilesSpaceShortage). Empty when they fit.
std::string CopySpaceFault(const struct statvfs& disk,
                           const std::vector<std::filesystem::path>& files,
                           const std::filesystem::path& programFolder);

/// A file a download could not replace (a self-hook: something holds it, or a folder stands at its
/// name) asks for the agent's restart once: a marker beside the agent names it until a replace of
/// it succeeds, and the same file failing again logs the error instead. False when no restart
/// was asked (the marker names the file, or cannot be written).
bool RequestRestartForHook(TJobThread& thread, const std::filesystem::path& file,
                           const std::string& reason, TLogNode parentNode);
/// A replace of `file` succeeded: the next failure to replace it asks for a restart again.
void HookReplaced(TJobThread& thread, const std::filesystem::path& file);

}  // namespace kestrune
