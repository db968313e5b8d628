#include "agent/zip_package.hpp"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wavpack/wavpack.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/system_utils.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1 << 16;
constexpr std::uint16_t kMethodLzma = 14;
constexpr std::uint16_t kMethodWavPack = 97;
/// What an entry's file is called while it is written.
constexpr std::string_view kPartSuffix = ".unzip-part";

struct TEntry {
  zip_uint64_t index;
  std::string name;
  /// The name's folders and file name below the target folder, joined by "/".
  std::string path;
  bool folder;
  std::uint16_t method;
  zip_uint64_t size;
  /// Bytes of the entry's data in the archive.
  zip_uint64_t packedSize;
  std::uint32_t crc;
  fs::perms perms;
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// "Entry "<name>": ", the name clipped and its control characters shown as "?": a line break of
// a package's name never splits a line of the log.
std::string entryText(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return isControl(c); }, '?');
  return "Entry \"" + ClipText(name) + "\": ";
}

[[noreturn]] void fail(const std::string& entry, const std::string& what) {
  throw EZipPackageError(entryText(entry) + what);
}

[[noreturn]] void failTarget(const std::string& entry, const std::string& what) {
  throw EZipTargetError(entryText(entry) + what);
}

// A file of the target that the system did not create or write, by the error the call left in
// errno: a disk without the space, an inode or the quota for it holds nothing of the package.
[[noreturn]] void failFile(const std::string& entry, const std::string& what) {
  const int error = errno;
  throw EZipTargetError(entryText(entry) + what +
                            (error ? ": " + std::generic_category().message(error) : std::string()),
                        error == ENOSPC || error == EDQUOT);
}

// A failure of the system the station runs on, not of the package's bytes: no memory, or the
// system failing to open, read or seek in the package's file (an I/O error, no descriptor left,
// the file gone). An offset past what a file can hold (EINVAL, EOVERFLOW, EFBIG) is what a corrupt
// directory asks for, and every other error libzip finds in the package is the package's.
bool stationSide(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const int system = zip_error_code_system(error);
  if (code == ZIP_ER_MEMORY || code == ZIP_ER_NOENT) return true;
  if (code == ZIP_ER_ZLIB) return system == Z_MEM_ERROR;
  const bool fileAccess =
      code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_TELL;
  return fileAccess && zip_error_system_type(error) == ZIP_ET_SYS && system != 0 &&
         system != EINVAL && system != EOVERFLOW && system != EFBIG;
}

// Raises libzip's error as the package's fault or, for one of the system's, the station's.
[[noreturn]] void failZip(const std::string& entry, zip_error_t* error) {
  if (stationSide(error)) failTarget(entry, zip_error_strerror(error));
  fail(entry, zip_error_strerror(error));
}

std::string methodText(std::uint16_t method) {
  return "compression method " + std::to_string(method);
}

// The limits of names below the target folder, as its file system gives them.
struct TNameLimits {
  std::size_t segment;
  std::size_t path;
};

TNameLimits nameLimits(const fs::path& folder) {
  const long name = pathconf(folder.c_str(), _PC_NAME_MAX);
  const long path = pathconf(folder.c_str(), _PC_PATH_MAX);
  return {static_cast<std::size_t>(name > 0 ? name : NAME_MAX),
          static_cast<std::size_t>(path > 0 ? path : PATH_MAX)};
}

// The entry's folders and file name joined by "/", refusing names that would leave the target
// folder, that hold a control character (a line break would split a line of the installation's
// journal) or that the file system cannot hold beside the suffixes added to them.
std::string safePath(const std::string& name, const fs::path& folder, const TNameLimits& limits) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] == '/' || (path.size() > 1 && path[1] == ':'))
    fail(name, "absolute names are refused");
  if (std::any_of(path.begin(), path.end(), [](char c) { return isControl(c); }))
    fail(name, "names holding control characters are refused");
  std::string joined;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, slash - start);
    if (segment == "..") fail(name, "names holding \"..\" are refused");
    // Written beside a file of the name it ends with, it would be lost under that file's
    // temporary name.
    if (segment.ends_with(kPartSuffix))
      fail(name, "names ending in \"" + std::string(kPartSuffix) + "\" are refused");
    if (segment.size() + kEntryNameSuffixRoom > limits.segment)
      fail(name, "a name of " + std::to_string(segment.size()) + " bytes, more than the " +
                     std::to_string(limits.segment - kEntryNameSuffixRoom) + " allowed");
    if (!segment.empty() && segment != ".") joined += (joined.empty() ? "" : "/") + segment;
    start = slash + 1;
  }
  if (joined.empty()) fail(name, "empty name");
  if (folder.string().size() + 1 + joined.size() + kEntryNameSuffixRoom >= limits.path)
    fail(name, "a path longer than the system allows below " + folder.string());
  return joined;
}

