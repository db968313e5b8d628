#pragma once
// A Firebird server of a test's own (tests/peers/firebird start <root> <port>), which the test may
// stop and start again; its SYSDBA answers to the suite's ISC_PASSWORD. Stopped at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace kestrune::test {

class TPrivateFirebird {
 public:
  TPrivateFirebird(std::filesystem::path root, int port) : FRoot(std::move(root)), FPort(port) {}
  ~TPrivateFirebird() { Stop(); }
  void Start() { run("start " + FRoot.string() + " " + std::to_string(FPort)); }
  void Stop() { run("stop " + FRoot.string()); }
  int Port() const { return FPort; }
  /// A folder the server may create databases in.
  std::filesystem::path Scratch() const { return FRoot / "scratch"; }

 private:
  void run(const std::string& args) {
    const std::string command = std::string(KESTRUNE_FIREBIRD_PEER) + " " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::filesystem::path FRoot;
  int FPort;
};

}  // namespace kestrune::test
