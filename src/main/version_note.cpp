// The program's file version inside its executable (see platform/file_version.hpp): the build
// writes KESTRUNE_VERSION here, and a copy of the executable keeps it.
#include <cstdint>

#include "platform/file_version.hpp"

namespace {

struct TVersionNote {
  std::uint32_t namesz, descsz, type;
  char name[12];
  char text[kestrune::kVersionNoteTextSize];
};
// Notes are 4-byte aligned; without alignas the compiler would align this object to 32.
[[gnu::used, gnu::section(".note.kestrune.version")]] alignas(4) const TVersionNote kVersionNote = {
    9, kestrune::kVersionNoteTextSize, kestrune::kVersionNoteType, "Kestrune", KESTRUNE_VERSION};

}  // namespace
