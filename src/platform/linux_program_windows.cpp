#include "platform/linux_program_windows.hpp"

namespace kestrune {

TWindowHandle TLinuxProgramWindows::FindWindowByTitleClassExe(const std::string& exeName,
                                                              const std::string&,
                                                              const std::string&) {
  return static_cast<TWindowHandle>(FProcesses.FindProcessIdByExeName(exeName));
}

bool TLinuxProgramWindows::CloseWindowByTitleClassExe(const std::string& exeName,
                                                      const std::string&, const std::string&) {
  return FProcesses.RequestClose(exeName);
}

}  // namespace kestrune
