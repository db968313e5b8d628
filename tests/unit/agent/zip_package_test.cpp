// The package zip reader: each compression method and Zip64 unpack to the written bytes; names
// leaving the folder, links and unknown methods refuse the whole package.
#include "agent/zip_package.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "agent_station.hpp"
#include "support/zip_builder.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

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
    std::vector<std::string> seen;
    ExtractZipPackage(zip, out, [&](const std::string& n) { seen.push_back(n); });
    EXPECT_EQ(seen, (std::vector<std::string>{"prog", "data/notes.txt", "sound.wav"}));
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

TEST_F(ZipPackage, UnpackedFilesAreNeverWritableByOthers) {
  struct TCase {
    uint32_t stored;
    fs::perms unpacked;
  };
  const fs::path zip = Dir / "modes.zip", out = Dir / "out";
  const TCase cases[] = {{0100777, fs::perms(0755)},
                         {0100666, fs::perms(0644)},
                         {0100600, fs::perms(0600)},
                         {0104775, fs::perms(0755)}};
  std::vector<TZipItem> items;
  for (const auto& c : cases) items.push_back({std::to_string(c.stored), "x", kStored, c.stored});
  WriteZip(zip, items);
  ExtractZipPackage(zip, out);
  for (const auto& c : cases)
    EXPECT_EQ(fs::status(out / std::to_string(c.stored)).permissions(), c.unpacked) << c.stored;
}

TEST_F(ZipPackage, CorruptDataIsAnErrorAndLeavesNoFile) {
  for (const uint16_t method : {kStored, kLzma}) {
    SCOPED_TRACE(method);
    const fs::path zip = Dir / "corrupt.zip", out = Dir / "out";
    WriteZip(zip, {{"file.bin", randomBytes(50000, 3), method}});
    // Flip a byte in the middle of the entry's data.
    std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(25000);
    f.put('\x5a');
    f.close();
    EXPECT_THROW(ExtractZipPackage(zip, out), EZipPackageError);
    EXPECT_FALSE(fs::exists(out / "file.bin"));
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
    try {
      ExtractZipPackage(zip, out);
    } catch (const EZipTargetError& e) {  // the station's fault, not the package's
      what = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);
    EXPECT_NE(what.find("cannot write the file"), std::string::npos) << what;
    EXPECT_TRUE(fs::is_empty(out));
  }
}

}  // namespace
}  // namespace kestrune::test
