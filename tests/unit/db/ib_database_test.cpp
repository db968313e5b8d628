// A connection to a server that takes the connection and never answers (a hung host, a server
// that does not serve) ends with an error within its time-out, instead of holding its job.
#include "db/ib_database.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kestrune {
namespace {

TEST(TIBDatabase, ConnectionToAServerThatNeverAnswersTimesOut) {
  // A loopback port whose connections the kernel takes and nothing answers.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  EXPECT_EQ(TIBDatabase().ConnectTimeoutSec, kConnectTimeoutSec);
  TIBDatabase db;
  db.DatabaseName = "127.0.0.1/" + std::to_string(ntohs(address.sin_port)) + ":/nowhere/pw.fdb";
  db.UserName = "SYSDBA";
  db.Password = "none";
  db.ConnectTimeoutSec = 1;
  EXPECT_ANY_THROW(db.Open());
  EXPECT_FALSE(db.Connected());
  close(listener);
}

}  // namespace
}  // namespace kestrune
