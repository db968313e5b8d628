// Small ELF files made by the tests: headers, one segment over the whole file, a section-name
// table and the version note, nothing to run; section sizes can be set to lie.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/file_version.hpp"

namespace kestrune::test {

struct TElfImage {
  /// The text of the version note; empty: no note section.
  std::string version;
  uint16_t machine = EM_X86_64;
  /// When not 0, the size the headers give the note section and the section-name table.
  uint64_t noteSize = 0;
  uint64_t namesSize = 0;
};

/// The bytes of an ELF64 executable holding `image`'s version note.
inline std::string MakeElfImage(const TElfImage& image) {
  const std::string names = std::string("\0.shstrtab\0", 11) + kVersionNoteSection + '\0';
  std::string note;
  if (!image.version.empty()) {
    const uint32_t header[3] = {9, kVersionNoteTextSize, kVersionNoteType};
    note.assign(reinterpret_cast<const char*>(header), sizeof header);
    std::string owner = kVersionNoteOwner;
    owner.resize(12, '\0');
    std::string text = image.version;
    text.resize(kVersionNoteTextSize, '\0');
    note += owner + text;
  }
  const uint16_t sections = image.version.empty() ? 2 : 3;
  Elf64_Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_EXEC;
  ehdr.e_machine = image.machine;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_ehsize = sizeof(Elf64_Ehdr);
  ehdr.e_shentsize = sizeof(Elf64_Shdr);
  ehdr.e_shnum = sections;
  ehdr.e_shstrndx = 1;
  ehdr.e_phoff = sizeof(Elf64_Ehdr);
  ehdr.e_phentsize = sizeof(Elf64_Phdr);
  ehdr.e_phnum = 1;
  const uint64_t data = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  ehdr.e_shoff = data + names.size() + note.size();

  Elf64_Phdr phdr{};
  phdr.p_type = PT_LOAD;
  phdr.p_flags = PF_R | PF_X;
  phdr.p_filesz = phdr.p_memsz = ehdr.e_shoff + sections * sizeof(Elf64_Shdr);

  Elf64_Shdr shdr[3]{};
  shdr[1].sh_name = 1;
  shdr[1].sh_type = SHT_STRTAB;
  shdr[1].sh_offset = data;
  shdr[1].sh_size = image.namesSize ? image.namesSize : names.size();
  shdr[2].sh_name = 11;
  shdr[2].sh_type = SHT_NOTE;
  shdr[2].sh_offset = data + names.size();
  shdr[2].sh_size = image.noteSize ? image.noteSize : note.size();
  std::string out(reinterpret_cast<const char*>(&ehdr), sizeof ehdr);
  out.append(reinterpret_cast<const char*>(&phdr), sizeof phdr);
  out += names + note;
  out.append(reinterpret_cast<const char*>(shdr), sections * sizeof(Elf64_Shdr));
  return out;
}

}  // namespace kestrune::test
