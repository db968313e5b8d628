#include "agent/qf_ftp.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// OnWork goes through the job thread to the console; more than a few updates a second only
// slow the transfer down.
constexpr auto kWorkEventInterval = std::chrono::milliseconds(200);
// Large reads let libssh2 keep several SFTP read requests in flight; FTP gains a little too.
constexpr long kBufferSize = 512 * 1024;
constexpr int kFtpReplyNotFound = 550;
// "Not logged in": the server refused the account or its password.
constexpr int kFtpReplyNotLoggedIn = 530;

void ensureCurlInitialised() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw EQfFtpError(std::string("libcurl: ") + curl_easy_strerror(rc));
}

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// A path that does not start with "." becomes relative to the home folder; a relative name gets
// "./", since a lone "." would turn a folder "db" into ".db".
std::string relativeToHome(const std::string& p, char separator) {
  if (p.empty() || p[0] == '.') return p;
  if (p[0] == '/' || p[0] == '\\') return "." + p;
  return std::string(".") + separator + p;
}

std::string withTrailingBackslash(const std::string& folder) {
  return !folder.empty() && folder.back() == '\\' ? folder : folder + '\\';
}

// A fixed port, else a range from its low end (a missing high end means the low one alone);
// {0, 0} when nothing was asked.
std::pair<uint16_t, uint16_t> portRange(uint16_t port, uint16_t min, uint16_t max) {
  if (port != 0) return {port, port};
  if (min == 0) return {0, 0};
  return {min, std::max(min, max)};
}

std::vector<std::string> splitListing(const std::string& text) {
  std::vector<std::string> names;
  std::string line;
  for (char c : text + '\n') {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line != "." && line != "..") names.push_back(line);
    line.clear();
  }
  return names;
}

std::vector<std::string> splitPath(const std::string& s) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : s) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

void checkRemoteName(const std::string& name) {
  if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw EQfFtpError("Invalid remote name (line break or NUL): refused.");
}

// A path for an SFTP quote command, which reads double-quoted names with backslash escapes.
std::string sftpQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string sftpGetPath(const std::string& folder, const std::string& fileName) {
  const bool backslashed = folder.find('\\') != std::string::npos;
  std::string p = withTrailingBackslash(folder) + fileName;
  p = backslashed ? replaceAll(p, '/', '\\') : replaceAll(p, '\\', '/');
  return relativeToHome(p, backslashed ? '\\' : '/');
}

std::string sftpPutPath(const std::string& folder, const std::string& fileName) {
  return relativeToHome(replaceAll(withTrailingBackslash(folder) + fileName, '\\', '/'), '/');
}

// One libcurl handle, kept from Connect to Disconnect so every request reuses the connection.
struct TQFFTP::TSession {
  explicit TSession(TQFFTP& owner) : client(owner) {
    ensureCurlInitialised();
    curl = curl_easy_init();
    if (!curl) throw EQfFtpError("libcurl: could not create a transfer handle.");
  }
  ~TSession() { curl_easy_cleanup(curl); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  TQFFTP& client;
  CURL* curl = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool hostKeyChanged = false;
  bool cancelled = false;
  // Progress of the running request.
  int64_t lastCount = 0;
  /// The most a download may bring (negative: no bound), and whether one went past it.
  int64_t maxDownload = -1;
  bool tooLarge = false;
  int64_t lastReported = -1;
  Clock::time_point lastEvent;
  // Target of a download, opened at its first byte so that a refused download creates nothing.
  fs::path downloadPath;
  bool appendDownload = false;
  FILE* downloadFile = nullptr;
  // The control connection's local address, for the active-mode data port.
  std::string localIp;
  FILE* uploadFile = nullptr;

  bool sftp() const { return client.FSSHMode != smNormalFtp; }

  std::string hostPart() const {
    const std::string& h = client.Host;
    const bool ipv6 = h.find(':') != std::string::npos && h[0] != '[';
    return (ipv6 ? "[" + h + "]" : h) + ":" + std::to_string(client.Port);
  }

  std::string escape(const std::string& s) const {
    char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
    if (!e) throw EQfFtpError("libcurl: out of memory.");
    std::string r(e);
    curl_free(e);
    return r;
  }

  std::string escapePath(const std::string& path) const {
    std::string out;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      out += escape(path.substr(start, slash - start));
      if (slash == std::string::npos) return out;
      out += '/';
      start = slash + 1;
    }
  }

