#include "agent/kestrune_ini_job.hpp"

#include <stdexcept>

#include "agent/ftp_transfer.hpp"
#include "agent/guardian_start.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"

namespace kestrune {

namespace fs = std::filesystem;

std::string IniTextWithoutCashId(const fs::path& iniFile) {
  std::vector<std::string> lines = ReadFileLines(iniFile);
  if (const int i = IndexOfName(lines, "CASH_ID"); i >= 0) lines.erase(lines.begin() + i);
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

namespace {

/// While the station has no sound parameter file (none, one found unusable, one without the
/// head office's address) it runs on its defaults: the download is tried again within minutes (a
/// server not reachable at a power cut's start, a router still booting), not a day later.
constexpr int kRepairRetrySec = 300;
constexpr int kCheckPeriodSec = 86400;

/// Owner only: the files hold passwords.
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

/// The server's file as the station installs it: its lines, with the station's own lines (`own`)
/// of the parameter-file server's keys that it gives no value.
std::string stationFileText(const fs::path& fetched, const std::vector<std::string>& own) {
  std::vector<std::string> lines = ReadFileLines(fetched);
  for (const char* key : kIniServerKeys) {
    if (!NameValue(lines, key).empty() || NameValue(own, key).empty()) continue;
    const std::string line = own[IndexOfName(own, key)];
    if (const int i = IndexOfName(lines, key); i >= 0)
      lines[i] = line;
    else
      lines.push_back(line);
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

void TKestruneIniJobThread::Execute() {
  const TAgentParams& params = Form().params();
  const fs::path local = params.iniFileName();
  // A file the start found unusable is the one the download must repair: it counts as none.
  const bool existed = !params.foundUnusable() && fs::exists(local);
  std::string before, unreadable;
  try {
    if (existed) before = IniTextWithoutCashId(local);
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  const bool preserved =
      existed && unreadable.empty() && before.find("WS_HO=") != std::string::npos;
  RequestJob(Job(), preserved ? kCheckPeriodSec : kRepairRetrySec);
  if (!unreadable.empty()) throw std::runtime_error(unreadable);
  ValidateRequiredParam("QFCLID");
  // A restart no longer needs the guardian (the agent starts its own file again without one), so a
  // guardian that cannot be started does not keep the station from a sound file.
  try {
    StartGuardianIfNotRunning(Form().processControl(), params.getExeFolder(), this, kNoNode);
  } catch (const std::exception& e) {
    Log(std::string(e.what()) + ". Kestrune.ini is checked all the same.", kNoNode,
        TLogType::ltError);
  }
  if (preserved) {
    Log("Kestrune.ini already exists and contains WS_HO setting. Preserving it.");
    return;
  }
  TFtpSite site;
  site.host = getParamValue("INI_FTP_HOST");
  if (site.host.empty())
    throw std::runtime_error(
        "No parameter-file server is configured (INI_FTP_HOST is empty). Kestrune.ini was not "
        "downloaded.");
  const std::string port = getParamValue("INI_FTP_PORT");
  site.port = static_cast<uint16_t>(port.empty() ? 21 : TrimStrToInt(port));
  site.user = getParamValue("INI_FTP_USER");
  if (site.user.empty()) site.user = "kestrune";
  site.password = PlainPassword(getParamValue("INI_FTP_PWD"));
  site.passive = true;
  site.mode = smNormalFtp;

  // The server's file is compared with the one fetched last time, never with the station's own
  // file: the start-up rewrites that with the station's identity and the default keys. Files
  // come down into a folder only the agent's user can enter.
  const fs::path keptFolder = fs::path(params.getExeFolder()) / kIniFetchFolder;
  const fs::path incoming = keptFolder / kIniIncomingFolder;
  fs::create_directories(incoming);
  fs::permissions(keptFolder, fs::perms::owner_all);
  const fs::path kept = keptFolder / kKestruneIniName;
  if (fs::exists(kept)) fs::permissions(kept, kPrivateFile);
  const fs::path fetched = incoming / kKestruneIniName;
  const TLogNode node = Log("Download of Kestrune.ini");
  DownloadFromFtp(node, this, site, "/" + getParamValue("QFCLID"), kKestruneIniName,
                  incoming.string() + "/", true, kMaxParameterFileBytes);
  if (!fs::exists(fetched))
    throw std::runtime_error(local.string() +
                             " could not be found or downloaded. Manual intervention is advised.");
  fs::permissions(fetched, kPrivateFile);
  if (existed && IniTextWithoutCashId(fetched) == IniTextWithoutCashId(kept)) {
    fs::rename(fetched, kept);
    return;
  }

  // The station's file first, the kept copy last: a run cut in between installs the file again.
  const fs::path installing = incoming / (std::string(kKestruneIniName) + ".station");
  // The server's keys the station runs on: its file's, or without one those the start took from
  // the identity file or the kept copy.
  ReplaceFileText(installing,
                  stationFileText(fetched, existed ? ReadFileLines(local) : params.lines()), 0600);
  fs::rename(installing, local);
  fs::rename(fetched, kept);
  RequestAgentRestart("New parameters detected! Requesting Kestrune restart...", kNoNode);
  Log("Waiting Kestrune Guard to restart the agent.");
}

}  // namespace kestrune
