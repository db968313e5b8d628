// The record of a fetched package: read back as written whatever the manifest holds, and no
// record at all from a file that is not whole.
#include "agent/fetched_package.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

class FetchRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("kfetched_" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

TEST_F(FetchRecord, ReadsBackWhatWasWritten) {
  const TFetchRecordFile file(Dir / "record");
  EXPECT_FALSE(file.Read());
  // A manifest as a server may write it, the record's own separator included.
  const std::string manifest =
      "GENERATED_DATE_TIME=2026-03-01 05:00:00\r\n--\r\nOUTCOME=installed\n--\nCOMPANY_NAME=X";
  for (const auto outcome :
       {TFetchOutcome::Installed, TFetchOutcome::NotNewer, TFetchOutcome::Refused,
        TFetchOutcome::RemedyAsked, TFetchOutcome::CopyFailed, TFetchOutcome::Fetched,
        TFetchOutcome::NoRoom}) {
    const TFetchRecord written{
        {manifest, {1234, 1700000000}}, outcome, "line one\r\nline two", 1700000300, 600};
    file.Write(written);
    const auto read = file.Read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->package, written.package);
    EXPECT_EQ(read->outcome, outcome);
    EXPECT_EQ(read->detail, "line one  line two");
    EXPECT_EQ(read->at, 1700000300);
    EXPECT_EQ(read->wait, 600);
  }
  // What the server did not tell stays unknown, and so does a time not kept.
  file.Write({{"M", {}}, TFetchOutcome::Refused, std::string(5000, 'r')});
  EXPECT_EQ(file.Read()->package, (TFetchedPackage{"M", {-1, -1}}));
  EXPECT_EQ(file.Read()->at, -1);
  EXPECT_EQ(file.Read()->wait, -1);
  EXPECT_EQ(file.Read()->detail.size(), 1024u);
}

TEST_F(FetchRecord, AFileThatIsNotWholeIsNoRecord) {
  const fs::path path = Dir / "record";
  const TFetchRecordFile file(path);
  file.Write({{"MANIFEST", {10, 20}}, TFetchOutcome::Refused, "why"});
  const std::string whole = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  for (const std::string& text :
       {whole.substr(0, whole.find("--")), std::string("OUTCOME=maybe\nSIZE=1\nMODIFIED=2\n--\nM"),
        std::string("OUTCOME=refused\nSIZE=x\nMODIFIED=2\n--\nM"),
        whole + std::string(kMaxManifestBytes + 4096, 'm')}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(file.Read()) << text.substr(0, 60);
  }
}

TEST_F(FetchRecord, AManifestLargerThanItsCapIsRefused) {
  const fs::path manifest = Dir / "manifest.txt";
  std::ofstream(manifest, std::ios::binary) << std::string(kMaxManifestBytes, 'm');
  EXPECT_EQ(ReadManifestText(manifest).size(), kMaxManifestBytes);
  std::ofstream(manifest, std::ios::binary | std::ios::app) << "m";
  EXPECT_THROW(ReadManifestText(manifest), std::runtime_error);
}

}  // namespace
}  // namespace kestrune::test