  // "ftp://host:port/<folder>/<file>": %2F keeps an absolute folder absolute; libcurl sends the
  // folder in one CWD and the file name alone.
  std::string ftpUrl(const std::string& folder, const std::string& file) const {
    const bool absolute = !folder.empty() && folder[0] == '/';
    const auto parts = splitPath(folder);
    std::string url = "ftp://" + hostPart() + "/" + (absolute ? "%2F" : "");
    for (size_t i = 0; i < parts.size(); ++i) url += (i ? "/" : "") + escape(parts[i]);
    if (absolute || !parts.empty()) url += "/";
    return url + escape(file);
  }

  // "sftp://host:port/~/<path>": libcurl reads "/~/" as the home folder.
  std::string sftpUrl(std::string relPath) const {
    if (relPath.rfind("./", 0) == 0) relPath.erase(0, 2);
    return "sftp://" + hostPart() + "/~/" + escapePath(relPath);
  }

  long capped(int ms) const { return CutToStallTimeout(ms, client.Monitor); }

  // Every block moved: the job's cancel flag, a sign of life, and now and then OnWork. Counted
  // here rather than in the progress callback, which libcurl may call only once for a whole
  // file on a fast link. False stops the transfer.
  bool moved(int64_t count) {
    ITransferMonitor* m = client.Monitor;
    if (m && m->cancelRequested()) {
      cancelled = true;
      return false;
    }
    if (m) m->NotifyAlive();
    lastCount = count;
    const auto t = Clock::now();
    if (client.OnWork && (lastReported < 0 || t - lastEvent >= kWorkEventInterval)) {
      lastEvent = t;
      lastReported = count;
      client.OnWork(count);
    }
    return true;
  }

