// Programs' main windows on Linux: a program's window is its process, and closing the window is a
// close request over the station bus (SIGTERM for a program that is not on the bus). A Linux
// program has one main window, so the window class and title do not narrow the search.
#pragma once

#include "common/program_windows.hpp"
#include "platform/process_control.hpp"

namespace kestrune {

class TLinuxProgramWindows final : public IProgramWindows {
 public:
  explicit TLinuxProgramWindows(IProcessControl& processes) : FProcesses(processes) {}

  /// The process id of the program's first process, 0 when none runs. `exeName` is the program's
  /// full path.
  TWindowHandle FindWindowByTitleClassExe(const std::string& exeName, const std::string& className,
                                          const std::string& title) override;
  /// Asks every process of the program to close; false when none runs.
  bool CloseWindowByTitleClassExe(const std::string& exeName, const std::string& className,
                                  const std::string& title) override;

 private:
  IProcessControl& FProcesses;
};

}  // namespace kestrune
