// What the program asks of the operating system: its own name and folder, the workstation's
// name, processes by executable name, error texts, file sizes and the main-thread test.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace kestrune {

/// The computer's name upper-cased, read once per process. A Linux station has no remote-desktop
/// client name, so this is also the name of the station a user works at.
/// Raises std::runtime_error("Cannot retrieve computer name.") when the system gives none.
std::string GetWorkstationName();

/// The class name of an exception without its namespaces ("EWebSockets"), for error texts.
std::string ExceptionClassName(const std::exception& e);

/// Names the file the program runs as, in place of the one its image was started from
/// (/proc/self/exe): a program started again in its process from its running image keeps the
/// name it had. REQUIRES: called first in main, before any other thread runs.
void SetExePath(std::filesystem::path path);
/// The running executable's folder, with a trailing "/".
std::string GetExeFolder();
/// The running executable's file name, without folder.
std::string GetExeName();

/// Minutes to add to UTC to get local time, as they were when the program started.
int UtcOffsetMinutes();

/// The system's text for an error number ("No such file or directory").
std::string OSErrorText(int errorCode);
/// The text of the calling thread's last error (errno).
std::string LastOSErrorText();

/// Size in bytes of the file at path; 0 when there is no such file.
int64_t GetFileSizeBytes(const std::string& path);

/// Flushes a file, or a folder's entries, to the disk, so what is written after it (a rename, a
/// marker) cannot reach the disk before it. Raises std::system_error.
void SyncToDisk(const std::filesystem::path& path);

/// True on the thread that started the program.
bool IsMainThread();

}  // namespace kestrune