  // Also called while no data moves, so a cancel is seen during a silent wait too.
  static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& s = *static_cast<TSession*>(p);
    ITransferMonitor* m = s.client.Monitor;
    s.cancelled = m && m->cancelRequested();
    return s.cancelled ? 1 : 0;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto& s = *static_cast<TSession*>(p);
    if (s.maxDownload >= 0 && s.lastCount + static_cast<int64_t>(size * n) > s.maxDownload) {
      s.tooLarge = true;
      return 0;
    }
    if (!s.downloadFile) {
      s.downloadFile = s.openDownload();
      if (!s.downloadFile) return 0;
    }
    const size_t written = std::fwrite(data, size, n, s.downloadFile) * size;
    return s.moved(s.lastCount + static_cast<int64_t>(written)) ? written : 0;
  }

  static size_t onRead(char* data, size_t size, size_t n, void* p) {
    auto& s = *static_cast<TSession*>(p);
    const size_t got = std::fread(data, size, n, s.uploadFile);
    if (std::ferror(s.uploadFile)) return CURL_READFUNC_ABORT;
    return s.moved(s.lastCount + static_cast<int64_t>(got)) ? got : CURL_READFUNC_ABORT;
  }

  // A new file is its owner's alone (whoever installs it widens that); a file replaced in place
  // keeps its mode. A link at the target is not followed.
  FILE* openDownload() const {
    const int fd = ::open(
        downloadPath.c_str(),
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (appendDownload ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, appendDownload ? "ab" : "wb");
    if (!file) ::close(fd);
    return file;
  }

  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

  static size_t collect(char* data, size_t size, size_t n, void* p) {
    static_cast<std::string*>(p)->append(data, size * n);
    return size * n;
  }

  // "<local address>:<low>-<high>" for PORT/EPRT; "-" lets libcurl choose.
  std::string activePortSpec() const {
    const auto [low, high] = portRange(client.DataPort, client.DataPortMin, client.DataPortMax);
    if (low == 0 || localIp.empty()) return "-";
    const std::string address =
        localIp.find(':') != std::string::npos ? "[" + localIp + "]" : localIp;
    return address + ":" + std::to_string(low) + "-" + std::to_string(high);
  }

  static int onHostKey(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void* p) {
    switch (match) {
      case CURLKHMATCH_OK:
        return CURLKHSTAT_FINE;
      case CURLKHMATCH_MISSING:
        return CURLKHSTAT_FINE_ADD_TO_FILE;
      default:
        static_cast<TSession*>(p)->hostKeyChanged = true;
        return CURLKHSTAT_REJECT;
    }
  }

  // Options every request carries; curl_easy_reset keeps the open connection.
  void reset() {
    // Each request's waits are cut below the stall time-out, counted from here.
    if (client.Monitor) client.Monitor->NotifyAlive();
    curl_easy_reset(curl);
    errorBuffer[0] = '\0';
    hostKeyChanged = cancelled = tooLarge = false;
    lastCount = 0;
    maxDownload = -1;
    lastReported = -1;
    const TQFFTP& c = client;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, sftp() ? "sftp" : "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, c.Username.c_str());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, capped(c.ConnectTimeout));
    const long silenceSec = capped(c.ReadTimeout) / 1000;
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, silenceSec);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, silenceSec);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TSession::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TSession::discard);
    if (sftp()) {
      curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, c.FKnownHosts.c_str());
      curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &TSession::onHostKey);
      curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, this);
      if (c.FSSHMode == smSFTP_byKey) {
        curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY));
        curl_easy_setopt(curl, CURLOPT_SSH_PRIVATE_KEYFILE, c.FPrivateKey.c_str());
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, c.Password.c_str());
      } else {
        curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
        curl_easy_setopt(curl, CURLOPT_PASSWORD, c.Password.c_str());
      }
    } else {
      curl_easy_setopt(curl, CURLOPT_PASSWORD, c.Password.c_str());
      const std::string portSpec = activePortSpec();
      curl_easy_setopt(curl, CURLOPT_FTPPORT, c.Passive ? nullptr : portSpec.c_str());
      curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, capped(c.TransferTimeout));
      curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    }
  }

  long replyCode() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Runs the prepared request; raises what went wrong in words a station's log can show.
  void perform(const std::string& what) {
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) return;
    if (cancelled) throw EQfFtpError(what + ": cancelled, the job was asked to stop.");
    if (hostKeyChanged)
      throw EQfFtpError(what + ": the SSH host key of " + hostPart() +
                        " differs from the one recorded in " + client.FKnownHosts +
                        ". Connection refused: the server may not be the expected one (remove "
                        "its line from that file only if its key was changed on purpose).");
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    const long code = sftp() ? 0 : replyCode();
    if (code >= 400) detail += " (server reply " + std::to_string(code) + ")";
    if (rc == CURLE_REMOTE_FILE_NOT_FOUND || code == kFtpReplyNotFound)
      throw EQfFtpNotFound(what + ": " + detail);
    throw EQfFtpError(what + ": " + detail,
                      rc == CURLE_LOGIN_DENIED || code == kFtpReplyNotLoggedIn);
  }

  // The last OnWork carries the full count, however the throttle fell.
  void reportFinalWork() {
    if (client.OnWork && lastCount != lastReported) client.OnWork(lastCount);
  }

  // An FTP request that stops before any data transfer (login, CWD, SIZE, quote commands).
  void ftpInfoRequest(const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }

  std::string folderUrl(const std::string& folder) const {
    return sftp() ? sftpUrl(sftpPutPath(folder, "")) : ftpUrl(folder, "");
  }

  std::string fileUrl(const std::string& folder, const std::string& file, bool forGet) const {
    if (!sftp()) return ftpUrl(folder, file);
    return sftpUrl(forGet ? sftpGetPath(folder, file) : sftpPutPath(folder, file));
  }
};

