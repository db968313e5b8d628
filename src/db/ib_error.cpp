#include "db/ib_error.hpp"

#include <algorithm>
#include <typeinfo>

#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bo_exception.hpp"
#include "db/ibx_utils.hpp"

namespace kestrune {

namespace {

// Firebird's codes (ibase.h).
constexpr long kDeadlock = 335544336, kLockConflict = 335544345, kUpdateConflict = 335544451,
               kLockTimeout = 335544510, kConcurrentTransaction = 335544878;
// A write the server could not make to its files: a full disk, most of the time.
constexpr long kIoError = 335544344;
// The server ended the attachment ("connection shutdown").
constexpr long kAttachmentShutdown = 335544856;
constexpr long kNetworkError = 335544721, kNetConnectError = 335544722, kNetReadError = 335544726,
               kNetWriteError = 335544727, kLostConnection = 335544741, kLogin = 335544472;

// A value that cannot be converted or transliterated, or a date out of any column's range. Not
// the general arith_except that comes with them, nor a string truncated or a number out of range:
// the agent cuts its texts to the table description's lengths and reads its numbers within its
// columns' types, so those come from a column narrower than that description, the station's.
constexpr long kContentCodes[] = {
    335544334 /* convert_error */, 335544565 /* transliteration_failed */,
    335544810 /* date_range_exceeded */, 335544849 /* malformed_string */,
    335544913 /* datetime_range_exceeded */};

// The server's texts of the same failures, for errors that carry the text alone.
constexpr const char* kPassingTexts[] = {"update conflicts with concurrent update",
                                         "unable to complete network request",
                                         "error reading data from the connection",
                                         "error writing data to the connection",
                                         "connection lost to database",
                                         "connection shutdown",
                                         "i/o error during"};

}  // namespace

bool EIBError::HasErrorCode(long code) const {
  return std::find(FErrorCodes.begin(), FErrorCodes.end(), code) != FErrorCodes.end();
}

bool IsConnectionFailure(const EIBError& e) {
  return std::any_of(e.ErrorCodes().begin(), e.ErrorCodes().end(), [](long code) {
    return code == kNetworkError || code == kNetConnectError || code == kNetReadError ||
           code == kNetWriteError || code == kLostConnection || code == kLogin;
  });
}

bool IsPassingDbFailure(const std::exception& e) {
  if (dynamic_cast<const EBOOptLock*>(&e) != nullptr) return true;
  const auto* ib = dynamic_cast<const EIBError*>(&e);
  if (ib != nullptr && !ib->ErrorCodes().empty()) {
    // The codes say what failed; the text may quote a value of the row.
    if (IsConnectionFailure(*ib)) return true;
    for (long code : {kDeadlock, kLockConflict, kUpdateConflict, kLockTimeout,
                      kConcurrentTransaction, kIoError, kAttachmentShutdown})
      if (ib->HasErrorCode(code)) return true;
    return false;
  }
  // Only the plain error a database call passes its failure on as is read by its text: a
  // failure of the work's own (a date that cannot be read, a refused value) may quote a
  // received text that reads like the server's.
  if (ib == nullptr && typeid(e) != typeid(std::runtime_error)) return false;
  const std::string text = LowerCase(e.what());
  if (IsLockConflictError(e.what(), lekDeadlock | lekLockConflict)) return true;
  return std::any_of(std::begin(kPassingTexts), std::end(kPassingTexts),
                     [&](const char* passing) { return text.find(passing) != std::string::npos; });
}

bool IsContentDbFailure(const std::exception& e) {
  if (dynamic_cast<const EConvertError*>(&e) != nullptr ||
      dynamic_cast<const EBOInvalidBOKey*>(&e) != nullptr)
    return true;
  const auto* ib = dynamic_cast<const EIBError*>(&e);
  return ib != nullptr && std::any_of(std::begin(kContentCodes), std::end(kContentCodes),
                                      [&](long code) { return ib->HasErrorCode(code); });
}

}  // namespace kestrune
