// Writing a row received from the head office (through a SOAP service or the push link) so that
// it does not count as a local change to upload again, and clearing the change markers of rows a
// peer accepted.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "bo/business_object.hpp"
#include "common/log_interface.hpp"

namespace kestrune {

/// Writes the object with gOpTypeBypass on for this write only (the old value is put back on
/// every path): a row marked "D" is deleted from the database, not marked; any other is inserted
/// or updated with an empty marker. A failure is logged as an error when there is a log (an
/// optimistic-lock conflict with its report appended after CR LF) and raised again with reraise;
/// without it the row stays as it was and the caller goes on. No object: nothing. A text longer
/// than its column is cut to fit.
void WriteBOWithClearOpType(TBusinessObject* bo, ILogInterface* log, bool reraise);

/// Writes a row received from the head office (WriteBOWithClearOpType, raising on failure)
/// unless its stored row carries a change marker: a change made here and not sent yet keeps its
/// values and marker, and the next send carries it; the object is read again, so that memory
/// holds the stored row and not the received one. False when kept. The stored row stays locked
/// until the thread's update transaction of the alias ends: the caller's, else one of its own.
bool WriteFetchedRow(TBusinessObject& row);

/// What became of one row handed to ClearMarkersAfterSend.
enum class TClearOutcome {
  /// Written with an empty marker, or deleted for the marker "D".
  Cleared,
  /// The stored row is no longer the row that was sent (changed meanwhile, or gone): it keeps
  /// its marker and goes again with its new values.
  Changed,
  /// The clearing raised (the error is in the result); the row, its marker and what its
  /// beforeDelete did stay as they were.
  Failed,
  /// No object, an object never stored, or an empty marker on a row not modified in memory (a
  /// row without marker that was modified is written with the same check: Cleared or Changed).
  NothingToClear
};

/// One row a peer accepted, as it was sent (never read again since).
struct TClearRequest {
  TBusinessObject* bo = nullptr;
  /// For a row marked "D": runs just before the row is deleted, in the same savepoint (rows
  /// that hang on it without a relation); raising keeps the row, its marker and those rows.
  std::function<void(TBusinessObject&)> beforeDelete;
};

/// The outcome of one row, with the error of a failed one.
struct TClearResult {
  TBusinessObject* bo = nullptr;
  TClearOutcome outcome = TClearOutcome::NothingToClear;
  std::exception_ptr error;
};

/// Clears the markers of rows a peer accepted: a row marked "D" is deleted, any other written
/// with an empty marker and the fields completed in memory for the send; each only when its
/// stored row is still exactly the row that was sent (TBusinessObject::WriteToDBIfUnchanged).
/// Every row of the alias is cleared in one transaction of the calling thread (started and
/// committed here unless already active); rows cleared by the same update are written many to a
/// statement, each with its own check; a statement that does not write exactly the rows it
/// names is undone, and a row that changed or fails leaves the others' clearing whole. When a
/// write cannot be undone, or the commit fails, the transaction is rolled back and every cleared
/// row becomes a failed one; in a transaction the caller holds, that failure is raised instead
/// (the caller must roll back). Runs with gOpTypeBypass on. The results are in the order of the
/// rows; a row that is not cleared has its marker put back in memory.
std::vector<TClearResult> ClearMarkersAfterSend(const std::string& alias,
                                                const std::vector<TClearRequest>& rows);

}  // namespace kestrune