TQFFTP::TQFFTP(TQfFtpSSHMode sshMode, std::string privateKeyFile, std::string knownHostsFile)
    : FSSHMode(sshMode),
      FPrivateKey(std::move(privateKeyFile)),
      FKnownHosts(std::move(knownHostsFile)) {}

TQFFTP::~TQFFTP() { Disconnect(); }

bool TQFFTP::Connected() const { return FSession != nullptr; }

void TQFFTP::requireConnected() const {
  if (!Connected()) throw EQfFtpError("Client is not connected.");
}

void TQFFTP::Connect() {
  if (FSSHMode == smUnknown)
    throw EQfFtpError("FTP Connection mode (Normal/SFTP) has not been set.");
  if (Connected()) throw EQfFtpError("Already Connected");
  if (FSSHMode != smNormalFtp && FKnownHosts.empty())
    throw EQfFtpError("No known-hosts file given for checking the SSH host key.");
  if (FSSHMode == smSFTP_byKey && (FPrivateKey.empty() || !std::ifstream(FPrivateKey)))
    throw EQfFtpError("Error loading key");
  auto session = std::make_unique<TSession>(*this);
  session->reset();
  // The connection made here is kept for every later request; set only now, so that the
  // passive data connections of those requests do not try to take the same port.
  if (const auto [low, high] = portRange(BoundPort, BoundPortMin, BoundPortMax); low) {
    curl_easy_setopt(session->curl, CURLOPT_LOCALPORT, static_cast<long>(low));
    curl_easy_setopt(session->curl, CURLOPT_LOCALPORTRANGE, static_cast<long>(high - low + 1));
  }
  // SFTP: a "/~/" listing with no body stops right after the login and the host-key check.
  session->ftpInfoRequest(FSSHMode == smNormalFtp ? session->ftpUrl("", "")
                                                  : session->sftpUrl("./"));
  session->perform("Could not connect to " + session->hostPart() + " as " + Username);
  char* localIp = nullptr;
  if (curl_easy_getinfo(session->curl, CURLINFO_LOCAL_IP, &localIp) == CURLE_OK && localIp)
    session->localIp = localIp;
  FSession = std::move(session);
  FCurrentFolder.clear();
}

void TQFFTP::Disconnect() { FSession.reset(); }

void TQFFTP::ChangeDir(const std::string& ftpFolder) {
  if (FSSHMode == smUnknown) return;
  requireConnected();
  TSession& s = *FSession;
  s.reset();
  curl_easy_setopt(s.curl, CURLOPT_URL, s.folderUrl(ftpFolder).c_str());
  // FTP: a CWD without listing. SFTP has no CWD: a names-only listing proves the folder exists.
  if (s.sftp())
    curl_easy_setopt(s.curl, CURLOPT_DIRLISTONLY, 1L);
  else
    curl_easy_setopt(s.curl, CURLOPT_NOBODY, 1L);
  s.perform("Could not access remote folder " + ftpFolder);
  FCurrentFolder = ftpFolder;
}

