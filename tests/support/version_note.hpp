// Executables built here with another version: their version note rewritten by objcopy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_version.hpp"

namespace kestrune::test {

/// Rewrites the version note of a built executable (see platform/file_version.hpp) with objcopy.
inline void SetVersionNote(const std::filesystem::path& exe, const std::string& version) {
  const uint32_t header[3] = {9, kVersionNoteTextSize, kVersionNoteType};
  std::string note(reinterpret_cast<const char*>(header), sizeof header);
  std::string owner = kVersionNoteOwner;
  owner.resize(12, '\0');
  std::string text = version;
  text.resize(kVersionNoteTextSize, '\0');
  const std::filesystem::path noteFile = exe.string() + ".note";
  std::ofstream(noteFile, std::ios::binary) << note + owner + text;
  const std::string command = std::string("objcopy --update-section ") + kVersionNoteSection + "=" +
                              noteFile.string() + " " + exe.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(noteFile);
}

}  // namespace kestrune::test
