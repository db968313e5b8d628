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

void TKestruneIniJobThread::Execute() {
  RequestJob(Job(), 86400);
  ValidateRequiredParam("QFCLID");
  const TAgentParams& params = Form().params();
  StartGuardianIfNotRunning(Form().processControl(), params.getExeFolder(), this, kNoNode);

  const fs::path local = params.iniFileName();
  const bool existed = fs::exists(local);
  const std::string before = IniTextWithoutCashId(local);
  if (existed && before.find("WS_HO=") != std::string::npos) {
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
  // file: the start-up rewrites that with the station's identity and the default keys.
  const fs::path fetchedFolder = fs::path(params.getExeFolder()) / kIniFetchFolder;
  fs::create_directories(fetchedFolder);
  const fs::path fetched = fetchedFolder / kKestruneIniName;
  const std::string previous = IniTextWithoutCashId(fetched);
  const TLogNode node = Log("Download of Kestrune.ini");
  DownloadFromFtp(node, this, site, "/" + getParamValue("QFCLID"), kKestruneIniName,
                  fetchedFolder.string() + "/");
  if (!fs::exists(fetched))
    throw std::runtime_error(local.string() +
                             " could not be found or downloaded. Manual intervention is advised.");
  if (existed && IniTextWithoutCashId(fetched) == previous) return;

  const fs::path tmp = fs::path(local).concat(".tmp");
  fs::copy_file(fetched, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, local);
  RequestAgentRestart("New parameters detected! Requesting Kestrune restart...", kNoNode);
  Log("Waiting Kestrune Guard to restart the agent.");
}

}  // namespace kestrune