// Names that the folder cannot hold together: a file and a folder of one path (an entry "a" beside
// "a/" or "a/b"). Sorted with "/" before every other byte, whatever lies below a path follows it.
void checkCollisions(const std::vector<TEntry>& entries) {
  const auto key = [](unsigned char c) { return c == '/' ? 0 : c + 1; };
  std::vector<const TEntry*> sorted;
  sorted.reserve(entries.size());
  for (const TEntry& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [&](const TEntry* a, const TEntry* b) {
    return std::lexicographical_compare(a->path.begin(), a->path.end(), b->path.begin(),
                                        b->path.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
  });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const TEntry& a = *sorted[i - 1];
    const TEntry& b = *sorted[i];
    const bool below = b.path.size() > a.path.size() &&
                       b.path.compare(0, a.path.size(), a.path) == 0 &&
                       b.path[a.path.size()] == '/';
    if ((b.path == a.path && a.folder != b.folder) || (below && !a.folder))
      fail(b.name,
           "collides with the entry \"" + ClipText(a.name) + "\": a file and a folder of one name");
  }
}

// Receives an entry's decoded bytes, counting them and their CRC-32.
class TEntryWriter {
 public:
  TEntryWriter(const TEntry& entry, const fs::path& target, const std::function<void()>& onChunk)
      : FEntry(entry), FOnChunk(onChunk) {
    errno = 0;
    FOut.open(target, std::ios::binary | std::ios::trunc);
    if (!FOut) failFile(entry.name, "cannot create " + target.string());
  }
  void write(const void* data, std::size_t n) {
    if (n == 0) return;
    FSize += n;
    if (FSize > FEntry.size) fail(FEntry.name, "more data than its declared size");
    FCrc = crc32_z(FCrc, static_cast<const Bytef*>(data), n);
    errno = 0;
    FOut.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!FOut) failFile(FEntry.name, "cannot write the file");
    if (FOnChunk) FOnChunk();
  }
  void finish() {
    errno = 0;
    FOut.close();
    if (!FOut) failFile(FEntry.name, "cannot write the file");
    if (FSize != FEntry.size) fail(FEntry.name, "data shorter than its declared size");
    if (FCrc != FEntry.crc) fail(FEntry.name, "CRC error");
  }

 private:
  const TEntry& FEntry;
  const std::function<void()>& FOnChunk;
  std::ofstream FOut;
  zip_uint64_t FSize = 0;
  uLong FCrc = crc32_z(0, nullptr, 0);
};

using TZipFile = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

TZipFile openEntry(zip_t* zip, const TEntry& entry, zip_flags_t flags) {
  TZipFile file(zip_fopen_index(zip, entry.index, flags), &zip_fclose);
  if (!file) failZip(entry.name, zip_get_error(zip));
  return file;
}

// Reads up to n bytes; fewer only at the end of the entry.
std::size_t readSome(zip_file_t* file, const TEntry& entry, void* out, std::size_t n) {
  const zip_int64_t got = zip_fread(file, out, n);
  if (got < 0) failZip(entry.name, zip_file_get_error(file));
  return static_cast<std::size_t>(got);
}

void copyDecoded(zip_t* zip, const TEntry& entry, TEntryWriter& out) {
  const TZipFile file = openEntry(zip, entry, 0);
  std::vector<char> buffer(kChunk);
  while (const std::size_t n = readSome(file.get(), entry, buffer.data(), buffer.size()))
    out.write(buffer.data(), n);
}

