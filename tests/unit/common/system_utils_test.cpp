/*
 * Checks process and system helpers against what the operating system reports: host name,
 * executable path, main thread, errno texts and file sizes.
 */
#include "common/system_utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(SystemUtils, WorkstationNameIsTheUpperCasedHostName) {
  char host[256] = {};
  // One byte is held back so the zeroed buffer stays NUL-terminated even if the name fills it.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string expected = host;
  // The cast to unsigned char avoids passing a negative value to toupper, which is undefined.
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(GetWorkstationName(), expected);
}

TEST(SystemUtils, ExeFolderAndNameAreThoseOfTheRunningProgram) {
  EXPECT_EQ(GetExeName(), "system_utils_test");
  EXPECT_EQ(GetExeFolder().back(), '/');
  // The folder ends with '/', so adding the name gives the full path that /proc/self/exe links to.
  EXPECT_EQ(fs::path(GetExeFolder() + GetExeName()), fs::read_symlink("/proc/self/exe"));
}

TEST(SystemUtils, MainThreadIsTheOneThatStartedTheProgram) {
  EXPECT_TRUE(IsMainThread());
  bool other = true;
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(SystemUtils, OSErrorTexts) {
  EXPECT_EQ(OSErrorText(ENOENT), "No such file or directory");
  // The failed fopen sets errno, which LastOSErrorText then turns into text.
  EXPECT_EQ(std::fopen("/nonexistent/kestrune", "r"), nullptr);
  EXPECT_EQ(LastOSErrorText(), "No such file or directory");
}

TEST(SystemUtils, FileSize) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrune-size-{}", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "f.bin") << std::string(1234, 'x');
  EXPECT_EQ(GetFileSizeBytes((dir / "f.bin").string()), 1234);
  // A missing path and a directory both give 0 instead of an error.
  EXPECT_EQ(GetFileSizeBytes((dir / "missing").string()), 0);
  EXPECT_EQ(GetFileSizeBytes(dir.string()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune
