// A failure reported by the Firebird client: the full text of the status vector as the message,
// and the Firebird error codes it carried.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

class EIBError : public std::runtime_error {
 public:
  EIBError(const std::string& msg, std::vector<long> codes)
      : std::runtime_error(msg), FErrorCodes(std::move(codes)) {}

  /// The first Firebird error code (for example 335544345 for a lock conflict); 0 when none.
  long IBErrorCode() const { return FErrorCodes.empty() ? 0 : FErrorCodes.front(); }
  /// Every error code of the status vector, in order.
  const std::vector<long>& ErrorCodes() const { return FErrorCodes; }
  /// Whether the status vector carried the code.
  bool HasErrorCode(long code) const;

 private:
  std::vector<long> FErrorCodes;
};

/// True for the client's failures to reach the server or to log in to it.
bool IsConnectionFailure(const EIBError& e);

/// True for a failure that says nothing of the work's own content and may be gone at the next
/// attempt: a lock or update conflict with another transaction, a lost or refused connection, a
/// write the server could not make to its files (a full disk), a row changed by another writer
/// since it was read (EBOOptLock); also when such a failure was passed on as a plain error with
/// the server's text.
bool IsPassingDbFailure(const std::exception& e);

/// True for a failure that the work's own values caused, decided positively: a key without a
/// value, a value that cannot be converted (the framework's EConvertError), or the server's codes
/// of a value that cannot be converted or transliterated, or a date out of range. Any other
/// failure (a constraint, a column the agent does not fill or narrower than the table's
/// description, which truncates a text or puts a number out of range, a damaged or read-only
/// database, the disk, memory, an error not known) is not one, whatever its text says.
bool IsContentDbFailure(const std::exception& e);

}  // namespace kestrune
