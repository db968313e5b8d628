// The agent's self-update ("Kestrune Version Check"): compares the version the distribution
// server's manifest offers with the running executable's own and, when they differ, downloads the
// server's executable beside the agent as "<exe>.new", which the guardian puts in place.
#pragma once

#include <cstdint>
#include <filesystem>

#include "agent/job_thread.hpp"

namespace kestrune {

/// The manifest of the agent in KESTRUNE_FTP_FOLDER, and the executable it describes.
inline constexpr const char* kKestruneManifest = "kestrune-manifest.txt";
inline constexpr const char* kKestruneServerExe = "Kestrune";
/// Beside the agent: what became of the last agent fetched, with its manifest and server file.
inline constexpr const char* kKestruneFetchRecord = "kestrune-package.fetched";

class TKestruneJobThread : public TJobThread {
 protected:
  void Execute() override;

 private:
  /// True when a new executable now waits as `newPath`; raises after logging under the check's
  /// node.
  bool CheckAndDownloadNewVersion(const std::filesystem::path& newPath);
  /// Shows a download's progress on FdownloadLogNode.
  void ShowProgress(int64_t received);

  /// The size of the file being downloaded as the server reported it; 0 or less when unknown.
  int64_t FSourceFileSize = 0;
  TLogNode FdownloadLogNode = kNoNode;
};

}  // namespace kestrune