// A zip LZMA entry: a 4-byte header (SDK version, size of the properties), the 5 bytes of LZMA
// properties, then the raw LZMA1 stream, ended by the declared size or an end marker. Fed to the
// ".lzma" decoder behind a header made of those properties and the declared size.
void decodeLzma(zip_t* zip, const TEntry& entry, TEntryWriter& out) {
  const TZipFile file = openEntry(zip, entry, ZIP_FL_COMPRESSED);
  unsigned char head[9];
  if (readSome(file.get(), entry, head, sizeof head) != sizeof head || head[2] != 5 || head[3] != 0)
    fail(entry.name, "bad LZMA header");
  std::vector<std::uint8_t> input(head + 4, head + 9);
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(entry.size >> (8 * i)));

  lzma_stream strm = LZMA_STREAM_INIT;
  if (const lzma_ret ret = lzma_alone_decoder(&strm, kLzmaMemoryLimit); ret != LZMA_OK) {
    if (ret == LZMA_MEM_ERROR) failTarget(entry.name, "no memory for the LZMA decoder");
    fail(entry.name, "LZMA decoder not available");
  }
  const std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&strm, &lzma_end);
  std::vector<std::uint8_t> output(kChunk);
  bool atEnd = false;
  for (;;) {
    if (strm.avail_in == 0 && !atEnd) {
      if (input.empty()) {
        input.resize(kChunk);
        input.resize(readSome(file.get(), entry, input.data(), input.size()));
        atEnd = input.empty();
      }
      strm.next_in = input.data();
      strm.avail_in = input.size();
    }
    strm.next_out = output.data();
    strm.avail_out = output.size();
    const lzma_ret ret = lzma_code(&strm, atEnd ? LZMA_FINISH : LZMA_RUN);
    out.write(output.data(), output.size() - strm.avail_out);
    if (strm.avail_in == 0) input.clear();
    if (ret == LZMA_STREAM_END) return;
    if (ret == LZMA_MEMLIMIT_ERROR)
      fail(entry.name, "its LZMA decoder needs " + std::to_string(lzma_memusage(&strm)) +
                           " bytes of memory, more than the " + std::to_string(kLzmaMemoryLimit) +
                           " an entry may use");
    if (ret == LZMA_MEM_ERROR) failTarget(entry.name, "no memory for the LZMA decoder");
    if (ret != LZMA_OK) fail(entry.name, "LZMA data error " + std::to_string(ret));
    if (atEnd && strm.avail_out != 0) fail(entry.name, "LZMA data cut short");
  }
}

// libwavpack reads the whole compressed entry from memory (at most kMaxWavPackEntryBytes).
struct TMemoryStream {
  std::vector<unsigned char> data;
  int64_t pos = 0;
  int pushedBack = -1;

  static TMemoryStream& of(void* id) { return *static_cast<TMemoryStream*>(id); }
  static int32_t read(void* id, void* out, int32_t n) {
    auto& s = of(id);
    auto* dst = static_cast<unsigned char*>(out);
    int32_t done = 0;
    if (n > 0 && s.pushedBack >= 0) {
      *dst++ = static_cast<unsigned char>(s.pushedBack);
      s.pushedBack = -1;
      ++done;
    }
    const int64_t left = static_cast<int64_t>(s.data.size()) - s.pos;
    const int32_t take =
        static_cast<int32_t>(std::min<int64_t>(n - done, std::max<int64_t>(left, 0)));
    if (take > 0) std::memcpy(dst, s.data.data() + s.pos, static_cast<std::size_t>(take));
    s.pos += take;
    return done + take;
  }
  static int64_t getPos(void* id) { return of(id).pos - (of(id).pushedBack >= 0 ? 1 : 0); }
  static int setPosAbs(void* id, int64_t pos) {
    auto& s = of(id);
    if (pos < 0 || pos > static_cast<int64_t>(s.data.size())) return -1;
    s.pos = pos;
    s.pushedBack = -1;
    return 0;
  }
  static int setPosRel(void* id, int64_t delta, int mode) {
    auto& s = of(id);
    const int64_t base = mode == SEEK_SET   ? 0
                         : mode == SEEK_CUR ? getPos(id)
                                            : static_cast<int64_t>(s.data.size());
    return setPosAbs(id, base + delta);
  }
  static int pushBack(void* id, int c) {
    of(id).pushedBack = c;
    return c;
  }
  static int64_t length(void* id) { return static_cast<int64_t>(of(id).data.size()); }
  static int canSeek(void*) { return 1; }
};

