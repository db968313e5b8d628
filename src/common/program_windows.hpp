// The windows of other programs on the station, as the jobs that close programs need them.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

/// A top-level window of another program; 0 is none.
using TWindowHandle = uint64_t;

/// Finds a program's main window and asks it to close. The platform layer implements it.
class IProgramWindows {
 public:
  virtual ~IProgramWindows() = default;
  /// The first top-level window whose program's file name is that of exeName and whose class
  /// and title equal className and title (an empty one matches any); 0 when none. A window whose
  /// program cannot be read never matches. REQUIRES: one search at a time.
  virtual TWindowHandle FindWindowByTitleClassExe(const std::string& exeName,
                                                  const std::string& className,
                                                  const std::string& title) = 0;
  /// Asks that window to close without waiting on a program that does not answer; false when no
  /// such window exists, true otherwise whatever the program does.
  virtual bool CloseWindowByTitleClassExe(const std::string& exeName, const std::string& className,
                                          const std::string& title) = 0;
};

}  // namespace kestrune
