// The parameter-file download ("Kestrune Ini Download Job"): fetches "Kestrune.ini" from the
// parameter-file server, folder "/<QFCLID>", while the station's parameter file lacks the
// head-office address (WS_HO), and then runs again within minutes rather than a day later. The
// fetched file is kept in "LastIniDownload/"; only when the server's text differs from the one
// fetched last time (the CASH_ID line aside), or the station has no usable file, does it replace
// the station's parameter file and have the agent restarted. Both files are the agent user's only
// (0600, in a 0700 folder): they hold passwords. The guardian is started when it does not run,
// but a restart does not need it: one that cannot be started is logged and the download goes on.
//
// The server is a setting: INI_FTP_HOST (empty: no server, the job fails), INI_FTP_PORT ("21"),
// INI_FTP_USER ("kestrune"), INI_FTP_PWD (plain or in the stored "qf1" form); plain passive FTP.
// A server's file that gives these keys no value keeps the station's own.
#pragma once

#include <filesystem>
#include <string>

#include "agent/agent_params.hpp"
#include "agent/job_thread.hpp"

namespace kestrune {

/// The subfolder of kIniFetchFolder a fetch comes down into, until it is installed.
inline constexpr const char* kIniIncomingFolder = "incoming";

/// The file's text without its first CASH_ID line (every station writes its own cash id into
/// the shared file); empty when the file does not exist.
std::string IniTextWithoutCashId(const std::filesystem::path& iniFile);

class TKestruneIniJobThread : public TJobThread {
 protected:
  void Execute() override;
};

}  // namespace kestrune
