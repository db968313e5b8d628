// A program's file version (a version resource on Windows). The executables built
// here carry it in an ELF note, so a swapped executable brings its own version; programs built
// elsewhere (the POS, the sibling programs) have a one-line file "<program>.version" beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

/// The answer for a program without version information.
inline constexpr const char* kVersionNotAvailable = "Value Not Available";

/// The version note: section name, note owner and type, and the fixed size of its text (NUL
/// padded), so the version of a built executable can be rewritten in place.
inline constexpr const char* kVersionNoteSection = ".note.kestrune.version";
inline constexpr const char* kVersionNoteOwner = "Kestrune";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::size_t kVersionNoteTextSize = 32;

/// The most read of a program's version information: the version file's first line, and an ELF
/// file's section name table and version note section. Past them the program has no version.
inline constexpr std::size_t kMaxVersionTextBytes = 256;
inline constexpr std::size_t kMaxSectionNamesBytes = 64 << 10;
inline constexpr std::size_t kMaxVersionNoteBytes = 4 << 10;

/// The path of the version file that belongs to `program`.
std::filesystem::path VersionFilePath(const std::filesystem::path& program);

/// The version text of the executable's version note; none when the file is no 64-bit ELF file
/// or holds no such note.
std::optional<std::string> ReadVersionNote(const std::filesystem::path& program);

/// What a file is as a program of the machine this program runs on.
enum class TExecutableCheck {
  /// A whole ELF executable (or shared object) of this machine.
  Whole,
  /// The beginning of one: its headers place a segment or the section table past the file's end,
  /// or the file is shorter than a header (a copy still being written).
  CutShort,
  /// Anything else: another machine's, no ELF file, no file.
  Foreign,
};

/// Tells whether the file is a whole executable of this machine, the beginning of one, or neither.
TExecutableCheck CheckExecutableForThisMachine(const std::filesystem::path& program);

/// The version of the program's note, else the first line of its version file, trimmed; "Value
/// Not Available" when neither gives one within the caps.
std::string GetFileVersionString(const std::filesystem::path& program);

}  // namespace kestrune
