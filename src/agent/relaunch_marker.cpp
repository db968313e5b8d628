/*
 * Keeps the marker as one program name per line. Programs reads and filters it, and Add rewrites
 * the whole file with the new name appended. Relaunch starts each named program and then deletes
 * the file.
 */
#include "agent/relaunch_marker.hpp"

#include <algorithm>

#include "agent/agent_params.hpp"
#include "agent/job_thread.hpp"
#include "agent/manifest.hpp"

namespace kestrune {

bool TRelaunchMarker::Pending() const { return !Programs().empty(); }

std::vector<std::string> TRelaunchMarker::Programs() const {
  std::vector<std::string> programs;
  std::vector<std::string> lines;
  // A missing or unreadable file reads as no programs, so Pending is then false.
  try {
    lines = ReadFileLines(FPath);
  } catch (const std::exception&) {
    return programs;
  }
  for (const std::string& line : lines)
    if (!line.empty() && line != "." && line != ".." && line.find('/') == std::string::npos &&
        std::find(programs.begin(), programs.end(), line) == programs.end())
      programs.push_back(line);
  return programs;
}

void TRelaunchMarker::Add(const std::string& exeFile) const {
  std::vector<std::string> programs = Programs();
  // A name already listed leaves the file untouched, so a program closed twice is still started
  // once.
  if (std::find(programs.begin(), programs.end(), exeFile) != programs.end()) return;
  programs.push_back(exeFile);
  std::string text;
  for (const std::string& p : programs) text += p + "\n";
  ReplaceFileText(FPath, text);
}

void TRelaunchMarker::Relaunch(TJobThread& thread, TLogNode parentNode) const {
  for (const std::string& exe : Programs()) {
    if (exe == gPosExeName)
      thread.RelaunchPOS(parentNode);
    else
      thread.RelaunchProgram(parentNode, exe);
  }
  // Not synced: a file back after a power cut only asks again for programs that run already.
  std::error_code ec;
  std::filesystem::remove(FPath, ec);
}

}  // namespace kestrune
