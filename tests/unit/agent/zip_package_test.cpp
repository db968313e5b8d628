// The package zip reader: each compression method and Zip64 unpack to the written bytes; names
// leaving the folder, links and unknown methods refuse the whole package.
#include "agent/zip_package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "agent_station.hpp"
#include "support/zip_builder.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// In a child process: a mount namespace of its own (in a user namespace of its own where the
/// process may not make one alone) with a tmpfs of `options` at `folder`. False when this system
/// allows neither.
bool privateTmpfs(const fs::path& folder, const char* options) {
  if (unshare(CLONE_NEWNS) != 0) {
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " + uid + " 1";
    std::ofstream("/proc/self/gid_map") << "0 " + gid + " 1";
  }
  // Private first: the tmpfs never shows in the namespace the test runs in.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Half random, half repetitive, so every method has something to compress.
  for (size_t i = 0; i < n; ++i) s[i] = i % 2 ? static_cast<char>(gen()) : static_cast<char>(i % 7);
  return s;
}

class ZipPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kzip-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    Dir = templ;
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

TEST_F(ZipPackage, EveryMethodUnpacksToTheWrittenBytes) {
  struct TCase {
    const char* name;
    uint16_t method;
    bool zip64;
  };
  const std::string program = randomBytes(300000, 1), text = randomBytes(5000, 2);
  const std::string wav = MakeWav(60000);
  for (const TCase c :
       {TCase{"stored", kStored, false}, TCase{"deflate", kDeflate, false},
        TCase{"bzip2", kBzip2, false}, TCase{"lzma", kLzma, false},
        TCase{"zip64 deflate", kDeflate, true}, TCase{"zip64 stored", kStored, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / (std::string(c.name) + ".zip"), out = Dir / c.name;
    WriteZip(zip,
             {{"prog", program, c.method, 0100755},
              {"data/notes.txt", text, c.method, 0100644},
              {"sound.wav", wav, kWavPack, 0100644}},
             c.zip64);
    // Each entry's name, then a mark per piece written: a large entry shows life as it goes.
    std::vector<std::string> seen;
    std::map<std::string, int> pieces;
    ExtractZipPackage(
        zip, out, [&](const std::string& n) { seen.push_back(n); }, [&] { ++pieces[seen.back()]; });
    EXPECT_EQ(seen, (std::vector<std::string>{"prog", "data/notes.txt", "sound.wav"}));
    EXPECT_GE(pieces["prog"], 4);
    EXPECT_GE(pieces["data/notes.txt"], 1);
    EXPECT_GE(pieces["sound.wav"], 2);
    EXPECT_EQ(ReadFile(out / "prog"), program);
    EXPECT_EQ(ReadFile(out / "data/notes.txt"), text);
    EXPECT_EQ(ReadFile(out / "sound.wav"), wav);
    EXPECT_EQ(access((out / "prog").c_str(), X_OK), 0) << "execute bits kept";
    EXPECT_NE(access((out / "data/notes.txt").c_str(), X_OK), 0);
  }
}

TEST_F(ZipPackage, PackagesWrittenByAnotherZipLibrary) {
  // Python's zipfile writes LZMA with its end marker and Zip64 records on request.
  const std::string data = randomBytes(200000, 4);
  WriteFile(Dir / "data.bin", data);
  const std::string script =
      "import zipfile,sys\n"
      "d=open(sys.argv[1]+'/data.bin','rb').read()\n"
      "with zipfile.ZipFile(sys.argv[1]+'/py.zip','w') as z:\n"
      "  for n,m in (('s',zipfile.ZIP_STORED),('d',zipfile.ZIP_DEFLATED),"
      "('b',zipfile.ZIP_BZIP2),('l',zipfile.ZIP_LZMA)):\n"
      "    i=zipfile.ZipInfo(n)\n"
      "    i.compress_type=m\n"
      "    with z.open(i,'w',force_zip64=True) as f: f.write(d)\n";
  WriteFile(Dir / "make.py", script);
  ASSERT_EQ(std::system(("python3 " + (Dir / "make.py").string() + " " + Dir.string()).c_str()), 0);
  ExtractZipPackage(Dir / "py.zip", Dir / "out");
  for (const char* name : {"s", "d", "b", "l"})
    EXPECT_EQ(ReadFile(Dir / "out" / name), data) << name;
}

TEST_F(ZipPackage, RefusedEntriesRefuseTheWholePackage) {
  struct TCase {
    TZipItem bad;
    const char* why;
  };
  for (const auto& c :
       {TCase{{"../evil", "x"}, "\"..\""}, TCase{{"a/../../evil", "x"}, "\"..\""},
        TCase{{"/etc/evil", "x"}, "absolute"}, TCase{{"sub\\..\\..\\evil", "x"}, "\"..\""},
        TCase{{"link", "/etc/passwd", kStored, 0120777}, "links"},
        TCase{{"packed.ppmd", "x", 98}, "compression method 98"},
        TCase{{"huge.bin", std::string(1000, '\0'), kDeflate, 0100644, uint64_t{1} << 50},
              "more than the whole disk"},
        TCase{
            {"big.bin", std::string(1000, '\0'), kDeflate, 0100644, fs::space(Dir).capacity - 4096},
            "must stay free"}}) {
    SCOPED_TRACE(c.bad.name);
    const fs::path zip = Dir / "bad.zip", out = Dir / "out";
    fs::remove_all(out);
    WriteZip(zip, {{"good.txt", "fine"}, c.bad}, c.bad.declaredSize != 0);
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "not refused";
    } catch (const EZipPackageError& e) {
      const std::string what = e.what();
      if (!c.bad.declaredSize) {
        EXPECT_NE(what.find(c.bad.name), std::string::npos) << what;
      }
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      // Only the disk's free space is the station's side; every other refusal is the package's,
      // sizes that no free space could ever hold included.
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e) != nullptr,
                std::string(c.why) == "must stay free")
          << what;
    }
    EXPECT_FALSE(fs::exists(out / "good.txt")) << "nothing of a refused package is written";
    EXPECT_FALSE(fs::exists(Dir / "evil"));
  }
}

