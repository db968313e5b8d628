// The Firebird peer that scripts/test starts: create a database through the client library,
// write a row, read it back, and drop the database.
#include <firebird/Interface.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_env.hpp"

using namespace Firebird;

namespace {
using kestrune::test::Env;
}  // namespace

TEST(FirebirdPeer, CreateWriteReadDrop) {
  const std::string user = Env("ISC_USER"), password = Env("ISC_PASSWORD");
  const std::string scratch = Env("KESTRUNE_FB_SCRATCH");
  ASSERT_FALSE(password.empty() || scratch.empty())
      << "start the peer first: tests/peers/firebird start, then source its env file";
  const std::string path = Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" + scratch +
                           "/peer_" + std::to_string(getpid()) + ".fdb";

  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper status(master->getStatus());
  IProvider* provider = master->getDispatcher();
  IXpbBuilder* dpb = nullptr;
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
  try {
    dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status, isc_dpb_user_name, user.c_str());
    dpb->insertString(&status, isc_dpb_password, password.c_str());
    dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
    att = provider->createDatabase(&status, path.c_str(), dpb->getBufferLength(&status),
                                   dpb->getBuffer(&status));
    tra = att->startTransaction(&status, 0, nullptr);
    att->execute(&status, tra, 0, "create table peer_check (id integer, name varchar(20))", 3,
                 nullptr, nullptr, nullptr, nullptr);
    tra->commitRetaining(&status);
    att->execute(&status, tra, 0, "insert into peer_check values (42, 'kestrune')", 3, nullptr,
                 nullptr, nullptr, nullptr);
    tra->commitRetaining(&status);

    struct Row {
      ISC_LONG id;
      short idNull;
      struct {
        unsigned short len;
        char str[20];
      } name;
      short nameNull;
    };
    IMetadataBuilder* mb = master->getMetadataBuilder(&status, 2);
    mb->setType(&status, 0, SQL_LONG + 1);
    mb->setLength(&status, 0, sizeof(ISC_LONG));
    mb->setType(&status, 1, SQL_VARYING + 1);
    mb->setLength(&status, 1, 20);
    mb->setCharSet(&status, 1, 0);
    IMessageMetadata* meta = mb->getMetadata(&status);
    mb->release();
    // Offsets of the client's message layout for the two fields.
    const unsigned idOff = meta->getOffset(&status, 0), idNullOff = meta->getNullOffset(&status, 0);
    const unsigned nameOff = meta->getOffset(&status, 1);
    std::string buffer(meta->getMessageLength(&status), '\0');
    IResultSet* rs = att->openCursor(&status, tra, 0, "select id, name from peer_check", 3, nullptr,
                                     nullptr, meta, nullptr, 0);
    ASSERT_EQ(rs->fetchNext(&status, buffer.data()), int{IStatus::RESULT_OK});
    const char* b = buffer.data();
    EXPECT_EQ(*reinterpret_cast<const short*>(b + idNullOff), 0);
    EXPECT_EQ(*reinterpret_cast<const ISC_LONG*>(b + idOff), 42);
    unsigned short len = *reinterpret_cast<const unsigned short*>(b + nameOff);
    EXPECT_EQ(std::string(b + nameOff + sizeof(unsigned short), len), "kestrune");
    EXPECT_EQ(rs->fetchNext(&status, buffer.data()), int{IStatus::RESULT_NO_DATA});
    rs->close(&status);
    meta->release();
    tra->commit(&status);
    tra = nullptr;
    att->dropDatabase(&status);
    att = nullptr;
  } catch (const FbException& e) {
    char text[1024];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    ADD_FAILURE() << text;
    if (tra) tra->release();
    if (att) {
      try {
        att->dropDatabase(&status);
      } catch (const FbException&) {
        att->release();
      }
    }
  }
  if (dpb) dpb->dispose();
  status.dispose();
  provider->release();
}