// A WavPack entry holds a whole ".wv" stream of a WAV file: its header and trailer travel as the
// stream's wrapper, the samples are packed again as the file had them (little-endian, 8-bit
// unsigned).
void decodeWavPack(zip_t* zip, const TEntry& entry, TEntryWriter& out) {
  if (entry.packedSize > kMaxWavPackEntryBytes)
    fail(entry.name, "a WavPack entry of " + std::to_string(entry.packedSize) +
                         " bytes packed, more than the " + std::to_string(kMaxWavPackEntryBytes) +
                         " allowed");
  TMemoryStream stream;
  {
    const TZipFile file = openEntry(zip, entry, ZIP_FL_COMPRESSED);
    stream.data.resize(entry.packedSize);
    std::size_t got = 0;
    while (got < stream.data.size()) {
      const std::size_t n = readSome(file.get(), entry, stream.data.data() + got,
                                     std::min(kChunk, stream.data.size() - got));
      if (n == 0) break;
      got += n;
    }
    stream.data.resize(got);
  }
  WavpackStreamReader64 reader{};
  reader.read_bytes = &TMemoryStream::read;
  reader.get_pos = &TMemoryStream::getPos;
  reader.set_pos_abs = &TMemoryStream::setPosAbs;
  reader.set_pos_rel = &TMemoryStream::setPosRel;
  reader.push_back_byte = &TMemoryStream::pushBack;
  reader.get_length = &TMemoryStream::length;
  reader.can_seek = &TMemoryStream::canSeek;
  char error[80] = {};
  const std::unique_ptr<WavpackContext, decltype(&WavpackCloseFile)> wpc(
      WavpackOpenFileInputEx64(&reader, &stream, nullptr, error, OPEN_WRAPPER, 0),
      &WavpackCloseFile);
  if (!wpc) fail(entry.name, std::string("WavPack: ") + error);

  const auto writeWrapper = [&] {
    out.write(WavpackGetWrapperData(wpc.get()), WavpackGetWrapperBytes(wpc.get()));
    WavpackFreeWrapper(wpc.get());
  };
  writeWrapper();
  const int channels = WavpackGetNumChannels(wpc.get());
  const int width = WavpackGetBytesPerSample(wpc.get());
  if (channels < 1 || width < 1 || width > 4) fail(entry.name, "unsupported WavPack format");
  // Some 64 Ki samples a pass, however many channels a frame holds.
  const auto frames = static_cast<uint32_t>(std::max(1, 65536 / channels));
  std::vector<int32_t> samples(static_cast<std::size_t>(frames) * channels);
  std::vector<unsigned char> bytes(samples.size() * width);
  while (const uint32_t n = WavpackUnpackSamples(wpc.get(), samples.data(), frames)) {
    unsigned char* p = bytes.data();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * channels; ++i) {
      const auto v = static_cast<uint32_t>(width == 1 ? samples[i] + 128 : samples[i]);
      for (int b = 0; b < width; ++b) *p++ = static_cast<unsigned char>(v >> (8 * b));
    }
    out.write(bytes.data(), static_cast<std::size_t>(p - bytes.data()));
  }
  if (WavpackGetNumErrors(wpc.get()) > 0) fail(entry.name, "WavPack data error");
  WavpackSeekTrailingWrapper(wpc.get());
  writeWrapper();
}

// The little-endian number of `bytes` bytes at `p`, as the zip's records hold them.
std::uint64_t littleEndian(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Refuses an entry's extra field (the directory's or its local header's) past the caps: libzip's
// consistency check compares the two fields' records pairwise.
void checkExtraField(std::string_view extra, const std::string& name) {
  if (extra.size() > kMaxExtraFieldBytes)
    fail(name, "an extra field of " + std::to_string(extra.size()) + " bytes, more than the " +
                   std::to_string(kMaxExtraFieldBytes) + " allowed");
  std::size_t records = 0;
  for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + littleEndian(extra.data() + at + 2, 2))
    if (++records > kMaxExtraFieldRecords)
      fail(name,
           "an extra field of more than " + std::to_string(kMaxExtraFieldRecords) + " records");
}