// Names the target folder cannot hold are the package's fault, found before anything is written:
// a file and a folder of one name, a name or path longer than the file system allows (with room
// for the suffixes the installation adds), a control character. Names that only look alike pass.
TEST_F(ZipPackage, NamesTheFolderCannotHoldRefuseThePackage) {
  struct TCase {
    const char* name;
    std::vector<TZipItem> items;
    const char* why;  // nullptr: unpacked
  };
  const std::string longName(256 - kEntryNameSuffixRoom, 'n');
  std::string longPath;
  while (longPath.size() < 4200) longPath += std::string(200, 'd') + "/";
  const TCase cases[] = {
      {"file then a file below it", {{"a", "x"}, {"a/b", "y"}}, "collides with the entry \"a\""},
      {"file below, then the file", {{"a/b", "y"}, {"a", "x"}}, "collides with the entry \"a\""},
      {"folder entry and a file", {{"a/", "", kStored, 040755}, {"a", "x"}}, "collides"},
      {"folder by its mode and a file", {{"a", "", kStored, 040755}, {"./a", "x"}}, "collides"},
      {"written another way", {{"sub\\a", "x"}, {"sub//a/b", "y"}}, "collides"},
      {"name past the file system's", {{longName, "x"}}, "more than the 231 allowed"},
      {"path past the system's", {{longPath + "f", "x"}}, "a path longer than the system allows"},
      {"carriage return", {{"pos\r.dat", "x"}}, "control characters"},
      {"line feed in a folder", {{"etc\nreplaced/pos.dat", "x"}}, "control characters"},
      {"the unpacking's temporary name beside its file",
       {{"x.unzip-part", "kept"}, {"x", "lost"}},
       "names ending in \".unzip-part\""},
      {"a folder of the temporary name",
       {{"x", "x"}, {"x.unzip-part/y", "y"}},
       "names ending in \".unzip-part\""},
      {"neighbours that sort between",
       {{"a", "x"}, {"a-b", "y"}, {"a.txt", "z"}, {"a0/b", "w"}},
       nullptr},
      {"a folder and what it holds",
       {{"a/", "", kStored, 040755}, {"a/b", "y"}, {"a/c/d", "z"}},
       nullptr},
      {"the same file twice", {{"a", "first"}, {"./a", "second"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / "names.zip", out = Dir / "out";
    fs::remove_all(out);
    std::vector<TZipItem> items = c.items;
    items.insert(items.begin(), {"first.txt", "fine"});
    WriteZip(zip, items);
    try {
      ExtractZipPackage(zip, out);
      EXPECT_EQ(c.why, nullptr) << "not refused";
      EXPECT_EQ(ReadFile(out / "first.txt"), "fine");
    } catch (const EZipPackageError& e) {
      const std::string what = e.what();
      ASSERT_NE(c.why, nullptr) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e), nullptr) << "the package's fault";
      EXPECT_EQ(what.find_first_of("\r\n"), std::string::npos) << "one line: " << what;
      EXPECT_FALSE(fs::exists(out / "first.txt")) << "nothing of a refused package is written";
    }
  }
  EXPECT_EQ(ReadFile(Dir / "out" / "a"), "second");
}

// One entry's memory is capped: an LZMA stream whose dictionary would take more than the
// decoder's limit, and a WavPack entry too large to decode from memory, refuse the package.
TEST_F(ZipPackage, AnEntryNeedingTooMuchMemoryRefusesThePackage) {
  struct TCase {
    const char* name;
    TZipItem big;
    std::string why;
  };
  const TCase cases[] = {
      {"lzma dictionary",
       {"big.bin", randomBytes(5000, 6), kLzma, 0100644, 0, uint32_t{1} << 30},
       "bytes of memory, more than the " + std::to_string(kLzmaMemoryLimit)},
      {"wavpack entry",
       {"big.wav", std::string(kMaxWavPackEntryBytes + 1, 'w'), kWavPack, 0100644, 0, 0, true},
       "more than the " + std::to_string(kMaxWavPackEntryBytes) + " allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / "memory.zip", out = Dir / "out";
    fs::remove_all(out);
    WriteZip(zip, {{"first.txt", "fine"}, c.big});
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "not refused";
    } catch (const EZipPackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e), nullptr) << "the package's fault";
    }
    EXPECT_FALSE(fs::exists(out / c.big.name));
  }
}

