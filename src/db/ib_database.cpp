#include "db/ib_database.hpp"

#include <algorithm>
#include <stdexcept>

#include "db/fb_api.hpp"

namespace kestrune {

using namespace Firebird;

TIBDatabase::~TIBDatabase() {
  try {
    Close();
  } catch (...) {
    // The attachment is released below in any case; a failed detach has nothing left to keep.
  }
  FTransactions.clear();
  if (FAttachment) FAttachment->release();
}

void TIBDatabase::Attach(bool create) {
  if (Connected()) return;
  fb::TStatus status;
  IXpbBuilder* dpb = fb::Call(status, [&](ThrowStatusWrapper* st) {
    return fb::Util()->getXpbBuilder(st, IXpbBuilder::DPB, nullptr, 0);
  });
  try {
    fb::Call(status, [&](ThrowStatusWrapper* st) {
      if (!UserName.empty()) dpb->insertString(st, isc_dpb_user_name, UserName.c_str());
      if (!Password.empty()) dpb->insertString(st, isc_dpb_password, Password.c_str());
      dpb->insertInt(st, isc_dpb_sql_dialect, SQLDialect);
      dpb->insertInt(st, isc_dpb_connect_timeout, ConnectTimeoutSec);
      if (!CharSet.empty()) dpb->insertString(st, isc_dpb_lc_ctype, CharSet.c_str());
      const unsigned len = dpb->getBufferLength(st);
      const unsigned char* buf = dpb->getBuffer(st);
      FAttachment = create ? fb::Provider()->createDatabase(st, DatabaseName.c_str(), len, buf)
                           : fb::Provider()->attachDatabase(st, DatabaseName.c_str(), len, buf);
    });
  } catch (...) {
    dpb->dispose();
    throw;
  }
  dpb->dispose();
}

void TIBDatabase::Open() { Attach(false); }

void TIBDatabase::CreateDatabase() { Attach(true); }

void TIBDatabase::Close() {
  if (!Connected()) return;
  for (auto& t : FTransactions) t->EndByDefaultAction();
  fb::Call([&](ThrowStatusWrapper* st) { FAttachment->detach(st); });
  FAttachment = nullptr;
}

void TIBDatabase::DropDatabase() {
  if (!Connected()) throw std::logic_error("Database not connected: " + DatabaseName);
  for (auto& t : FTransactions) t->EndByDefaultAction();
  fb::Call([&](ThrowStatusWrapper* st) { FAttachment->dropDatabase(st); });
  FAttachment = nullptr;
}

TIBTransaction& TIBDatabase::AddTransaction() {
  return *FTransactions.emplace_back(std::make_unique<TIBTransaction>(*this));
}

void TIBDatabase::FreeTransaction(TIBTransaction& transaction) {
  if (DefaultTransaction == &transaction) DefaultTransaction = nullptr;
  std::erase_if(FTransactions, [&](const auto& t) { return t.get() == &transaction; });
}

TIBTransaction* TIBDatabase::FindTransaction(const std::string& name) const {
  for (const auto& t : FTransactions)
    if (t->Name == name) return t.get();
  return nullptr;
}

}  // namespace kestrune