// Whether libzip reads a name as UTF-8: ASCII, and a lead byte followed by its continuation
// bytes (overlong forms too). A name it does not read so is code page 437 to it.
bool libzipReadsAsUtf8(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    const std::size_t more = (c & 0xe0) == 0xc0   ? 1
                             : (c & 0xf0) == 0xe0 ? 2
                             : (c & 0xf8) == 0xf0 ? 3
                                                  : 0;
    if (more == 0 || i + more >= name.size()) return false;
    for (std::size_t j = 1; j <= more; ++j)
      if ((static_cast<unsigned char>(name[i + j]) & 0xc0) != 0x80) return false;
    i += more;
  }
  return true;
}

// Code page 437's characters, as libzip converts a name from it: bytes 0x00-0x1f (shown as
// symbols), 0x7f and 0x80-0xff; 0x20-0x7e are ASCII's.
constexpr char16_t kCp437Low[32] = {0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
                                    0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
                                    0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
                                    0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc};
constexpr char16_t kCp437Delete = 0x2302;
constexpr char16_t kCp437High[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa,
    0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4,
    0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};

// The name libzip gives a directory entry, and adds to its table of names: the name of the
// entry's first Unicode Path record (0x7075) where that is of version 1, carries the CRC-32 of the
// stored name and a name libzip reads as UTF-8; else the stored name, converted from code page 437
// where the entry does not flag it UTF-8 and libzip does not read it so.
std::string libzipName(std::string_view stored, std::string_view extra, bool flaggedUtf8) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t size = littleEndian(extra.data() + at + 2, 2);
    if (size > extra.size() - at - 4) break;
    if (littleEndian(extra.data() + at, 2) == 0x7075) {
      const std::string_view record = extra.substr(at + 4, size);
      const auto storedCrc = static_cast<std::uint32_t>(
          crc32_z(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
      if (record.size() > 5 && record[0] == 1 && littleEndian(record.data() + 1, 4) == storedCrc &&
          libzipReadsAsUtf8(record.substr(5)))
        return std::string(record.substr(5));
      break;
    }
    at += 4 + size;
  }
  if (flaggedUtf8 || libzipReadsAsUtf8(stored)) return std::string(stored);
  std::string name;
  for (const char c : stored) {
    const auto byte = static_cast<unsigned char>(c);
    AppendUtf8(name, byte < 0x20    ? kCp437Low[byte]
                     : byte == 0x7f ? kCp437Delete
                     : byte < 0x80  ? char16_t{byte}
                                    : kCp437High[byte - 0x80]);
  }
  return name;
}

// libzip's hash of a name in its table of names (djb2 over 32 bits), up to its first NUL.
std::uint32_t libzipNameHash(std::string_view name) {
  std::uint32_t hash = 5381;
  for (const char c : name) {
    if (c == '\0') break;
    hash = hash * 33 + static_cast<unsigned char>(c);
  }
  return hash;
}

