// Reference: BM_CurlProgram/* for BM_DownloadFromFtp/*
// Downloading a 200 MB file from each loopback peer (tests/peers/ftp and tests/peers/sftp started,
// their env files sourced): DownloadFromFtp against the curl program fetching the same file in
// the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/ftp_transfer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

// 200 * 1024 * 1024 = 209,715,200 bytes.
constexpr int64_t kFileSize = 200LL * 1024 * 1024;
const std::string kFileName = "bench_200mb.bin";

std::string env(const char* name) {
  // An unset variable gives an empty string.
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct TBenchPeer {
  TFtpSite site;
  fs::path root;
  std::string url;
};

// "sftp" selects the SFTP variables. Every other name uses the FTP ones, and any name other than
// "vsftpd" takes the pyftpd port. An empty port variable makes atoi return 0.
TBenchPeer peer(const std::string& name) {
  TBenchPeer p;
  if (name == "sftp") {
    p.site.host = env("KESTRUNE_SFTP_HOST");
    p.site.port = static_cast<uint16_t>(std::atoi(env("KESTRUNE_SFTP_PORT").c_str()));
    p.site.user = env("KESTRUNE_SFTP_USER");
    p.site.password = env("KESTRUNE_SFTP_PASSWORD");
    p.site.mode = smSFTP_byPassword;
    p.root = env("KESTRUNE_SFTP_ROOT");
    // The /~/ path makes curl fetch the file from the user's home folder.
    p.url = "sftp://" + p.site.host + ":" + std::to_string(p.site.port) + "/~/" + kFileName;
  } else {
    const bool vsftpd = name == "vsftpd";
    p.site.host = env("KESTRUNE_FTP_HOST");
    p.site.port = static_cast<uint16_t>(
        std::atoi(env(vsftpd ? "KESTRUNE_FTP_VSFTPD_PORT" : "KESTRUNE_FTP_PYFTPD_PORT").c_str()));
    p.site.user = env("KESTRUNE_FTP_USER");
    p.site.password = env("KESTRUNE_FTP_PASSWORD");
    p.root = env("KESTRUNE_FTP_ROOT");
    p.url = "ftp://" + p.site.host + ":" + std::to_string(p.site.port) + "/" + kFileName;
  }
  // Passive mode is set for every peer, SFTP included.
  p.site.passive = true;
  return p;
}

fs::path localFolder() {
  const fs::path dir = fs::temp_directory_path() / "kestrune_transfer_bench";
  fs::create_directories(dir);
  return dir;
}

void ensureRemoteFile(const TBenchPeer& p) {
  const fs::path file = p.root / kFileName;
  // An existing file of exactly kFileSize is reused. Any other size is rewritten in full.
  if (fs::exists(file) && static_cast<int64_t>(fs::file_size(file)) == kFileSize) return;
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1024 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  // The same 1 MiB block is written 200 times to reach kFileSize.
  for (int64_t written = 0; written < kFileSize; written += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// A job that logs nothing and is never cancelled, with the longest stall time-out of the jobs.
class TQuietMonitor : public ITransferMonitor {
 public:
  // Every Log call returns node 1.
  TLogNode Log(const std::string&, TLogNode, TLogType) override { return TLogNode{1}; }
  void UpdateLogNodeStatus(TLogNode, const std::string&, const std::string&, int) override {}
  bool cancelRequested() const override { return false; }
  void NotifyAlive() override {}
  // The stall time-out is 1800 seconds.
  int stallTimeoutSec() const override { return 1800; }
};

void checkDownloaded(benchmark::State& state, const fs::path& file) {
  std::error_code ec;
  // The error_code overload does not throw. On a missing file it returns uintmax_t(-1), which
  // casts to -1, fails the size check and marks a short file.
  if (static_cast<int64_t>(fs::file_size(file, ec)) != kFileSize) state.SkipWithError("short file");
}

void BM_DownloadFromFtp(benchmark::State& state, const std::string& name) {
  TBenchPeer p = peer(name);
  // Without the peer's variables the run stops here, before any file is made or transfer is tried.
  if (p.site.password.empty()) return state.SkipWithError("peer env not sourced");
  ensureRemoteFile(p);
  const fs::path dir = localFolder();
  // The known-hosts file sits in the local scratch folder.
  p.site.knownHostsFile = (dir / "known_hosts").string();
  TQuietMonitor monitor;
  for (auto _ : state) {
    // Every iteration downloads into the same local folder.
    DownloadFromFtp(kNoNode, &monitor, p.site, "/", kFileName, dir.string());
    checkDownloaded(state, dir / kFileName);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The credentials reach curl on its standard input, never on its command line.
void BM_CurlProgram(benchmark::State& state, const std::string& name) {
  TBenchPeer p = peer(name);
  if (p.site.password.empty()) return state.SkipWithError("peer env not sourced");
  ensureRemoteFile(p);
  const fs::path out = localFolder() / ("curl_" + kFileName);
  // -K - makes curl read its config from standard input. -s with -S hides progress but still
  // prints errors. -k keeps curl from refusing the peer's certificate or host key.
  const std::string cmd = "curl -s -S -k -K - -o '" + out.string() + "' '" + p.url + "'";
  for (auto _ : state) {
    FILE* curl = ::popen(cmd.c_str(), "w");
    // The credentials go into curl's config on standard input as a user line.
    std::fprintf(curl, "user = \"%s:%s\"\n", p.site.user.c_str(), p.site.password.c_str());
    // pclose waits for curl to exit, so the whole transfer falls inside the iteration. A nonzero
    // status ends the run with an error.
    if (::pclose(curl) != 0) return state.SkipWithError("curl failed");
    checkDownloaded(state, out);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

}  // namespace

// Each peer registers the downloader and curl back to back, so both hit the same server in one
// run.
BENCHMARK_CAPTURE(BM_DownloadFromFtp, pyftpd, std::string("pyftpd"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CurlProgram, pyftpd, std::string("pyftpd"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadFromFtp, vsftpd, std::string("vsftpd"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CurlProgram, vsftpd, std::string("vsftpd"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadFromFtp, sftp, std::string("sftp"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CurlProgram, sftp, std::string("sftp"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