// The system failing to read a sound package (the file gone, no file descriptor left as it is
// opened) is the station's fault, never the package's.
TEST_F(ZipPackage, ASystemErrorReadingThePackageIsTheStations) {
  const fs::path zip = Dir / "sound.zip";
  WriteZip(zip, {{"file.txt", "fine"}});
  // What the unpacking raised as the station's fault; empty when it raised nothing of the kind.
  const auto stationsFault = [&](const fs::path& path) {
    try {
      ExtractZipPackage(path, Dir / "out");
    } catch (const EZipTargetError& e) {
      return std::string(e.what());
    } catch (const EZipPackageError& e) {
      ADD_FAILURE() << "taken for the package's fault: " << e.what();
    }
    return std::string();
  };
  // Also the first station's fault of this process: the sanitizers check an object's type through
  // a file descriptor the first time they meet it, and the next case leaves none.
  EXPECT_NE(stationsFault(Dir / "gone.zip").find("No such file"), std::string::npos);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  const std::string what = stationsFault(zip);
  for (const int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_NE(what.find("Too many open files"), std::string::npos) << what;
  ExtractZipPackage(zip, Dir / "out");
  EXPECT_EQ(ReadFile(Dir / "out" / "file.txt"), "fine");
}

// The owner always reads and writes what is unpacked: the sync that follows opens every file, and
// the copy reads it (checked by mode, since a test run as root reads any file).
TEST_F(ZipPackage, UnpackedFilesAreTheOwnersToReadAndWriteAndNeverWritableByOthers) {
  struct TCase {
    uint32_t stored;
    fs::perms unpacked;
  };
  const fs::path zip = Dir / "modes.zip", out = Dir / "out";
  const TCase cases[] = {{0100777, fs::perms(0755)}, {0100666, fs::perms(0644)},
                         {0100600, fs::perms(0600)}, {0104775, fs::perms(0755)},
                         {0100111, fs::perms(0711)}, {0100044, fs::perms(0644)},
                         {0100500, fs::perms(0700)}};
  std::vector<TZipItem> items;
  for (const auto& c : cases) items.push_back({std::to_string(c.stored), "x", kStored, c.stored});
  WriteZip(zip, items);
  ExtractZipPackage(zip, out);
  for (const auto& c : cases)
    EXPECT_EQ(fs::status(out / std::to_string(c.stored)).permissions(), c.unpacked) << c.stored;
}

// A package damaged anywhere (an entry's data, the Zip64 records that locate its directory) is
// the package's fault, never the station's, and leaves no file.
TEST_F(ZipPackage, CorruptDataIsAnErrorAndLeavesNoFile) {
  struct TCase {
    const char* name;
    uint16_t method;
    bool zip64;
    /// Where the bytes go: after the first `mark` in the zip, or at 25000 without one.
    std::string mark;
    std::size_t at;
    std::string bytes;
  };
  // An offset past what a file can hold (libzip's seek fails with EFBIG).
  const std::string farOffset("\0\0\0\0\0\0\0\x80", 8);
  const TCase cases[] = {
      {"stored data", kStored, false, "", 25000, "\x5a"},
      {"lzma data", kLzma, false, "", 25000, "\x5a"},
      {"zip64 directory offset", kStored, true, "PK\x06\x06", 48, farOffset},
      {"zip64 end record offset", kStored, true, "PK\x06\x07", 8, farOffset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / "corrupt.zip", out = Dir / "out";
    WriteZip(zip, {{"file.bin", randomBytes(50000, 3), c.method}}, c.zip64);
    const std::size_t at = c.mark.empty() ? c.at : ReadFile(zip).find(c.mark) + c.at;
    std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    f.close();
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "not refused";
    } catch (const EZipPackageError& e) {
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e), nullptr)
          << "the package's fault: " << e.what();
    }
    EXPECT_FALSE(fs::exists(out / "file.bin"));
  }
}