// The local header's offset a directory entry (its 46 fixed bytes) gives in its Zip64 record,
// after the two sizes the entry leaves to it; none without one.
std::optional<std::uint64_t> zip64LocalOffset(std::string_view extra, const char* entry) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t size = littleEndian(extra.data() + at + 2, 2);
    if (littleEndian(extra.data() + at, 2) == 1) {
      std::size_t field = at + 4;
      for (const int sizeAt : {24, 20})
        if (littleEndian(entry + sizeAt, 4) == 0xffffffff) field += 8;
      if (field + 8 <= std::min(at + 4 + size, extra.size()))
        return littleEndian(extra.data() + field, 8);
      return std::nullopt;
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// Walks the package's directory before libzip reads it: the entries as its end records declare
// them and as they are counted (the count stops one past kMaxPackageItems), each entry's extra
// field and its local header's within kMaxExtraFieldBytes and kMaxExtraFieldRecords and all of
// them within kMaxExtraFieldsTotalBytes, no two entries naming one local header (libzip reads and
// compares each one's local header, at a cost that grows with the square of both), and no more
// than kMaxNamesPerHash names of one hash (libzip compares each name it adds with every earlier
// one of its hash). Answers the larger count; 0 when the end record cannot be
// found or read here, which leaves the package to libzip's own checks. Checking the package,
// libzip builds the directory of every end record whose comment reaches the end of the file
// before it picks one: a package of more than one such record (which no writer makes) is
// refused, so the one walked here is the one libzip reads.
std::uint64_t walkDirectory(const fs::path& zipPath) {
  constexpr std::streamoff kEnd = 22, kLocator = 20, kZip64End = 56, kLocalHeader = 30;
  constexpr std::uint64_t kDirectoryEntry = 46;
  std::ifstream in(zipPath, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < kLocator + kEnd) return 0;
  std::string tail(
      static_cast<std::size_t>(std::min<std::streamoff>(size, kLocator + kEnd + 0xffff)), '\0');
  const auto tailSize = static_cast<std::streamoff>(tail.size());
  if (!in.seekg(size - tailSize) || !in.read(tail.data(), tailSize)) return 0;
  std::streamoff found = -1;
  for (std::streamoff at = tailSize - kEnd; at >= 0; --at) {
    const char* end = tail.data() + at;
    if (littleEndian(end, 4) != 0x06054b50 ||
        at + kEnd + static_cast<std::streamoff>(littleEndian(end + 20, 2)) != tailSize)
      continue;
    if (found >= 0)
      throw EZipPackageError("The package ends in more than one directory end record.");
    found = at;
  }
  if (found < 0) return 0;
  const char* end = tail.data() + found;
  const char* locator = end - kLocator;
  // The classic count holds the entries modulo 65,536 where a writer had more of them, and
  // libzip reads on while the directory's bytes last: the entries are counted.
  std::uint64_t declared = littleEndian(end + 10, 2), left = littleEndian(end + 12, 4),
                offset = littleEndian(end + 16, 4);
  if (found >= kLocator && littleEndian(locator, 4) == 0x07064b50) {
    // Zip64: libzip reads no more entries than the record declares (this disk's and all of
    // them, which it takes only where they are equal).
    const std::uint64_t at = littleEndian(locator + 8, 8);
    char record[kZip64End];
    if (at > static_cast<std::uint64_t>(size) ||
        static_cast<std::uint64_t>(size) - at < kZip64End ||
        !in.seekg(static_cast<std::streamoff>(at)) || !in.read(record, kZip64End) ||
        littleEndian(record, 4) != 0x06064b50)
      return 0;
    declared = std::max(littleEndian(record + 24, 8), littleEndian(record + 32, 8));
    left = littleEndian(record + 40, 8);
    offset = littleEndian(record + 48, 8);
    if (declared > kMaxPackageItems) return declared;
  }
  if (offset > static_cast<std::uint64_t>(size) || !in.seekg(static_cast<std::streamoff>(offset)))
    return declared;
  std::uint64_t count = 0, extraBytes = 0;
  const auto addExtra = [&](std::size_t bytes) {
    if ((extraBytes += bytes) > kMaxExtraFieldsTotalBytes)
      throw EZipPackageError("The extra fields of the package's entries hold more than the " +
                             std::to_string(kMaxExtraFieldsTotalBytes) +
                             " bytes allowed together.");
  };
  std::set<std::uint64_t> locals;
  std::unordered_map<std::uint32_t, std::size_t> namesOfHash;
  std::string variable;
  char entry[kDirectoryEntry];
  while (count <= kMaxPackageItems && left >= kDirectoryEntry && in.read(entry, kDirectoryEntry) &&
         littleEndian(entry, 4) == 0x02014b50) {
    // The fixed part, then the name, the extra field and the comment.
    const std::size_t nameSize = littleEndian(entry + 28, 2),
                      extraSize = littleEndian(entry + 30, 2);
    const std::uint64_t length =
        kDirectoryEntry + nameSize + extraSize + littleEndian(entry + 32, 2);
    if (length > left) break;
    variable.resize(nameSize + extraSize);
    if (!in.read(variable.data(), static_cast<std::streamsize>(variable.size()))) break;
    in.ignore(static_cast<std::streamsize>(length - kDirectoryEntry - variable.size()));
    const std::string name = variable.substr(0, nameSize);
    const std::string_view extra = std::string_view(variable).substr(nameSize);
    checkExtraField(extra, name);
    addExtra(extra.size());
    constexpr std::uint64_t kUtf8Flag = 0x0800;
    if (++namesOfHash[libzipNameHash(libzipName(
            name, extra, (littleEndian(entry + 8, 2) & kUtf8Flag) != 0))] > kMaxNamesPerHash)
      fail(name, "more than " + std::to_string(kMaxNamesPerHash) +
                     " names of the package share its name's hash in libzip's table of names");
    std::uint64_t local = littleEndian(entry + 42, 4);
    if (local == 0xffffffff) local = zip64LocalOffset(extra, entry).value_or(local);
    if (!locals.insert(local).second) fail(name, "names the local header of another entry");
    left -= length;
    ++count;
  }
  for (const std::uint64_t local : locals) {
    in.clear();
    char header[kLocalHeader];
    if (local > static_cast<std::uint64_t>(size) || !in.seekg(static_cast<std::streamoff>(local)) ||
        !in.read(header, kLocalHeader) || littleEndian(header, 4) != 0x04034b50)
      continue;
    const std::size_t nameSize = littleEndian(header + 26, 2);
    variable.resize(nameSize + littleEndian(header + 28, 2));
    if (!in.read(variable.data(), static_cast<std::streamsize>(variable.size()))) continue;
    checkExtraField(std::string_view(variable).substr(nameSize), variable.substr(0, nameSize));
    addExtra(variable.size() - nameSize);
  }
  return std::max(declared, count);
}

// The archive opened for reading; a failure of the system (no descriptor or memory left, an I/O
// error) is the station's. A directory that libzip could not read in bounded time (more entries
// than a package may make, extra fields past their caps, entries sharing a local header) is
// refused first: libzip builds every entry of the directory, and reads and compares each one's
// local header, before any of them can be counted.
zip_t* openArchive(const fs::path& zipPath) {
  if (walkDirectory(zipPath) > kMaxPackageItems)
    throw EZipPackageError("The package's directory holds more than the " +
                           std::to_string(kMaxPackageItems) + " files and folders allowed.");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(zipPath.c_str(), 0, -1, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (zip) {
    zip_error_fini(&error);
    return zip;
  }
  if (source) zip_source_free(source);
  const bool station = stationSide(&error);
  const std::string text = "Cannot open " + zipPath.string() + ": " + zip_error_strerror(&error);
  zip_error_fini(&error);
  if (station) throw EZipTargetError(text);
  throw EZipPackageError(text);
}

[[noreturn]] void failItemCount() {
  throw EZipPackageError("The package makes more than the " + std::to_string(kMaxPackageItems) +
                         " files and folders allowed.");
}

std::vector<TEntry> checkedEntries(zip_t* zip, const fs::path& folder) {
  std::vector<TEntry> entries;
  const TNameLimits limits = nameLimits(folder);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  // Before anything is kept of each entry.
  if (count > static_cast<zip_int64_t>(kMaxPackageItems)) failItemCount();
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      failZip("#" + std::to_string(i), zip_get_error(zip));
    if (!(st.valid & ZIP_STAT_NAME)) fail("#" + std::to_string(i), "no name");
    TEntry e{static_cast<zip_uint64_t>(i),
             st.name,
             safePath(st.name, folder, limits),
             false,
             st.comp_method,
             st.size,
             st.comp_size,
             st.crc,
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read};
    e.folder = e.name.back() == '/' || e.name.back() == '\\';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, e.index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = attributes >> 16;
      if (S_ISLNK(mode)) fail(e.name, "links are refused");
      if (S_ISDIR(mode)) e.folder = true;
      // The archive's read and execute bits; the owner always reads and writes (the sync that
      // follows opens each file, and the copy reads it), others never write.
      if ((mode & 0777) != 0) e.perms = static_cast<fs::perms>((mode & 0755) | 0600);
    }
    if (!e.folder && e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE &&
        e.method != ZIP_CM_BZIP2 && e.method != kMethodLzma && e.method != kMethodWavPack)
      fail(e.name, "unsupported " + methodText(e.method));
    if (!e.folder && (e.method == ZIP_CM_DEFLATE || e.method == ZIP_CM_BZIP2) &&
        !zip_compression_method_supported(e.method, 0))
      fail(e.name, methodText(e.method) + " not available");
    entries.push_back(std::move(e));
  }
  checkCollisions(entries);
  return entries;
}

