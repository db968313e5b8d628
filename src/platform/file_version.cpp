#include "platform/file_version.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <optional>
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

/// True when `count` items of `itemSize` bytes from `offset` lie inside a file of `fileSize` bytes.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t itemSize,
            std::uint64_t fileSize) {
  return offset <= fileSize && (itemSize == 0 || count <= (fileSize - offset) / itemSize);
}

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#else
#error "the ELF machine of this platform is not known here"
#endif

/// An open 64-bit little-endian ELF file whose header lies inside it; every size it reads later is
/// checked against the file's before anything is allocated.
struct TElfFile {
  std::ifstream in;
  std::uint64_t size = 0;
  Elf64_Ehdr header{};

  bool open(const std::filesystem::path& path) {
    std::error_code ec;
    size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    in.open(path, std::ios::binary);
    return in && size >= sizeof header && readAt(in, 0, &header, sizeof header) &&
           std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB;
  }
  /// True when the section header table lies inside the file.
  bool sectionsInside() const {
    return header.e_shentsize == sizeof(Elf64_Shdr) &&
           inside(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr), size);
  }
  /// The file's bytes from `offset`; none when they would lie beyond its end or past `cap`.
  std::optional<std::vector<char>> bytes(std::uint64_t offset, std::uint64_t count,
                                         std::uint64_t cap) {
    if (count > cap || !inside(offset, count, 1, size)) return std::nullopt;
    std::vector<char> out(count);
    if (!readAt(in, offset, out.data(), out.size())) return std::nullopt;
    return out;
  }
};

constexpr std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// The version text of the first note of our owner and type in a note section's bytes.
std::optional<std::string> versionFromNotes(const std::vector<char>& notes) {
  const std::string owner = std::string(kVersionNoteOwner) + '\0';
  std::size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    const std::uint64_t name = at + sizeof header, desc = name + align4(header.n_namesz);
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
  TElfFile elf;
  if (!elf.open(program) || !elf.sectionsInside() || elf.header.e_shstrndx >= elf.header.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(elf.header.e_shnum);
  if (!readAt(elf.in, elf.header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return std::nullopt;
  const Elf64_Shdr& names = sections[elf.header.e_shstrndx];
  auto nameTable = elf.bytes(names.sh_offset, names.sh_size, kMaxSectionNamesBytes);
  if (!nameTable) return std::nullopt;
  nameTable->push_back('\0');
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_NOTE || section.sh_name >= names.sh_size ||
        std::strcmp(nameTable->data() + section.sh_name, kVersionNoteSection) != 0)
      continue;
    const auto notes = elf.bytes(section.sh_offset, section.sh_size, kMaxVersionNoteBytes);
    return notes ? versionFromNotes(*notes) : std::nullopt;
  }
  return std::nullopt;
}

TExecutableCheck CheckExecutableForThisMachine(const std::filesystem::path& program) {
  TElfFile elf;
  if (!elf.open(program)) {
    // Fewer bytes than an ELF header, all of them the start of one (or none yet).
    char start[SELFMAG]{};
    std::ifstream in(program, std::ios::binary);
    in.read(start, SELFMAG);
    const auto got = static_cast<std::size_t>(in.gcount());
    return in.is_open() && elf.size < sizeof(Elf64_Ehdr) && std::memcmp(start, ELFMAG, got) == 0
               ? TExecutableCheck::CutShort
               : TExecutableCheck::Foreign;
  }
  if (elf.header.e_machine != kThisMachine ||
      (elf.header.e_type != ET_EXEC && elf.header.e_type != ET_DYN) ||
      elf.header.e_phentsize != sizeof(Elf64_Phdr) ||
      (elf.header.e_shnum != 0 && elf.header.e_shentsize != sizeof(Elf64_Shdr)))
    return TExecutableCheck::Foreign;
  // A copy still being written lacks the end of a segment or the section table.
  if (!inside(elf.header.e_phoff, elf.header.e_phnum, sizeof(Elf64_Phdr), elf.size) ||
      !elf.sectionsInside())
    return TExecutableCheck::CutShort;
  std::vector<Elf64_Phdr> segments(elf.header.e_phnum);
  if (!readAt(elf.in, elf.header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr)))
    return TExecutableCheck::Foreign;
  for (const Elf64_Phdr& segment : segments)
    if (!inside(segment.p_offset, segment.p_filesz, 1, elf.size)) return TExecutableCheck::CutShort;
  return TExecutableCheck::Whole;
}

std::string GetFileVersionString(const std::filesystem::path& program) {
  if (auto note = ReadVersionNote(program); note && !note->empty()) return *note;
  // A package's file: no more than a version's line is read.
  std::ifstream in(VersionFilePath(program), std::ios::binary);
  if (!in) return kVersionNotAvailable;
  std::string text(kMaxVersionTextBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos && text.size() > kMaxVersionTextBytes)
    return kVersionNotAvailable;
  const std::string version = trimmed(text.substr(0, lineEnd));
  return version.empty() ? kVersionNotAvailable : version;
}

}  // namespace kestrune