// A package of more files and folders than the cap, its entries or the folders their names hold,
// is the package's fault, found before anything is written. A directory of more entries is refused
// before libzip reads it: a Zip64 one declaring them (libzip would call one declaring more than it
// holds inconsistent), and a classic one whose 16-bit count wrapped, which libzip reads whole. A
// classic directory of long names, large enough to hold more entries, is counted and passes. A
// package ending in a second end record, which libzip would read beside the first, is refused.
TEST_F(ZipPackage, APackageOfMoreFilesAndFoldersThanTheCapIsRefused) {
  struct TCase {
    const char* name;
    std::size_t files;
    bool eachInAFolder;
    bool zip64;
    /// When not 0, the entries the Zip64 end record declares instead of the files.
    std::uint64_t declared;
    const char* why;
    /// A second, empty end record as the real one's comment.
    bool secondEnd = false;
  };
  for (const auto& c :
       {TCase{"entries", kMaxPackageItems + 1, false, true, 0, "directory holds more"},
        TCase{"a classic directory whose count wrapped", kMaxPackageItems + 1, false, false, 0,
              "directory holds more"},
        TCase{"a directory declaring more than it holds", 1, false, true, std::uint64_t{1} << 40,
              "directory holds more"},
        TCase{"folders their long names hold", kMaxPackageItems / 2 + 1, true, false, 0,
              "The package makes more"},
        TCase{"an empty end record in the comment", kMaxPackageItems + 1, false, false, 0,
              "more than one directory end record", true},
        TCase{"an empty end record in a Zip64 comment", kMaxPackageItems + 1, false, true, 0,
              "more than one directory end record", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / "many.zip", out = Dir / "out";
    std::vector<TZipItem> items;
    for (std::size_t i = 0; i < c.files; ++i)
      items.push_back(
          {(c.eachInAFolder ? "d" + std::to_string(i) + "/" + std::string(64, 'n') : "") +
               std::to_string(i),
           "", kStored});
    WriteZip(zip, items, c.zip64);
    if (c.declared) {
      // This disk's entries and all of them, after the Zip64 end record's signature.
      std::string counts;
      for (int i = 0; i < 16; ++i) counts += static_cast<char>(c.declared >> (8 * (i % 8)));
      const std::size_t at = ReadFile(zip).find("PK\x06\x06") + 24;
      std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(counts.data(), static_cast<std::streamsize>(counts.size()));
    }
    if (c.secondEnd) {
      std::string bytes = ReadFile(zip);
      const std::size_t end = bytes.rfind("PK\x05\x06");
      bytes[end + 20] = 22;
      bytes += std::string("PK\x05\x06") + std::string(18, '\0');
      WriteFile(zip, bytes);
    }
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "not refused";
    } catch (const EZipPackageError& e) {
      const std::string what = e.what();
      if (!c.secondEnd) {
        EXPECT_NE(what.find("more than the 65536 files and folders allowed"), std::string::npos)
            << what;
      }
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e), nullptr) << "the package's fault";
    }
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "nothing is written";
  }
}

