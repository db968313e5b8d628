#include "agent/agent_params.hpp"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "agent/manifest.hpp"
#include "common/stored_password.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

namespace {
namespace fs = std::filesystem;

// Keys filled when empty, in the order they are applied (a missing key is appended).
struct TDefault {
  const char* key;
  const char* value;  // nullptr: derived from the folders
};
constexpr TDefault kDefaults[] = {
    {"FTP_PORT", "21"},
    {"POSPR_FTP_FOLDER", "/posdb"},
    {"FB_GUARD_SVC", "FirebirdGuardianDefaultInstance"},
    {"FB_SERVER_SVC", "FirebirdServerDefaultInstance"},
    {"KESTRUNE_FTP_FOLDER", "/latestbin/kestrune"},
    {"PARAM_POS_FTP_FOLDER", "/latestbin/pos"},
    {"POSPR_LOCAL_DB_FOLDER", nullptr},
    {"IMG_ACQ_FOLDER", nullptr},
    {"PARAM_SHOW_NOTIFICATONS", "Y"},
    {"ALLOW_RENAME_LOCAL_RQ7745", "Y"},
};

// The keys the write-back normalises, in its order and spelling.
constexpr const char* kKeptKeys[] = {
    "COMPANY_NAME",
    "QFCLID",
    "CASH_ID",
    "FTP_HOST",
    "FTP_USER",
    "FTP_PWD",
    "FTP_PORT",
    "FTP_PASSIVE",
    "POSPR_FTP_FOLDER",
    "KESTRUNE_FTP_FOLDER",
    "PARAM_POS_FTP_FOLDER",
    "POSPR_LOCAL_DB_FOLDER",
    "FB_PORT",
    "FB_GUARD_SVC",
    "FB_SERVER_SVC",
    "POSPR_CHECK_TIME",
    "WS_INTERIM",
    "WS_HO",
    "POS_TO_INTERIM_SEND_FREQUENCY",
    "PARAM_SHOW_NOTIFICATONS",
    "APP_SERVER_IP_ADDR",
    "INTERIM_WEB_ROOT",
    "ALLOW_RENAME_LOCAL_RQ7745",
    "IMG_ACQ_FOLDER",
};

constexpr const char* kPasswordKey = "FTP_PWD";

// The parameter and identity files hold passwords and the station's identity.
constexpr mode_t kPrivateFileMode = 0600;

// The station's own identity, kept apart from the parameter file.
constexpr const char* kIdentityKeys[] = {"QFCLID", "CASH_ID"};

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string PlainPassword(const std::string& value) {
  return value.rfind("qf1", 0) == 0 ? DecodeStoredPassword(value) : value;
}

bool IsSecretKey(const std::string& key) {
  const std::string upper = UpperCase(key);
  return upper.find("PWD") != std::string::npos || upper.find("PASS") != std::string::npos ||
         upper.find("KEY") != std::string::npos;
}

std::string RewriteInterimUrl(const std::string& url) {
  auto at = url.find("/1.");
  if (at == std::string::npos) return url;
  auto next = url.find('/', at + 1);
  if (next == std::string::npos) return url;
  return url.substr(0, at + 1) + "1.60" + url.substr(next);
}

std::string PosRootOf(const std::string& exeFolder) {
  std::string folder = withSlash(exeFolder);
  // Cut the first whole segment named "bin", never a substring such as "/binaries/".
  size_t start = 0;
  while ((start = folder.find('/', start)) != std::string::npos) {
    size_t end = folder.find('/', start + 1);
    if (end == std::string::npos) break;
    if (end - start - 1 == 3 && strncasecmp(folder.c_str() + start + 1, "bin", 3) == 0)
      return withSlash(folder.substr(0, start) + folder.substr(end));
    start = end;
  }
  return folder;
}

TAgentParams::TAgentParams(fs::path exePath)
    : FExePath(std::move(exePath)), FIniFileName(fs::path(FExePath).replace_extension(".ini")) {}

bool TAgentParams::fileExists() const {
  std::error_code ec;
  return fs::exists(FIniFileName, ec);
}

bool TAgentParams::writeBackAllowed() const {
  std::shared_lock g(FLock);
  return !FFoundUnusable && fileExists();
}

fs::path TAgentParams::identityFileName() const {
  return fs::path(FExePath).replace_extension(".identity");
}

void TAgentParams::ApplyStationIdentity(const TParamLogFunction& log) {
  std::vector<std::string> identity = ReadFileLines(identityFileName());
  std::unique_lock g(FLock);
  bool taken = false;
  for (const char* key : kIdentityKeys) {
    const std::string own = NameValue(identity, key);
    const std::string listed = NameValue(FParams, key);
    if (!own.empty()) {
      if (!listed.empty() && listed != own && log)
        log(std::string(key) + "=" + listed + " of " + FIniFileName.string() +
                " is not this station's: " + key + "=" + own + " of " +
                identityFileName().string() + " is used. Change it there.",
            false);
      setValueLocked(key, own);
    } else if (!listed.empty()) {
      if (const int i = IndexOfName(identity, key); i >= 0) identity.erase(identity.begin() + i);
      identity.push_back(std::string(key) + "=" + listed);
      taken = true;
    }
  }
  if (taken) writeIdentity(identity);
}

void TAgentParams::writeIdentity(const std::vector<std::string>& identity) const {
  std::string content;
  for (const auto& line : identity) content += line + "\n";
  ReplaceFileText(identityFileName(), content, kPrivateFileMode);
}

int TAgentParams::indexOfName(const std::string& name) const { return IndexOfName(FParams, name); }

void TAgentParams::setValueLocked(const std::string& name, const std::string& value) {
  int i = indexOfName(name);
  if (value.empty()) {
    if (i >= 0) FParams.erase(FParams.begin() + i);
  } else if (i >= 0) {
    FParams[i] = name + "=" + value;
  } else {
    FParams.push_back(name + "=" + value);
  }
}

std::string TAgentParams::getValue(const std::string& name) const {
  std::shared_lock g(FLock);
  int i = indexOfName(name);
  return i < 0 ? std::string() : FParams[i].substr(FParams[i].find('=') + 1);
}

void TAgentParams::setValue(const std::string& name, const std::string& value) {
  std::unique_lock g(FLock);
  setValueLocked(name, value);
}

std::vector<std::string> TAgentParams::lines() const {
  std::shared_lock g(FLock);
  return FParams;
}

void TAgentParams::LoadParams(const TParamLogFunction& log) {
  log("Loading parameters from \"" + FIniFileName.string() + "\" ...", false);
  std::unique_lock g(FLock);
  FFoundUnusable = false;
  // Whatever stands at the name counts as the file: a link to nothing, a FIFO or a link loop is
  // found unusable, never taken for a missing file that the agent may create.
  std::error_code ec;
  if (fs::symlink_status(FIniFileName, ec).type() != fs::file_type::not_found) {
    // A file that cannot be read, or lost its text (a power cut during a write), is kept for
    // someone to look at: written back, it would lose the station's settings for good.
    const std::string kept =
        " It is kept as it is and not written back; the agent runs with the default parameters.";
    std::vector<std::string> fileLines;
    std::string unreadable;
    try {
      fileLines = ReadFileLines(FIniFileName);
    } catch (const EFileNotReadable& e) {
      unreadable = e.reason();
    }
    const bool anyParameter = std::any_of(fileLines.begin(), fileLines.end(), [](const auto& l) {
      const size_t eq = l.find('=');
      return eq != std::string::npos && eq > 0;
    });
    if (!unreadable.empty()) {
      FFoundUnusable = true;
      log("Cannot read the parameter file \"" + FIniFileName.string() + "\": " + unreadable + "." +
              kept,
          true);
    } else if (!anyParameter) {
      FFoundUnusable = true;
      log("The parameter file \"" + FIniFileName.string() + "\" holds no parameter." + kept, true);
    } else {
      FParams = std::move(fileLines);
      log("Parameters loaded successfully.", false);
    }
  } else {
    log("Ini File not found : " + FIniFileName.string() +
            ". The file will be created with the basic parameters.",
        false);
  }
  if (int pw = indexOfName(kPasswordKey); pw >= 0) {
    // A stored form that does not decode is kept as it stands: the agent must still start so
    // that a corrected parameter file can reach it.
    try {
      setValueLocked(kPasswordKey, PlainPassword(FParams[pw].substr(FParams[pw].find('=') + 1)));
    } catch (const std::exception& e) {
      log(std::string("The stored ") + kPasswordKey + " cannot be decoded: " + e.what(), true);
    }
  }

  const std::string root = PosRootOf(getExeFolder());
  for (const auto& d : kDefaults) {
    int i = indexOfName(d.key);
    if (i >= 0 && FParams[i].size() > std::string(d.key).size() + 1) continue;
    std::string value = d.value                                         ? d.value
                        : std::string(d.key) == "POSPR_LOCAL_DB_FOLDER" ? root + "db/"
                                                                        : root + "images/acquired/";
    if (i >= 0)
      FParams[i] = std::string(d.key) + "=" + value;
    else
      FParams.push_back(std::string(d.key) + "=" + value);
  }

  auto value = [&](const char* key) {
    int i = indexOfName(key);
    return i < 0 ? std::string() : FParams[i].substr(FParams[i].find('=') + 1);
  };
  FHoApiUrl = value("WS_HO");
  const std::string mode = value("FTP_MODE");
  FSshMode = mode == "K"   ? TQfFtpSSHMode::smSFTP_byKey
             : mode == "P" ? TQfFtpSSHMode::smSFTP_byPassword
                           : TQfFtpSSHMode::smNormalFtp;
  FInterimUrl = RewriteInterimUrl(value("WS_INTERIM"));
  if (value("INTERIM_MSG") == "Y") FUseInterimToExchangeMessages = true;
}

std::string TAgentParams::buildTextLocked(bool maskPassword) const {
  TAgentParams copy(FExePath);
  copy.FParams = FParams;
  for (const char* key : kKeptKeys) {
    int i = copy.indexOfName(key);
    copy.setValueLocked(
        key, i < 0 ? std::string() : copy.FParams[i].substr(copy.FParams[i].find('=') + 1));
  }
  if (maskPassword)
    for (auto& line : copy.FParams) {
      const auto eq = line.find('=');
      if (eq != std::string::npos && IsSecretKey(line.substr(0, eq)))
        line = line.substr(0, eq) + "=**********";
    }
  std::string text;
  for (const auto& line : copy.FParams) text += line + "\n";
  return text;
}

std::string TAgentParams::BuildParamsText() const {
  std::shared_lock g(FLock);
  return buildTextLocked(false);
}

std::string TAgentParams::EffectiveParamsText() const {
  std::shared_lock g(FLock);
  return buildTextLocked(true);
}

void TAgentParams::WriteParams() {
  std::unique_lock g(FLock);
  writeLocked();
}

std::vector<TAgentParams::TChange> TAgentParams::ApplyAndWriteParams(
    const std::vector<std::string>& nameValueLines) {
  // Decoded first, so that a password that does not decode changes nothing.
  std::vector<TChange> wanted;
  for (const std::string& line : nameValueLines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    TChange change{line.substr(0, eq), "", line.substr(eq + 1)};
    if (SameText(change.name, kPasswordKey)) change.newValue = PlainPassword(change.newValue);
    // An empty value neither clears a key that has a default nor the station's identity.
    const bool kept =
        std::any_of(std::begin(kDefaults), std::end(kDefaults),
                    [&](const TDefault& d) { return SameText(d.key, change.name); }) ||
        std::any_of(std::begin(kIdentityKeys), std::end(kIdentityKeys),
                    [&](const char* key) { return SameText(key, change.name); });
    if (!change.newValue.empty() || !kept) wanted.push_back(std::move(change));
  }
  std::unique_lock g(FLock);
  // Readers never see the list between the change and the write (the lock is held), and a write
  // that fails leaves the list as it was, so the next publication is applied again.
  std::vector<std::string> previous = FParams;
  std::vector<TChange> changes;
  for (TChange& change : wanted) {
    const int i = indexOfName(change.name);
    change.oldValue = i < 0 ? std::string() : FParams[i].substr(FParams[i].find('=') + 1);
    if (change.oldValue == change.newValue) continue;
    // A later line of the same name compares with what the earlier one set.
    setValueLocked(change.name, change.newValue);
    changes.push_back(std::move(change));
  }
  if (changes.empty()) return changes;
  try {
    // The station's own file, kept at the start because it could not be used, is not replaced
    // by the defaults and the published keys: its settings would be lost for good.
    if (FFoundUnusable)
      throw std::runtime_error("The parameter file \"" + FIniFileName.string() +
                               "\" was found unusable at the start and is kept as it is: the "
                               "published parameters are not written over it.");
    // Published identity values are this station's own: the identity file takes them first, so
    // the next start keeps them whatever happens to the parameter file.
    std::vector<std::string> identity = ReadFileLines(identityFileName());
    bool identityChanged = false;
    for (const TChange& change : changes)
      for (const char* key : kIdentityKeys) {
        if (!SameText(change.name, key)) continue;
        if (const int i = IndexOfName(identity, key); i >= 0) identity.erase(identity.begin() + i);
        identity.push_back(std::string(key) + "=" + change.newValue);
        identityChanged = true;
      }
    if (identityChanged) writeIdentity(identity);
    writeLocked();
  } catch (...) {
    FParams = std::move(previous);
    throw;
  }
  return changes;
}

void TAgentParams::writeLocked() {
  TAgentParams normalised(FExePath);
  {
    std::string text = buildTextLocked(false);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      normalised.FParams.push_back(text.substr(start, nl - start));
  }
  FParams = normalised.FParams;
  const int pw = indexOfName(kPasswordKey);
  std::string content;
  for (int i = 0; i < static_cast<int>(FParams.size()); ++i) {
    if (i == pw)
      content += std::string(kPasswordKey) + "=" +
                 EncodeStoredPassword(FParams[i].substr(FParams[i].find('=') + 1));
    else
      content += FParams[i];
    content += "\n";
  }
  ReplaceFileText(FIniFileName, content, kPrivateFileMode);
}

TQfFtpSSHMode TAgentParams::sshMode() const {
  std::shared_lock g(FLock);
  return FSshMode;
}
bool TAgentParams::useInterimToExchangeMessages() const {
  std::shared_lock g(FLock);
  return FUseInterimToExchangeMessages;
}
std::string TAgentParams::interimUrl() const {
  std::shared_lock g(FLock);
  return FInterimUrl;
}
std::string TAgentParams::hoApiUrl() const {
  std::shared_lock g(FLock);
  return FHoApiUrl;
}

std::string TAgentParams::getExeFolder() const {
  return withSlash(FExePath.parent_path().string());
}
std::string TAgentParams::getPosRootFolder() const { return PosRootOf(getExeFolder()); }
std::string TAgentParams::getPOSFullFileName() const { return getExeFolder() + gPosExeName; }
std::string TAgentParams::getConsoleFullFileName() const {
  return getExeFolder() + gConsoleExeName;
}

std::string TAgentParams::getImageAcquisitionFolder() const {
  std::string folder = getValue("IMG_ACQ_FOLDER");
  return folder.empty() ? getPosRootFolder() + "images/acquired/" : withSlash(folder);
}

std::string TAgentParams::getPRFullLocalFileName() const {
  return withSlash(getValue("POSPR_LOCAL_DB_FOLDER")) + "pr.fdb";
}

}  // namespace kestrune