void TQFFTP::MakeDir(const std::string& ftpFolder) {
  if (FSSHMode == smUnknown) throw EQfFtpError("MakeDir not supported in this connection method.");
  requireConnected();
  checkRemoteName(ftpFolder);
  TSession& s = *FSession;
  s.reset();
  std::string command;
  if (s.sftp()) {
    std::string path = sftpPutPath(ftpFolder, "");
    if (path.size() > 1) path.pop_back();
    command = "mkdir " + sftpQuoted(path);
    s.ftpInfoRequest(s.sftpUrl("./"));
  } else {
    command = "MKD " + ftpFolder;
    s.ftpInfoRequest(s.ftpUrl("", ""));
  }
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> quote(
      curl_slist_append(nullptr, command.c_str()), &curl_slist_free_all);
  // FTP: after the request's own CWD to the login folder, so a relative folder is relative to it.
  curl_easy_setopt(s.curl, s.sftp() ? CURLOPT_QUOTE : CURLOPT_POSTQUOTE, quote.get());
  try {
    s.perform("Could not create remote folder " + ftpFolder);
  } catch (const EQfFtpNotFound& e) {
    // 550 to MKD is a refusal (the folder exists, or its parent does not), not a missing file.
    throw EQfFtpError(e.what());
  }
}

int64_t TQFFTP::Size(const std::string& fileName) {
  if (FSSHMode != smNormalFtp) return 0;
  requireConnected();
  TSession& s = *FSession;
  s.reset();
  s.ftpInfoRequest(s.ftpUrl(FCurrentFolder, fileName));
  try {
    s.perform("Could not read the size of " + fileName);
  } catch (const EQfFtpError&) {
    // A refusal of SIZE means "no size"; a broken connection is an error.
    if (s.replyCode() >= 400) return -1;
    throw;
  }
  curl_off_t size = -1;
  curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  return size;
}

TRemoteFileInfo TQFFTP::Stat(const std::string& fileName) {
  requireConnected();
  TSession& s = *FSession;
  s.reset();
  curl_easy_setopt(s.curl, CURLOPT_URL, s.fileUrl(FCurrentFolder, fileName, true).c_str());
  curl_easy_setopt(s.curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(s.curl, CURLOPT_FILETIME, 1L);
  s.perform("Could not read the size and time of " + fileName);
  curl_off_t size = -1, modified = -1;
  curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  curl_easy_getinfo(s.curl, CURLINFO_FILETIME_T, &modified);
  return {size, modified};
}

void TQFFTP::Get(const std::string& sourceFileNameOnly, const std::string& destFullFilePath,
                 bool canOverwrite, bool resume, int64_t maxBytes) {
  if (FSSHMode == smUnknown) return;
  requireConnected();
  const bool resuming = resume && FSSHMode == smNormalFtp && fs::exists(destFullFilePath);
  if (!canOverwrite && !resuming && fs::exists(destFullFilePath))
    throw EQfFtpError("Destination file " + destFullFilePath + " already exists.");
  TSession& s = *FSession;
  s.reset();
  curl_easy_setopt(s.curl, CURLOPT_URL,
                   s.fileUrl(FCurrentFolder, sourceFileNameOnly, true).c_str());
  curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, &TSession::onWrite);
  curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s);
  if (resuming) {
    curl_easy_setopt(s.curl, CURLOPT_RESUME_FROM_LARGE,
                     static_cast<curl_off_t>(fs::file_size(destFullFilePath)));
  }
  s.downloadPath = destFullFilePath;
  s.appendDownload = resuming;
  s.maxDownload = maxBytes;
  const auto closeFile = [&s] {
    const bool ok = !s.downloadFile || std::fclose(s.downloadFile) == 0;
    s.downloadFile = nullptr;
    return ok;
  };
  try {
    s.perform("Could not download " + sourceFileNameOnly);
    if (!s.downloadFile) s.downloadFile = s.openDownload();
    if (!s.downloadFile || !closeFile())
      throw EQfFtpError("Could not write " + destFullFilePath + ".");
  } catch (...) {
    closeFile();
    // What a resumed download already holds is what the next resume continues from.
    std::error_code ignored;
    if (!resuming) fs::remove(destFullFilePath, ignored);
    if (s.tooLarge)
      throw EQfFtpError(sourceFileNameOnly + " holds more than the " + std::to_string(maxBytes) +
                            " bytes such a file may: it is not downloaded.",
                        true);
    throw;
  }
  s.reportFinalWork();
}