// libzip's consistency check compares each entry's local header with its directory entry, at a
// cost that grows with the square of their extra fields' records and of the entries sharing one
// local header: a directory that would hold the open for long is refused before libzip reads it,
// as the package's fault. Extra fields as writers make them pass, in Zip64 packages too.
TEST_F(ZipPackage, ADirectoryLibzipCouldNotCheckQuicklyIsRefused) {
  const auto record = [](uint16_t id, const std::string& data) {
    return std::string{static_cast<char>(id & 0xff), static_cast<char>(id >> 8),
                       static_cast<char>(data.size() & 0xff), static_cast<char>(data.size() >> 8)} +
           data;
  };
  // A timestamp record, as Info-ZIP writes it.
  const std::string timestamp = record(0x5455, std::string("\x01\x00\x00\x00\x60", 5));
  std::string manyRecords;
  for (std::size_t i = 0; i <= kMaxExtraFieldRecords; ++i) manyRecords += record(0x6666, "");
  struct TCase {
    const char* name;
    std::string extra;
    bool zip64;
    bool shareLocalHeader;
    /// Empty: unpacked.
    std::string why;
  };
  for (const auto& c : {
           TCase{"a timestamp", timestamp, false, false, ""},
           TCase{"a timestamp in Zip64", timestamp, true, false, ""},
           TCase{"an extra field past its bytes",
                 record(0x6666, std::string(kMaxExtraFieldBytes, 'x')), false, false,
                 "an extra field of " + std::to_string(kMaxExtraFieldBytes + 4) +
                     " bytes, more than the " + std::to_string(kMaxExtraFieldBytes) + " allowed"},
           TCase{"an extra field past its records", manyRecords, true, false,
                 "an extra field of more than 16 records"},
           TCase{"two entries naming one local header", "", false, true,
                 "names the local header of another entry"},
           TCase{"two Zip64 entries naming one local header", "", true, true,
                 "names the local header of another entry"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / "extra.zip", out = Dir / "out";
    fs::remove_all(out);
    std::vector<TZipItem> items;
    for (const char* name : {"a", "b", "c"}) items.push_back({name, "same", kStored});
    items[1].extra = c.extra;
    WriteZip(zip, items, c.zip64);
    if (c.shareLocalHeader) {
      // The last entry names the first one's local header (offset 0), in its Zip64 record after
      // its name and the record's two sizes.
      std::string bytes = ReadFile(zip);
      const std::size_t entry = bytes.rfind("PK\x01\x02");
      if (c.zip64)
        bytes.replace(entry + 46 + 1 + 4 + 16, 8, std::string(8, '\0'));
      else
        bytes.replace(entry + 42, 4, std::string(4, '\0'));
      WriteFile(zip, bytes);
    }
    if (c.why.empty()) {
      ExtractZipPackage(zip, out);
      EXPECT_EQ(ReadFile(out / "b"), "same");
      continue;
    }
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "not refused";
    } catch (const EZipPackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e), nullptr) << "the package's fault";
    }
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "nothing is written";
  }
}

/// A Unicode Path record (0x7075) giving `name` to an entry stored under `stored`.
std::string unicodePath(const std::string& stored, const std::string& name) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
  std::string data{'\x01'};
  for (int i = 0; i < 4; ++i) data += static_cast<char>(crc >> (8 * i));
  data += name;
  return std::string{'\x75', '\x70', static_cast<char>(data.size() & 0xff),
                     static_cast<char>(data.size() >> 8)} +
         data;
}

// Windows' own zip, WinZip and WinRAR give each entry a Unicode Path record of its whole path, in
// both headers: a long path unpacks, under the record's name.
TEST_F(ZipPackage, AUnicodePathRecordOfALongPathUnpacksUnderItsName) {
  std::string folders;
  for (char c = 'a'; c < 'a' + 16; ++c) folders += std::string(200, c) + "/";
  // The stored name in code page 437 (0x82 is an e acute), the record's in UTF-8.
  const std::string stored = folders + "caf\x82.txt", name = folders + "caf\xc3\xa9.txt";
  ASSERT_GT(unicodePath(stored, name).size(), 3000u);
  const fs::path zip = Dir / "long.zip", out = Dir / "out";
  TZipItem item{stored, "menu", kDeflate};
  item.extra = unicodePath(stored, name);
  WriteZip(zip, {item});
  ExtractZipPackage(zip, out);
  EXPECT_EQ(ReadFile(out / name), "menu");
}

