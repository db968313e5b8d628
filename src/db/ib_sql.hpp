// A statement with positional "?" parameters on one connection, and its result columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/date_time.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class TIBDatabase;
class TIBTransaction;
class TIBSQL;

/// One column of the current row of a TIBSQL. Types map as the framework needs them: CHAR comes
/// back without its trailing blanks, NUMERIC and DECIMAL as doubles (their text exact), DATE,
/// TIME and TIMESTAMP as TDateTime to the millisecond, blobs as text or bytes. A null column
/// reads as 0, 0.0, the zero date or empty text. Conversions that cannot be made raise
/// std::invalid_argument.
class TIBXSQLVAR {
 public:
  TIBXSQLVAR(const TIBSQL& sql, int index) : FSQL(&sql), FIndex(index) {}

  /// The column's name as the statement gives it (its alias).
  const std::string& Name() const;
  bool IsNull() const;
  std::string AsString() const;
  /// Raises std::out_of_range when the value does not fit 32 bits.
  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  TDateTime AsDateTime() const;
  TBytes AsBytes() const;
  /// The value in the kind its column type maps to (text blobs as text, other blobs as bytes).
  TDbValue AsValue() const;
  /// Whether the column is a blob.
  bool IsBlob() const;
  /// The column's Firebird type code as the server describes it, without the nullable bit
  /// (448 VARYING, 496 LONG, 580 INT64, 510 TIMESTAMP, 520 BLOB, ...).
  unsigned SqlType() const;
  /// The column's scale: 0, or minus the number of decimals of a NUMERIC or DECIMAL.
  int SqlScale() const;

 private:
  const TIBSQL* FSQL;
  int FIndex;
};

class TIBSQL {
 public:
  /// transaction null: the connection's DefaultTransaction when the statement runs.
  explicit TIBSQL(TIBDatabase& database, TIBTransaction* transaction = nullptr);
  ~TIBSQL();
  TIBSQL(const TIBSQL&) = delete;
  TIBSQL& operator=(const TIBSQL&) = delete;

  TIBDatabase& Database() const;
  /// The transaction the statement runs in; null: the connection's DefaultTransaction.
  TIBTransaction* Transaction() const;
  void SetTransaction(TIBTransaction* transaction);
  /// The transaction the statement runs in now; raises when there is none.
  TIBTransaction& RunTransaction() const;

  const std::string& SQL() const;
  /// Replaces the text; closes and unprepares the statement and clears its parameter values.
  void SetSQL(std::string sql);

  /// Prepares the text in the statement's transaction (started when it has AutoStart).
  void Prepare();
  bool Prepared() const;
  /// The number of "?" markers; prepares.
  int ParamCount();
  /// The value bound to marker i (from 0); null until set. Prepares; raises std::out_of_range
  /// for a position the text does not have.
  TDbValue& Param(int i);

  /// Runs the statement. A query opens its cursor on the first row (Eof when there is none);
  /// a statement that returns one row (EXECUTE PROCEDURE, RETURNING) makes it the current row.
  void ExecQuery();
  /// True when there is no current row.
  bool Eof() const;
  /// Fetches the next row of an open cursor.
  void Next();
  /// Closes an open cursor; the statement stays prepared.
  void Close();
  /// Rows inserted, updated or deleted by the last run.
  std::int64_t RowsAffected() const;

  int FieldCount() const;
  TIBXSQLVAR Field(int i) const;
  /// Names compared without regard to case; raises std::out_of_range when none matches.
  TIBXSQLVAR FieldByName(const std::string& name) const;
  /// -1 when no column has the name.
  int FieldIndex(const std::string& name) const;

 private:
  friend class TIBXSQLVAR;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kestrune
