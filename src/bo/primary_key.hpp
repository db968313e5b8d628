// Primary keys and object identity: the key record of a row, the BOKey text that identifies a
// business object in the repository and in every collection, the SQL conditions that select a
// row by key, and the sortable index key of an object.
//
// Key value texts are made by one formatter (PKValueText) whether the values come from a query
// row or from a caller's typed values, so both give the same BOKey. A date-time key keeps its
// milliseconds in the text ("03/05/2024 14:07:09.123"), so two rows that differ only in
// milliseconds are two objects; PKWhereClauseParams binds the key values so that such a key
// reads its row back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bo/bo_field.hpp"
#include "common/date_time.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class IBOFieldOwner;

/// A row's key: three parallel arrays, one element per key column in the key's column order.
struct TPrimaryKey {
  /// The key values as text (empty = no value).
  std::vector<std::string> values;
  /// The column names as the table class declares them.
  std::vector<std::string> fieldNames;
  /// The columns' kinds.
  std::vector<TBOFieldType> fieldtypes;

  friend bool operator==(const TPrimaryKey&, const TPrimaryKey&) = default;
};

/// A typed key value: what getInstance callers pass, or a query column's TDbValue.
using TPKValue = std::variant<std::int32_t, std::int64_t, bool, char, double, TDateTime,
                              std::string, const char*, TDbValue>;

/// Number of key columns.
std::size_t PKCount(const TPrimaryKey& key);
/// Sets the length of all three arrays.
void SetPKLength(TPrimaryKey& key, std::size_t count);
/// The values joined by "," (no spaces, no quoting).
std::string PKValuesCSV(const TPrimaryKey& key);
/// The column names joined by ", ".
std::string PKFieldNamesCSV(const TPrimaryKey& key);

/// The text of a key value for a column of this kind. Integer, float and date-time values are
/// read (from their typed form or their text) and written in one canonical form: decimal
/// integers, FloatToStr (1.50 gives 1.5), and the date-time as DateTimeToStr followed by
/// ".zzz" when it has milliseconds. Booleans give "Y"/"N"; other values their text. Raises
/// EConvertError for a text the kind cannot read.
std::string PKValueText(TBOFieldType kind, const TPKValue& value);

/// A copy of the key structure with its values from the typed values, each through PKValueText.
/// Raises std::logic_error "PK Structure mismatch in call to initPkValues" when the number of
/// values differs from PKCount; the structure is not changed.
TPrimaryKey initPkValues(const TPrimaryKey& structure, const std::vector<TPKValue>& values);
/// The one-value form; the structure must have exactly one column.
TPrimaryKey initPkValues(const TPrimaryKey& structure, std::string_view value);

/// The identity of a row: the values joined by "_", then "_", the table name, "_" and the alias,
/// the last two upper-cased. In a key of several columns each value's "\" and "_" are preceded
/// by "\", so that ("A_B", "C") and ("A", "B_C") stay two rows; any other key reads as
/// BOKeyText. Raises EBOInvalidBOKey for an empty value and std::logic_error for an empty table
/// name or alias.
std::string getBOKeyFromPK(const std::string& tableName, const TPrimaryKey& key,
                           const std::string& alias);
/// The identity as logs and the XML form show it: the values joined by "_" as they are, then
/// "_", the table name, "_" and the alias. Two rows may show alike; the same failures.
std::string BOKeyText(const std::string& tableName, const TPrimaryKey& key,
                      const std::string& alias);

/// The condition text that selects the row, values written into the text: COL='text' (quotes
/// doubled), COL=12, COL=1.5, COL='03/05/2024' or COL='03/05/2024 14:07:09' (milliseconds are
/// lost), joined by " and ". Numbers are re-read before they are written, so no key text can
/// change the statement; EConvertError when one is not a number or date.
std::string PKWhereClause(const TPrimaryKey& key);
/// The same condition with bound values: "COL1 = ? and COL2 = ?", one parameter per column
/// appended to params, typed by the column's kind (date-times keep their milliseconds).
std::string PKWhereClauseParams(const TPrimaryKey& key, TParams& params);

/// The text in single quotes with each single quote doubled, for the few values that must be
/// written into SQL text; everything else is bound.
std::string QuotedSQLStr(std::string_view text);

/// The sortable index key of an object for a comma-separated list of its field names, the
/// parts joined by "_": strings as they are; integers as ten digits of the value plus
/// 2000000000 (32-bit, wrapping); date-times and floats as at least fifteen digits of the value
/// times 1000000 (floats plus 2000000000). Raises EBONotFound for an unknown name and
/// EBOException for a blob field.
std::string GetBOIndexKey(IBOFieldOwner& bo, const std::string& indexFieldsCSV);

}  // namespace kestrune