// libzip adds each name to a table by its hash and compares it with every name of that hash: names
// built so that many share one ("Ab" and "BA" hash alike, and so does every string of them) would
// hold the open for long. More than a few names of one hash, whether stored so or given by Unicode
// Path records, refuse the package as its fault; as many as allowed unpack.
TEST_F(ZipPackage, ManyNamesOfOneHashRefuseThePackage) {
  std::vector<std::string> colliding;
  for (int bits = 0; bits < 16; ++bits) {
    std::string name;
    for (int i = 0; i < 4; ++i) name += bits >> i & 1 ? "BA" : "Ab";
    colliding.push_back(name);
  }
  struct TCase {
    const char* name;
    std::size_t names;
    bool inRecords;
  };
  for (const auto& c : {TCase{"as many as allowed", kMaxNamesPerHash, false},
                        TCase{"one more", kMaxNamesPerHash + 1, false},
                        TCase{"one more in Unicode Path records", kMaxNamesPerHash + 1, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path zip = Dir / "hash.zip", out = Dir / "out";
    fs::remove_all(out);
    std::vector<TZipItem> items;
    for (std::size_t i = 0; i < c.names; ++i) {
      TZipItem item{c.inRecords ? "n" + std::to_string(i) : colliding[i], "x", kStored};
      if (c.inRecords) item.extra = unicodePath(item.name, colliding[i]);
      items.push_back(item);
    }
    WriteZip(zip, items);
    if (c.names <= kMaxNamesPerHash) {
      ExtractZipPackage(zip, out);
      EXPECT_EQ(ReadFile(out / colliding[0]), "x");
      continue;
    }
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "not refused";
    } catch (const EZipPackageError& e) {
      EXPECT_NE(std::string(e.what()).find("names of the package share its name's hash"),
                std::string::npos)
          << e.what();
      EXPECT_EQ(dynamic_cast<const EZipTargetError*>(&e), nullptr) << "the package's fault";
    }
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "nothing is written";
  }
}

// The unpack's space check counts the disk's blocks and inodes, not the bytes declared: many small
// files take a block each and one more for their records, and a disk's last free inodes (1,024, or
// 1% of its inodes where that is more) stay free.
TEST_F(ZipPackage, TheSpaceCheckCountsWholeBlocksAndInodes) {
  struct TCase {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::size_t folders;
    unsigned long blockSize;
    fsblkcnt_t freeBlocks;
    fsfilcnt_t inodes, freeInodes;
    const char* why;  // nullptr: fits
  };
  constexpr fsblkcnt_t kKept = kKeepFreeBytes / 4096;
  const std::vector<std::uint64_t> thousandBytes(1000, 1);
  const TCase cases[] = {
      {"a thousand one-byte files in 2000 blocks", thousandBytes, 0, 4096, kKept + 2000, 0, 0,
       nullptr},
      {"with one folder more", thousandBytes, 1, 4096, kKept + 2000, 0, 0, "must stay free"},
      {"one byte past a block", {4097}, 0, 4096, kKept + 2, 0, 0, "must stay free"},
      {"a block and its records", {4096}, 0, 4096, kKept + 2, 0, 0, nullptr},
      {"larger blocks", {4096}, 0, 65536, kKept / 16 + 1, 0, 0, "must stay free"},
      {"inodes enough beside those kept free", thousandBytes, 5, 4096, kKept + 3000, 100000,
       1005 + kKeepFreeInodes, nullptr},
      {"an inode short", thousandBytes, 5, 4096, kKept + 3000, 100000, 1004 + kKeepFreeInodes,
       "has 2028 free inodes, of which 1024 must stay free"},
      {"a hundredth of a larger disk's inodes kept free", thousandBytes, 5, 4096, kKept + 3000,
       10000000, 100000 + 1004, "has 101004 free inodes, of which 100000 must stay free"},
      {"fewer free than kept", {}, 0, 4096, kKept + 3000, 100000, 1000, "of which 1024 must"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct statvfs disk {};
    disk.f_bsize = disk.f_frsize = c.blockSize;
    disk.f_blocks = disk.f_bfree = disk.f_bavail = c.freeBlocks;
    disk.f_files = c.inodes;
    disk.f_ffree = disk.f_favail = c.freeInodes;
    try {
      CheckUnpackSpace(disk, Dir, c.sizes, c.folders);
      EXPECT_EQ(c.why, nullptr) << "taken to fit";
    } catch (const EZipTargetError& e) {  // the station's fault: its disk lacks room
      ASSERT_NE(c.why, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_TRUE(e.noRoom);
    }
  }
}

// The disk fills up while an entry is written (a file size limit stands for it): the unpacking
// stops at the first failed write (before it could find that the entry holds more than it
// declares), leaves no partial file and writes no later entry.
TEST_F(ZipPackage, WriteErrorStopsTheUnpacking) {
  constexpr rlim_t kRoom = 1 << 20;
  for (const uint16_t method : {kDeflate, kLzma}) {
    SCOPED_TRACE(method);
    const fs::path zip = Dir / "big.zip", out = Dir / "out";
    fs::remove_all(out);
    WriteZip(zip, {{"big.bin", randomBytes(4 * kRoom, 5), method, 0100644, 2 * kRoom},
                   {"after.txt", "later"}});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit room = saved;
    room.rlim_cur = kRoom;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);
    std::string what;
    bool noRoom = true;
    try {
      ExtractZipPackage(zip, out);
    } catch (const EZipTargetError& e) {  // the station's fault, not the package's
      what = e.what();
      noRoom = e.noRoom;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);
    EXPECT_NE(what.find("cannot write the file"), std::string::npos) << what;
    EXPECT_FALSE(noRoom) << "a file size limit is no shortage of the disk's";
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// A write the disk refuses for its space (/dev/full stands for a full disk) is the disk's
// shortage of room, not a failure that passes.
TEST_F(ZipPackage, AWriteRefusedForSpaceIsTheDisksShortage) {
  const fs::path zip = Dir / "full.zip", out = Dir / "out";
  WriteZip(zip, {{"big.bin", randomBytes(1 << 20, 7), kDeflate}});
  fs::create_directories(out);
  fs::create_symlink("/dev/full", out / "big.bin.unzip-part");
  try {
    ExtractZipPackage(zip, out);
    ADD_FAILURE() << "unpacked";
  } catch (const EZipTargetError& e) {
    EXPECT_TRUE(e.noRoom) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot write the file: No space left on device"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(out));
}

// A file the unpacking cannot create for want of an inode is the disk's shortage, as a write
// refused for space is: a file system of its own whose free inodes, enough when the unpacking
// checked them, something else takes before the first file is created. A file it cannot create
// for another reason (a folder at its name) stays a failure that passes.
TEST_F(ZipPackage, AFileNotCreatedForWantOfAnInodeIsTheDisksShortage) {
  const fs::path zip = Dir / "small.zip";
  WriteZip(zip, {{"a.txt", "first"}, {"b.txt", "second"}});
  {
    const fs::path out = Dir / "out";
    fs::create_directories(out / "a.txt.unzip-part");
    try {
      ExtractZipPackage(zip, out);
      ADD_FAILURE() << "unpacked";
    } catch (const EZipTargetError& e) {
      EXPECT_FALSE(e.noRoom) << e.what();
      EXPECT_NE(std::string(e.what()).find("cannot create "), std::string::npos) << e.what();
    }
  }

  constexpr int kNoMount = 77;
  const fs::path disk = Dir / "disk", result = Dir / "result.txt";
  fs::create_directories(disk);
  const pid_t child = fork();
  if (child == 0) {
    // 2048 inodes, of which 1024 stay free, and room enough beside the 512 MiB kept free.
    if (!privateTmpfs(disk, "size=1g,nr_inodes=2048")) _exit(kNoMount);
    std::string outcome = "unpacked";
    try {
      bool filled = false;
      ExtractZipPackage(zip, disk / "out", [&](const std::string&) {
        for (int i = 0; !filled && i < 100000; ++i) {
          const int fd = open((disk / ("other" + std::to_string(i))).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
          filled = fd < 0;
          if (fd >= 0) close(fd);
        }
      });
    } catch (const EZipTargetError& e) {
      outcome = std::string(e.noRoom ? "no room: " : "passing: ") + e.what();
    } catch (const std::exception& e) {
      outcome = std::string("other: ") + e.what();
    }
    std::ofstream(result) << outcome;
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no tmpfs of its own can be mounted here";
  const std::string outcome = ReadFile(result);
  EXPECT_EQ(outcome.rfind("no room: ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find("cannot create "), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("No space left on device"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace kestrune::test