// The folders the entries make below the target, each once, whether an entry names it or only a
// file's name holds it. With the entries' files they stay within kMaxPackageItems, counted as
// they are found.
std::size_t countFolders(const std::vector<TEntry>& entries) {
  std::size_t files = 0;
  std::set<std::string_view> folders;
  for (const TEntry& e : entries) {
    if (!e.folder) ++files;
    const std::string_view path = e.path;
    // From the deepest folder up; one already counted was counted with those above it.
    for (std::size_t end = e.folder ? path.size() : path.rfind('/');
         end != std::string_view::npos && end > 0; end = path.rfind('/', end - 1)) {
      if (!folders.insert(path.substr(0, end)).second) break;
      if (files + folders.size() > kMaxPackageItems) failItemCount();
    }
  }
  return folders.size();
}

}  // namespace

void CheckUnpackSpace(const struct statvfs& disk, const fs::path& folder,
                      const std::vector<std::uint64_t>& fileSizes, std::size_t folders) {
  const std::uintmax_t block =
      std::max<std::uintmax_t>(disk.f_frsize ? disk.f_frsize : disk.f_bsize, 1);
  const std::uintmax_t capacity = static_cast<std::uintmax_t>(disk.f_blocks) * block;
  std::uintmax_t declared = 0;
  for (const std::uint64_t size : fileSizes) {
    if (size > capacity - declared)
      throw EZipPackageError("The package declares more than the whole disk of " + folder.string() +
                             " holds (" + std::to_string(capacity) + " bytes) to unpack.");
    declared += size;
  }
  if (const std::string shortage = FilesSpaceShortage(disk, folder, fileSizes, folders);
      !shortage.empty())
    throw EZipTargetError(
        "The package declares " + std::to_string(declared) + " bytes to unpack: " + shortage, true);
}

