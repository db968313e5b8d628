// The programs a job closed and has to start again, named in a marker file that is written (and
// synced) before each one is closed and removed once they were started again: a kill, a crash or
// a power cut in between leaves the file, and the job's next run starts them. Each job that closes
// programs keeps a file of its own, since when they may run again depends on that job's work
// (the database in place, the files copied).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent/log_tree.hpp"

namespace kestrune {

class TJobThread;

class TRelaunchMarker {
 public:
  explicit TRelaunchMarker(std::filesystem::path path) : FPath(std::move(path)) {}

  /// True while the file names programs to start again.
  bool Pending() const;
  /// Names the program folder's executable `exeFile` in the file, synced to the disk, before the
  /// caller closes it. Raises std::system_error (the program must then not be closed).
  void Add(const std::string& exeFile) const;
  /// The executables the file names, in the order they were added; anything that is not a plain
  /// file name is left out, so only programs of the program folder are ever started.
  std::vector<std::string> Programs() const;
  /// Starts each named program that does not run (the POS with its own lines) under
  /// `parentNode`, then removes the file. A program that cannot be started is logged as an error
  /// and not tried again.
  void Relaunch(TJobThread& thread, TLogNode parentNode) const;

 private:
  std::filesystem::path FPath;
};

}  // namespace kestrune
