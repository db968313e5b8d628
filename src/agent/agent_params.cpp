#include "agent/agent_params.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "agent/manifest.hpp"
#include "common/stored_password.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"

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

std::string valueAt(const std::vector<std::string>& lines, int i) {
  return i < 0 ? std::string() : lines[i].substr(lines[i].find('=') + 1);
}

/// Sets the first line named `name`, appending one when missing; an empty value deletes it.
void setLineValue(std::vector<std::string>& lines, const std::string& name,
                  const std::string& value) {
  const int i = IndexOfName(lines, name);
  if (value.empty()) {
    if (i >= 0) lines.erase(lines.begin() + i);
  } else if (i >= 0) {
    lines[i] = name + "=" + value;
  } else {
    lines.push_back(name + "=" + value);
  }
}

/// The lines with every kept key set to its own value: its first line rewritten in the key's
/// spelling, or removed when empty; every other line as it is.
std::vector<std::string> normalisedLines(std::vector<std::string> lines) {
  for (const char* key : kKeptKeys)
    setLineValue(lines, key, valueAt(lines, IndexOfName(lines, key)));
  return lines;
}

/// The password as the file keeps it: its stored form, or as it stands a stored text that does not
/// decode (never encoded a second time) and a plain one the file's code page cannot hold (a
/// technician's edit: refusing it would refuse every later write).
std::string storedPasswordOf(const std::string& value) {
  if (value.rfind("qf1", 0) == 0) {
    try {
      DecodeStoredPassword(value);
    } catch (const std::exception&) {
      return value;
    }
  }
  try {
    return EncodeStoredPassword(value);
  } catch (const std::invalid_argument&) {
    return value;
  }
}

/// The file's text of normalised lines whose FTP_PWD is plain.
std::string fileTextOf(const std::vector<std::string>& lines) {
  const int pw = IndexOfName(lines, kPasswordKey);
  std::string content;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (i == pw)
      content += std::string(kPasswordKey) + "=" + storedPasswordOf(valueAt(lines, i));
    else
      content += lines[i];
    content += "\n";
  }
  return content;
}

/// True when a line of the file is a Name=Value parameter: a file without one is unusable.
bool holdsAParameter(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    const size_t eq = l.find('=');
    return eq != std::string::npos && eq > 0;
  });
}

bool isIdentityKey(const std::string& name) {
  return std::any_of(std::begin(kIdentityKeys), std::end(kIdentityKeys),
                     [&](const char* key) { return SameText(key, name); });
}