void ExtractZipPackage(const fs::path& zipPath, const fs::path& folder,
                       const std::function<void(const std::string&)>& onEntry,
                       const std::function<void()>& onChunk) {
  const std::unique_ptr<zip_t, decltype(&zip_discard)> zip(openArchive(zipPath), &zip_discard);
  // The folder's file system says how long a name may be.
  fs::create_directories(folder);
  const std::vector<TEntry> entries = checkedEntries(zip.get(), folder);
  const std::size_t folders = countFolders(entries);
  std::vector<std::uint64_t> fileSizes;
  for (const TEntry& entry : entries)
    if (!entry.folder) fileSizes.push_back(entry.size);
  CheckUnpackSpace(DiskOf(folder), folder, fileSizes, folders);
  // Every file reaches the disk before its name, and every name before the call returns, so a
  // marker the caller writes afterwards never outlives the files after a power cut.
  std::set<fs::path> written{folder};
  for (const TEntry& entry : entries) {
    if (onEntry) onEntry(entry.name);
    const fs::path target = folder / entry.path;
    if (entry.folder) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    fs::path partial = target;
    partial += kPartSuffix;
    try {
      TEntryWriter out(entry, partial, onChunk);
      if (entry.method == kMethodLzma)
        decodeLzma(zip.get(), entry, out);
      else if (entry.method == kMethodWavPack)
        decodeWavPack(zip.get(), entry, out);
      else
        copyDecoded(zip.get(), entry, out);
      out.finish();
      fs::permissions(partial, entry.perms);
      SyncToDisk(partial);
      fs::rename(partial, target);
      written.insert(target.parent_path());
    } catch (...) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw;
    }
  }
  for (const fs::path& f : written) SyncToDisk(f);
}

}  // namespace kestrune
