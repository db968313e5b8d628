// Bulk copies between two databases: every row of a source query goes into a prepared insert of
// the target table whose columns are a table class's sorted column list, bound by position. A row
// whose key the target holds already is updated by key or skipped; a failed row is logged with
// its parameters and the copy goes on, the row it was to replace put back on request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/job_thread.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class TBOClassInfo;
class TIBSQL;

/// The failed rows of a table logged one by one in a run (a bulk copy's, a pull's); the others
/// are counted in one line.
inline constexpr int kLoggedRowFailures = 10;

/// What a copy does with a row whose key the target table holds already.
enum class TDuplicateRow { Update, Skip };

/// The target and the texts of one bulk copy.
struct TBulkCopyPlan {
  /// The target database; the statements run in the calling thread's update transaction.
  std::string TargetAlias;
  std::string TargetTable;
  /// Gives the column list (sorted by name, used whole) and the key an update selects by.
  const TBOClassInfo* Class = nullptr;
  TDuplicateRow OnDuplicate = TDuplicateRow::Skip;
  /// With OnDuplicate Update: whether the node's status counts the updated rows (" upd").
  bool ShowUpdated = true;
  /// Opens the error line of a failed row ("Could not send ... into remote PW: "); required.
  std::function<std::string(const TIBSQL& row)> FailureText;
  /// A line logged before a duplicate row is updated or skipped; null: none.
  std::function<std::string(const TIBSQL& row)> DuplicateText;
  /// Set: a copy logs the first kLoggedRowFailures duplicate lines and counts the others in one
  /// line at its end, for a target that may hold most of the rows already. Unset: every one.
  bool LimitDuplicateLines = false;
  /// Runs after each row the target took, with the row's number from 0, as part of the row: a
  /// failure there is the row's failure.
  std::function<void(const TIBSQL& row, int rowNumber)> AfterRow;
  /// Runs after a row failed and its line was logged, unless the failure ends the copy.
  std::function<void(const TIBSQL& row)> AfterFailure;
  /// A failure whose message mentions "deadlock" ends the copy: the caller's rollback then
  /// undoes the batch on both sides.
  bool StopOnDeadlock = false;
  /// Set: a copy asked to stop before the source's end raises this text, so that the caller's
  /// rollback undoes it together with the rows it was to replace. Empty: a stopped copy keeps
  /// the rows it made.
  std::string StoppedText;
  /// Set: a failed row gets back the row of its key that the caller's transaction deleted
  /// before the copy (PutBackDeletedRows), so that a clean-up loses nothing to a row that cannot
  /// take its place. A row that cannot come back is logged, under the copy's limit of lines; any
  /// other failure to put it back ends the copy.
  bool PutBackOnFailure = false;
};

/// A table's primary key as the database declares it.
struct TTablePrimaryKey {
  /// The constraint's name; empty when the table has no primary key.
  std::string Constraint;
  /// Its columns in key order, upper-case.
  std::vector<std::string> Columns;
};

/// The primary key of `table`, read in the calling thread's update transaction of `alias`.
TTablePrimaryKey ReadPrimaryKey(const std::string& alias, const std::string& table);

/// The counts of one bulk copy.
struct TBulkCopyCounts {
  /// Rows read from the source, whatever became of them.
  int Rows = 0;
  int Inserted = 0;
  int Updated = 0;
  int Errors = 0;
};

/// The class's sorted column list, each name after `prefix`, joined by ",".
std::string BulkCopyColumnList(const TBOClassInfo& cls, const std::string& prefix = "");

/// Copies the rows of `source`, an open query whose columns are the class's column list in its
/// order, from its current row until its end or a stop request (see StoppedText). A row's key is
/// held by the target when its insert is refused by the target's primary key constraint, or, in
/// a target that declares no primary key, by a unique key while a row of the class's key is
/// there (any other refusal by a unique key is the row's failure); an update by key that finds
/// no row is the row's failure too, so the row is neither counted nor followed by AfterRow.
/// After each row
/// the status of `node` shows the counts ("n ins, n upd, n err." when duplicates are updated and
/// shown, else "n ins, n err."); a failed row's line goes under `node` as an error: the plan's
/// failure text, the message ("Error at insert: " or "Error at update: " first) and the row's
/// parameters as name(sqltype:code)=value, each value clipped to 100 bytes. A copy logs its
/// first kLoggedRowFailures such lines and those of rows that cannot be put back
/// (PutBackOnFailure) together; the others are counted in one line at its end. Duplicate lines
/// (DuplicateText) have a limit of their own (LimitDuplicateLines).
TBulkCopyCounts BulkCopy(TJobThread& thread, TLogNode node, TIBSQL& source,
                         const TBulkCopyPlan& plan);

/// Puts back, in the calling thread's update transaction of `alias`, the rows that `select` (a
/// query of whole rows of `table`, its "?" bound to `params` in order) finds in the committed
/// state, every column as it was there; a row whose key the transaction still holds is left
/// alone (the table's primary key, or `classKey` when the table declares none). A row the
/// transaction deleted so comes back as it was before. A row refused while its key is not there
/// (another unique key holds one of its values) cannot come back: it goes under `node` as an
/// error line, "A <table> row deleted before its copy could not be put back: ", the database's
/// message and the row's columns as NAME=value (clipped to 4 KB), and the others go on.
void PutBackDeletedRows(TJobThread& thread, TLogNode node, const std::string& alias,
                        const std::string& table, const std::vector<std::string>& classKey,
                        const std::string& select, const std::vector<TDbValue>& params);

}  // namespace kestrune