/// True when the text holds CR, LF or NUL: a Name=Value line cannot hold it as written.
bool breaksTheLine(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

/// A published name as a log line may show it: without line breaks, clipped.
std::string shownName(const std::string& name) {
  constexpr std::size_t kShownNameBytes = 128;
  return ClipText(ReplaceCharsInSet(name, std::string_view("\r\n\0", 3), U' '), kShownNameBytes);
}

/// The bytes the lines of one name take in the file as it is written. The write changes only a
/// name's first line (a kept key in its own spelling, or gone when empty; FTP_PWD in its stored
/// form), so the lines of each name take the same bytes alone as among the others.
std::size_t fileBytesOf(const std::vector<std::string>& linesOfOneName) {
  return fileTextOf(normalisedLines(linesOfOneName)).size();
}

/// The bytes the line of `key` takes in the identity file.
std::size_t identityBytesOf(const std::vector<std::string>& identity, const std::string& key) {
  const int i = IndexOfName(identity, key);
  return i < 0 ? 0 : identity[i].size() + 1;
}

/// The names (upper case) of `wanted` that the files' bounds refuse, each said through `refuse`.
/// `base` is the parameter file's lines before the publication, `identity` the identity file's.
/// A change that makes neither file longer always applies; one that makes the parameter file
/// longer applies only while the file stays within kMaxPublishedFileBytes, and one that makes the
/// identity file longer (QFCLID, CASH_ID) only while that file stays within it too; a new name is
/// added, in the publication's order, only while the file stays within kMaxParameterFileBytes.
/// What frees room counts first, then the longer values, then the new names, each in the
/// publication's order.
std::set<std::string> boundedPublication(const std::vector<std::string>& base,
                                         const std::vector<TAgentParams::TChange>& wanted,
                                         const std::vector<std::string>& identity,
                                         const fs::path& identityFile,
                                         const std::function<void(std::string)>& refuse) {
  // The base's lines by upper-case name, in file order.
  std::map<std::string, std::vector<std::string>> named;
  for (const std::string& line : base)
    if (const size_t eq = line.find('='); eq != std::string::npos)
      named[UpperCase(std::string_view(line).substr(0, eq))].push_back(line);
  struct TGrowth {
    const TAgentParams::TChange* change;
    bool isNew;
    std::ptrdiff_t file;      // bytes the parameter file takes more
    std::ptrdiff_t identity;  // bytes the identity file takes more
  };
  std::vector<TGrowth> growths;
  for (const TAgentParams::TChange& change : wanted) {
    const auto at = named.find(UpperCase(change.name));
    std::vector<std::string> own = at == named.end() ? std::vector<std::string>() : at->second;
    const std::size_t before = fileBytesOf(own);
    const bool isNew = own.empty() && !change.newValue.empty() && !isIdentityKey(change.name);
    setLineValue(own, change.name, change.newValue);
    std::ptrdiff_t identityGrowth = 0;
    if (isIdentityKey(change.name))
      identityGrowth =
          static_cast<std::ptrdiff_t>(change.name.size() + change.newValue.size() + 2) -
          static_cast<std::ptrdiff_t>(identityBytesOf(identity, change.name));
    growths.push_back(
        {&change, isNew,
         static_cast<std::ptrdiff_t>(fileBytesOf(own)) - static_cast<std::ptrdiff_t>(before),
         identityGrowth});
  }
  std::ptrdiff_t fileBytes = static_cast<std::ptrdiff_t>(fileTextOf(normalisedLines(base)).size());
  std::ptrdiff_t identityBytes = 0;
  for (const std::string& line : identity)
    identityBytes += static_cast<std::ptrdiff_t>(line.size() + 1);
  const auto hard = static_cast<std::ptrdiff_t>(kMaxPublishedFileBytes);
  std::set<std::string> left;
  const auto said = [&](const TGrowth& growth, const std::string& why) {
    left.insert(UpperCase(growth.change->name));
    refuse("The published parameter " + shownName(growth.change->name) + " is refused: " + why);
  };
  const auto take = [&](const TGrowth& growth) {
    fileBytes += growth.file;
    identityBytes += growth.identity;
  };
  for (const TGrowth& growth : growths)
    if (!growth.isNew && growth.file <= 0 && growth.identity <= 0) take(growth);
  for (const TGrowth& growth : growths) {
    if (growth.isNew || (growth.file <= 0 && growth.identity <= 0)) continue;
    if (growth.file > 0 && fileBytes + growth.file > hard)
      said(growth, "with its value the parameter file would be longer than the " +
                       std::to_string(hard) + " bytes it may hold.");
    else if (growth.identity > 0 && identityBytes + growth.identity > hard)
      said(growth, "with its value the identity file \"" + identityFile.string() +
                       "\" would be longer than the " + std::to_string(hard) +
                       " bytes it may hold.");
    else
      take(growth);
  }
  for (const TGrowth& growth : growths) {
    if (!growth.isNew) continue;
    if (fileBytes + growth.file > static_cast<std::ptrdiff_t>(kMaxParameterFileBytes))
      said(growth, "a new name is added only while the parameter file stays within " +
                       std::to_string(kMaxParameterFileBytes) + " bytes.");
    else
      take(growth);
  }
  return left;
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

fs::path TAgentParams::keptIniFileName() const {
  return FExePath.parent_path() / kIniFetchFolder / kKestruneIniName;
}

void TAgentParams::ApplyStationIdentity(const TParamLogFunction& log) {
  std::vector<std::string> identity = ReadFileLines(identityFileName());
  std::unique_lock g(FLock);
  bool taken = false;
  const auto take = [&](const char* key, const std::string& value) {
    if (const int i = IndexOfName(identity, key); i >= 0) identity.erase(identity.begin() + i);
    identity.push_back(std::string(key) + "=" + value);
    taken = true;
  };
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
      take(key, listed);
    }
  }
  // The parameter-file server's keys follow the file in use: a download replaces that file (with
  // a server's file that may lack them), so a file lost or broken later still leaves the station
  // its way to the server. Exactly the file's set, a key it leaves to its default included: keys
  // of two servers would reach neither.
  if (FLoadedFromFile && !valueAt(FParams, indexOfName("INI_FTP_HOST")).empty())
    for (const char* key : kIniServerKeys) {
      const std::string listed = valueAt(FParams, indexOfName(key));
      const int i = IndexOfName(identity, key);
      if (listed == valueAt(identity, i)) continue;
      if (listed.empty()) {
        identity.erase(identity.begin() + i);
        taken = true;
      } else {
        take(key, listed);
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
  setLineValue(FParams, name, value);
}

std::string TAgentParams::getValue(const std::string& name) const {
  std::shared_lock g(FLock);
  return valueAt(FParams, indexOfName(name));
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
  TParameterFile file = ReadParameterFile(FIniFileName);
  FFoundUnusable = !file.missing && !file.usable();
  FLoadedFromFile = file.usable();
  if (file.missing) {
    log("Ini File not found : " + FIniFileName.string() +
            ". The file will be created with the basic parameters.",
        false);
  } else if (FFoundUnusable) {
    // A file that cannot be read, or lost its text (a power cut during a write), is kept for
    // someone to look at: written back, it would lose the station's settings for good.
    log(file.unusable +
            " It is kept as it is and not written back; the agent runs with the default "
            "parameters.",
        true);
  } else {
    FParams = std::move(file.lines);
    log("Parameters loaded successfully.", false);
  }
  if (!FLoadedFromFile) takeServerKeysLocked(log);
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

TParameterFile ReadParameterFile(const fs::path& file) {
  TParameterFile result;
  // Whatever stands at the name counts as the file: a link to nothing, a FIFO or a link loop is
  // unusable, never taken for a missing file that the agent may create.
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    result.missing = true;
    return result;
  }
  try {
    result.lines = ReadFileLines(file);
  } catch (const EFileNotReadable& e) {
    result.lines.clear();
    result.unusable =
        "Cannot read the parameter file \"" + file.string() + "\": " + e.reason() + ".";
    return result;
  }
  if (!holdsAParameter(result.lines)) {
    result.lines.clear();
    result.unusable = "The parameter file \"" + file.string() + "\" holds no parameter.";
  }
  return result;
}

void TAgentParams::takeServerKeysLocked(const TParamLogFunction& log) {
  // Without its own file the station would not know the parameter-file server, and the download
  // could never bring a sound file: the identity file keeps the station's keys, and the copy
  // fetched last may name the server too. One source gives them all, never a mix of two.
  for (const fs::path& source : {identityFileName(), keptIniFileName()}) {
    std::vector<std::string> lines;
    try {
      lines = ReadFileLines(source, kMaxPublishedFileBytes);
    } catch (const EFileNotReadable& e) {
      log("The file \"" + source.string() + "\" cannot be read: " + e.reason() + ".", true);
      continue;
    }
    if (NameValue(lines, "INI_FTP_HOST").empty()) continue;
    for (const char* key : kIniServerKeys) setValueLocked(key, NameValue(lines, key));
    log("The parameter-file server is taken from \"" + source.string() +
            "\", so that the download can bring a sound parameter file.",
        false);
    return;
  }
}

std::string TAgentParams::buildTextLocked(bool maskPassword) const {
  std::vector<std::string> lines = normalisedLines(FParams);
  if (maskPassword)
    for (auto& line : lines) {
      const auto eq = line.find('=');
      if (eq != std::string::npos && IsSecretKey(line.substr(0, eq)))
        line = line.substr(0, eq) + "=**********";
    }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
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

TAgentParams::TApplyResult TAgentParams::ApplyAndWriteParams(
    const std::vector<std::string>& nameValueLines, const std::function<bool()>& stillWanted) {
  // One final value per name, the last one; checked and decoded first, so that an item the file
  // cannot hold is refused alone and the rest still applies.
  TApplyResult result;
  std::vector<TChange> wanted;
  std::map<std::string, size_t> wantedAt;  // by upper-case name
  std::size_t refusedUnshown = 0;
  const auto refuse = [&](std::string line) {
    if (result.refused.size() < kMaxRefusedShown)
      result.refused.push_back(std::move(line));
    else
      ++refusedUnshown;
  };
  for (const std::string& line : nameValueLines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    TChange change{line.substr(0, eq), "", line.substr(eq + 1)};
    if (breaksTheLine(change.name) || breaksTheLine(change.newValue)) {
      refuse("The published parameter " + shownName(change.name) +
             " is refused: its name or value holds a line break or a NUL "
             "character, which the parameter file cannot hold.");
      continue;
    }
    if (SameText(change.name, kPasswordKey)) {
      // The reasons never quote the password, not even one character of it.
      std::string why;
      try {
        why = "its stored form does not decode";
        change.newValue = PlainPassword(change.newValue);
        why = "it holds a character the parameter file's code page (Windows-1252) lacks";
        // Compared and kept as the file gives it back at the next start: a byte that is not UTF-8
        // comes back as its Windows-1252 character.
        change.newValue = DecodeStoredPassword(EncodeStoredPassword(change.newValue));
      } catch (const std::exception&) {
        refuse("The published parameter " + change.name + " is refused: " + why + ".");
        continue;
      }
    }
    const auto [at, added] = wantedAt.emplace(UpperCase(change.name), wanted.size());
    if (added)
      wanted.push_back(std::move(change));
    else
      wanted[at->second] = std::move(change);
  }
  // An empty value neither clears a key that has a default nor the station's identity.
  std::erase_if(wanted, [](const TChange& change) {
    const bool kept =
        std::any_of(std::begin(kDefaults), std::end(kDefaults),
                    [&](const TDefault& d) { return SameText(d.key, change.name); }) ||
        isIdentityKey(change.name);
    return change.newValue.empty() && kept;
  });

  std::unique_lock g(FLock);
  if (stillWanted && !stillWanted()) return {};
  // Refusals are told once, by a result returned: the same ones again at a later pull say nothing
  // new; after a raise they are told again.
  const auto told = [&] {
    if (refusedUnshown > 0)
      result.refused.push_back(std::to_string(refusedUnshown) +
                               " more published parameters are refused for the same reasons.");
    if (result.refused == FLastRefused)
      result.refused.clear();
    else
      FLastRefused = result.refused;
    return std::move(result);
  };
  for (TChange& change : wanted) {
    change.oldValue = valueAt(FParams, indexOfName(change.name));
    if (change.oldValue != change.newValue) result.changes.push_back(change);
  }
  if (result.changes.empty()) return told();
  // The station's own file, kept at the start because it could not be used, is not replaced by
  // the defaults and the published keys: its settings would be lost for good.
  if (FFoundUnusable)
    throw std::runtime_error("The parameter file \"" + FIniFileName.string() +
                             "\" was found unusable at the start and is kept as it is: the "
                             "published parameters are not written over it.");
  // The file as it is now, not the list of the start: a file downloaded since (waiting for its
  // restart) or edited by hand keeps its other lines. Without a file the list is all there is.
  std::vector<std::string> lines = FParams;
  std::uintmax_t bytesNow = 0;
  if (fileExists()) {
    lines = ReadFileLines(FIniFileName);
    std::error_code ec;
    bytesNow = fs::file_size(FIniFileName, ec);
    if (ec) bytesNow = 0;
    // Emptied since the start (a cut write, a technician's mistake): applied onto nothing, the
    // station's settings would be lost for good, as for a file found so at the start.
    if (!holdsAParameter(lines))
      throw std::runtime_error("The parameter file \"" + FIniFileName.string() +
                               "\" holds no parameter: the published parameters are not written "
                               "over it.");
    // The file keeps the stored form; the lines hold the plain one, as the list does. A stored
    // text that does not decode stays as it stands.
    if (const int pw = IndexOfName(lines, kPasswordKey); pw >= 0) {
      try {
        lines[pw] = std::string(kPasswordKey) + "=" + PlainPassword(valueAt(lines, pw));
      } catch (const std::exception&) {
      }
    }
  }
  // The file's lines with the station's identity as at every start: what it holds whatever
  // file stands there, before the publication.
  std::vector<std::string> base = std::move(lines);
  for (const char* key : kIdentityKeys)
    if (const std::string own = valueAt(FParams, indexOfName(key)); !own.empty())
      setLineValue(base, key, own);
  std::vector<std::string> identity = ReadFileLines(identityFileName());
  const std::set<std::string> left =
      boundedPublication(base, wanted, identity, identityFileName(), refuse);
  std::erase_if(result.changes,
                [&](const TChange& change) { return left.contains(UpperCase(change.name)); });
  if (result.changes.empty()) return told();
  for (const TChange& change : wanted)
    if (!left.contains(UpperCase(change.name))) setLineValue(base, change.name, change.newValue);
  const std::string content = fileTextOf(normalisedLines(std::move(base)));
  // The write also puts the file in its own form (a plain FTP_PWD a technician wrote stored, the
  // station's identity put in), which no change causes: it takes no file past the bound, nor one
  // past it further. The start writes that form back.
  if (content.size() > std::max<std::uintmax_t>(kMaxPublishedFileBytes, bytesNow)) {
    for (const TChange& change : result.changes)
      refuse("The published parameter " + shownName(change.name) +
             " is refused: written with it, the parameter file would be longer than both the " +
             std::to_string(kMaxPublishedFileBytes) + " bytes it may hold and the " +
             std::to_string(bytesNow) + " it holds now.");
    result.changes.clear();
    return told();
  }

  // Published identity values are this station's own: the identity file takes them first, so
  // the next start keeps them whatever happens to the parameter file.
  bool identityChanged = false;
  for (const TChange& change : result.changes)
    for (const char* key : kIdentityKeys) {
      if (!SameText(change.name, key)) continue;
      if (const int i = IndexOfName(identity, key); i >= 0) identity.erase(identity.begin() + i);
      identity.push_back(std::string(key) + "=" + change.newValue);
      identityChanged = true;
    }
  if (identityChanged) writeIdentity(identity);
  ReplaceFileText(FIniFileName, content, kPrivateFileMode);
  // Readers never see the list between the change and the write (the lock is held), and a write
  // that fails leaves the list as it was, so the next publication is applied again.
  for (const TChange& change : result.changes) setValueLocked(change.name, change.newValue);
  return told();
}

void TAgentParams::writeLocked() {
  FParams = normalisedLines(std::move(FParams));
  ReplaceFileText(FIniFileName, fileTextOf(FParams), kPrivateFileMode);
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
