#include "platform/file_version.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace kestrune {

namespace {

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

bool readAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
}

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#else
#error "the ELF machine of this platform is not known here"
#endif

constexpr std::uint32_t align4(std::uint32_t n) { return (n + 3) & ~3u; }

// The version text of the first note of our owner and type in a note section's bytes.
std::optional<std::string> versionFromNotes(const std::vector<char>& notes) {
  const std::string owner = std::string(kVersionNoteOwner) + '\0';
  std::size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    const std::size_t name = at + sizeof header, desc = name + align4(header.n_namesz);
    if (desc > notes.size() || header.n_descsz > notes.size() - desc) return std::nullopt;
    if (header.n_type == kVersionNoteType && header.n_namesz == owner.size() &&
        std::memcmp(notes.data() + name, owner.data(), owner.size()) == 0) {
      const std::string text(notes.data() + desc, strnlen(notes.data() + desc, header.n_descsz));
      return trimmed(text);
    }
    at = desc + align4(header.n_descsz);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path VersionFilePath(const std::filesystem::path& program) {
  std::filesystem::path p = program;
  p += ".version";
  return p;
}

std::optional<std::string> ReadVersionNote(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr elf;
  if (!in || !readAt(in, 0, &elf, sizeof elf)) return std::nullopt;
  if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
      elf.e_shentsize != sizeof(Elf64_Shdr) || elf.e_shstrndx >= elf.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(elf.e_shnum);
  if (!readAt(in, elf.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return std::nullopt;
  const Elf64_Shdr& names = sections[elf.e_shstrndx];
  std::vector<char> nameTable(names.sh_size + 1, '\0');
  if (!readAt(in, names.sh_offset, nameTable.data(), names.sh_size)) return std::nullopt;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_NOTE || section.sh_name >= names.sh_size ||
        std::strcmp(nameTable.data() + section.sh_name, kVersionNoteSection) != 0)
      continue;
    std::vector<char> notes(section.sh_size);
    if (!readAt(in, section.sh_offset, notes.data(), notes.size())) return std::nullopt;
    return versionFromNotes(notes);
  }
  return std::nullopt;
}

bool IsExecutableForThisMachine(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr elf;
  if (!in || !readAt(in, 0, &elf, sizeof elf)) return false;
  return std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 && elf.e_ident[EI_CLASS] == ELFCLASS64 &&
         elf.e_ident[EI_DATA] == ELFDATA2LSB && elf.e_machine == kThisMachine &&
         (elf.e_type == ET_EXEC || elf.e_type == ET_DYN);
}

std::string GetFileVersionString(const std::filesystem::path& program) {
  if (auto note = ReadVersionNote(program); note && !note->empty()) return *note;
  std::ifstream in(VersionFilePath(program));
  std::string line;
  if (!in || !std::getline(in, line)) return kVersionNotAvailable;
  const std::string version = trimmed(line);
  return version.empty() ? kVersionNotAvailable : version;
}

}  // namespace kestrune
