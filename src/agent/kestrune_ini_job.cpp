#include "agent/kestrune_ini_job.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "agent/ftp_transfer.hpp"
#include "agent/guardian_start.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/qf_ftp.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"

namespace kestrune {

namespace fs = std::filesystem;

std::string IniTextWithoutCashId(std::vector<std::string> lines) {
  if (const int i = IndexOfName(lines, "CASH_ID"); i >= 0) lines.erase(lines.begin() + i);
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

std::string IniTextWithoutCashId(const fs::path& iniFile) {
  return IniTextWithoutCashId(ReadFileLines(iniFile));
}

int TIniDownloadRuns::quietWaitSec() const {
  return static_cast<int>(std::min<long>(long{kIniRetrySec} << quietRuns, kIniCheckPeriodSec));
}

void TIniDownloadRuns::countQuietRun() {
  if (quietWaitSec() < kIniCheckPeriodSec) ++quietRuns;
}

namespace {
/// True when both sets name one server: the same host, and the same port (none: 21).
bool sameServer(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto port = [](const std::vector<std::string>& lines) {
    const std::string value = NameValue(lines, "INI_FTP_PORT");
    return value.empty() ? std::string("21") : value;
  };
  return SameText(NameValue(a, "INI_FTP_HOST"), NameValue(b, "INI_FTP_HOST")) && port(a) == port(b);
}
}  // namespace

std::vector<std::string> WithOneServersKeys(std::vector<std::string> fetched,
                                            const std::vector<std::string>& own) {
  if (!NameValue(fetched, "INI_FTP_HOST").empty()) {
    if (!sameServer(fetched, own)) return fetched;
    // The station's own server: a file that leaves its account out (a client's file shared by
    // stations with accounts of their own) must not take the station's away. The user and the
    // password are one account: one the file gives in part (another user, a new password for the
    // default user) is its own, never joined with the station's other half.
    const bool givesAccount =
        !NameValue(fetched, "INI_FTP_USER").empty() || !NameValue(fetched, "INI_FTP_PWD").empty();
    for (const char* key : kIniServerKeys) {
      const int mine = IndexOfName(own, key);
      const bool account = SameText(key, "INI_FTP_USER") || SameText(key, "INI_FTP_PWD");
      if ((account && givesAccount) || !NameValue(fetched, key).empty() ||
          NameValue(own, key).empty())
        continue;
      if (const int first = IndexOfName(fetched, key); first >= 0)
        fetched[first] = own[mine];
      else
        fetched.push_back(own[mine]);
    }
    return fetched;
  }
  for (const char* key : kIniServerKeys) {
    const int first = IndexOfName(fetched, key);
    // Every later line of the key goes too: it would be read once the first is gone.
    for (int i = static_cast<int>(fetched.size()) - 1; first >= 0 && i > first; --i)
      if (IndexOfName({fetched[i]}, key) == 0) fetched.erase(fetched.begin() + i);
    const int mine = NameValue(own, key).empty() ? -1 : IndexOfName(own, key);
    if (mine >= 0 && first >= 0)
      fetched[first] = own[mine];
    else if (mine >= 0)
      fetched.push_back(own[mine]);
    else if (first >= 0)
      fetched.erase(fetched.begin() + first);
  }
  return fetched;
}

namespace {

/// Owner only: the files hold passwords.
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

/// Beside the kept copy: the digest of the kept copy's text (CASH_ID aside) whose WS_HO was last
/// put back into a station file that lacked it.
constexpr const char* kWsHoRepairedMarker = "Kestrune.ini.wsho-repaired";

/// The text's SHA3-256, in hex.
std::string digestOf(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha3_256(), nullptr))
    throw std::runtime_error("SHA3-256 failed");
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

/// The server's file as the station installs it (WithOneServersKeys), one line end each.
std::string stationFileText(const fs::path& fetched, const std::vector<std::string>& own) {
  std::string text;
  for (const auto& line : WithOneServersKeys(ReadFileLines(fetched), own)) text += line + "\n";
  return text;
}

}  // namespace

TKestruneIniJobThread::TKestruneIniJobThread(std::shared_ptr<TIniDownloadRuns> runs)
    : FRuns(std::move(runs)) {}

void TKestruneIniJobThread::Execute() {
  const TAgentParams& params = Form().params();
  // The file as it is now, not as the start found it: one this process has installed since waits
  // for the restart and is not installed again; one broken since is repaired.
  const TParameterFile file = ReadParameterFile(params.iniFileName());
  const bool preserved =
      file.usable() && IniTextWithoutCashId(file.lines).find("WS_HO=") != std::string::npos;
  // Until the run shows otherwise it brings nothing new: a cause a retry cannot change (no server
  // configured, no client id, a login refused, no file on the server or one past its bound, a
  // folder at the file's name, a server's file that stays the same) is met again later each time,
  // up to the daily run.
  RequestJob(Job(), preserved ? kIniCheckPeriodSec : FRuns->quietWaitSec());
  bool installed = false;
  try {
    ValidateRequiredParam("QFCLID");
    startGuardian();
    if (preserved) {
      Log("Kestrune.ini already exists and contains WS_HO setting. Preserving it.");
      return;
    }
    installed = download(file);
  } catch (const EQfFtpNotFound&) {
    // The server answered: it has no such file or folder until someone puts it there.
    FRuns->countQuietRun();
    throw;
  } catch (const EQfFtpError& e) {
    // A server not reachable yet (a router still booting after a power cut) or a transfer that
    // failed: only these are tried again within minutes, the station running on its defaults. A
    // login refused or a file past its bound stays so until someone changes it.
    if (e.lasting())
      FRuns->countQuietRun();
    else
      RequestJob(Job(), kIniRetrySec);
    throw;
  } catch (...) {
    FRuns->countQuietRun();
    throw;
  }
  if (installed)
    FRuns->quietRuns = 0;
  else
    FRuns->countQuietRun();
}

void TKestruneIniJobThread::startGuardian() {
  // A restart no longer needs the guardian (the agent starts its own file again without one), so a
  // guardian that cannot be started does not keep the station from a sound file; it is said when
  // the reason is new, not at every run.
  std::string failure;
  try {
    StartGuardianIfNotRunning(Form().processControl(), Form().params().getExeFolder(), this,
                              kNoNode);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty() && failure != FRuns->guardianFailure)
    Log(failure + ". Kestrune.ini is checked all the same.", kNoNode, TLogType::ltError);
  FRuns->guardianFailure = failure;
}

bool TKestruneIniJobThread::download(const TParameterFile& file) {
  const TAgentParams& params = Form().params();
  const fs::path local = params.iniFileName();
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
  // A file the station cannot use is the one the download must repair: it counts as none. One
  // without the head office's address (a run gets here only then) takes a server's file that
  // gives it, also when that is the file fetched last: the station would otherwise stay on the
  // built-in address for good. An empty address gives none (the start's write-back drops it).
  // That repair is made once for each kept copy: a head office that clears WS_HO (a publication)
  // would otherwise have it put back at every restart and cleared again at the next pull.
  const std::vector<std::string> fetchedLines = ReadFileLines(fetched);
  const std::string keptText = IniTextWithoutCashId(kept);
  const fs::path repairedMarker = keptFolder / kWsHoRepairedMarker;
  const bool sameAsKept = IniTextWithoutCashId(fetchedLines) == keptText;
  const bool repairs = file.usable() && sameAsKept && !NameValue(fetchedLines, "WS_HO").empty() &&
                       ReadFileLines(repairedMarker, 1024) != std::vector{digestOf(keptText)};
  if (file.usable() && sameAsKept && !repairs) {
    // The kept copy is written only when the server's text changed (another CASH_ID line).
    if (fetchedLines == ReadFileLines(kept))
      fs::remove(fetched);
    else
      fs::rename(fetched, kept);
    return false;
  }

  // The station's file first, the kept copy last: a run cut in between installs the file again.
  const fs::path installing = incoming / (std::string(kKestruneIniName) + ".station");
  // The server's keys the station runs on: its file's, or without one those the start took from
  // the identity file or the kept copy.
  ReplaceFileText(installing, stationFileText(fetched, file.usable() ? file.lines : params.lines()),
                  0600);
  fs::rename(installing, local);
  // After the station's file: a run cut before the marker, or a marker that cannot be written,
  // repairs once more, never not at all, and the restart is asked for all the same.
  if (repairs) {
    try {
      ReplaceFileText(repairedMarker, digestOf(keptText) + "\n", 0600);
    } catch (const std::exception& e) {
      Log(e.what(), kNoNode, TLogType::ltError);
    }
  }
  fs::rename(fetched, kept);
  RequestAgentRestart("New parameters detected! Requesting Kestrune restart...", kNoNode);
  Log("Waiting Kestrune Guard to restart the agent.");
  return true;
}

}  // namespace kestrune