void TQFFTP::Put(const std::string& sourceFileFullPath, const std::string& destFileNameOnly,
                 bool append) {
  if (FSSHMode == smUnknown) return;
  requireConnected();
  // Only a regular file itself: a link, planted where a file was expected, is not followed.
  const int fd = ::open(sourceFileFullPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (!file || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file)
      std::fclose(file);
    else if (fd >= 0)
      ::close(fd);
    throw EQfFtpError("Invalid source file.");
  }
  const std::unique_ptr<FILE, decltype(&std::fclose)> closer(file, &std::fclose);
  TSession& s = *FSession;
  s.reset();
  s.uploadFile = file;
  curl_easy_setopt(s.curl, CURLOPT_URL, s.fileUrl(FCurrentFolder, destFileNameOnly, false).c_str());
  curl_easy_setopt(s.curl, CURLOPT_UPLOAD, 1L);
  if (append && !s.sftp()) curl_easy_setopt(s.curl, CURLOPT_APPEND, 1L);
  curl_easy_setopt(s.curl, CURLOPT_READFUNCTION, &TSession::onRead);
  curl_easy_setopt(s.curl, CURLOPT_READDATA, &s);
  curl_easy_setopt(s.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  s.perform("Could not upload " + destFileNameOnly);
  s.reportFinalWork();
}

void TQFFTP::fileCommands(const std::vector<std::string>& ftpCommands,
                          const std::vector<std::string>& sftpCommands, const std::string& what) {
  requireConnected();
  TSession& s = *FSession;
  s.reset();
  curl_slist* list = nullptr;
  for (const std::string& command : s.sftp() ? sftpCommands : ftpCommands)
    list = curl_slist_append(list, command.c_str());
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> quote(list,
                                                                          &curl_slist_free_all);
  if (s.sftp()) {
    s.ftpInfoRequest(s.sftpUrl("./"));
    curl_easy_setopt(s.curl, CURLOPT_QUOTE, quote.get());
  } else {
    // After the request's own change to the current folder, so the names are relative to it.
    s.ftpInfoRequest(s.ftpUrl(FCurrentFolder, ""));
    curl_easy_setopt(s.curl, CURLOPT_POSTQUOTE, quote.get());
  }
  s.perform(what);
}

void TQFFTP::Rename(const std::string& sourceFileNameOnly, const std::string& destFileNameOnly) {
  if (FSSHMode == smUnknown) return;
  checkRemoteName(sourceFileNameOnly);
  checkRemoteName(destFileNameOnly);
  fileCommands({"RNFR " + sourceFileNameOnly, "RNTO " + destFileNameOnly},
               {"rename " + sftpQuoted(sftpPutPath(FCurrentFolder, sourceFileNameOnly)) + " " +
                sftpQuoted(sftpPutPath(FCurrentFolder, destFileNameOnly))},
               "Could not rename " + sourceFileNameOnly + " to " + destFileNameOnly);
}

void TQFFTP::Delete(const std::string& fileNameOnly) {
  if (FSSHMode == smUnknown) return;
  checkRemoteName(fileNameOnly);
  fileCommands({"DELE " + fileNameOnly},
               {"rm " + sftpQuoted(sftpPutPath(FCurrentFolder, fileNameOnly))},
               "Could not delete " + fileNameOnly);
}

std::vector<std::string> TQFFTP::List() {
  if (FSSHMode == smUnknown) return {};
  requireConnected();
  TSession& s = *FSession;
  s.reset();
  std::string listing;
  curl_easy_setopt(s.curl, CURLOPT_URL, s.folderUrl(FCurrentFolder).c_str());
  curl_easy_setopt(s.curl, CURLOPT_DIRLISTONLY, 1L);
  curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, &TSession::collect);
  curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &listing);
  s.perform("Could not list remote folder " + FCurrentFolder);
  return splitListing(listing);
}

}  // namespace kestrune
