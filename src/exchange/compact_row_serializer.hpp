// The compact row format: one table row as a JSON array (RFC 8259) of its column values, in the
// order of a field list. The head-office API's table pull delivers its rows in it.
//
// Values by kind:
//   text, blob  a string (a binary blob's bytes each as the character of its code, read back as
//               bytes); escaped one character at a time: codes 0-7, 11, 14-31 and every code
//               from 128 as "\uXXXX" (upper-case hexadecimal; beyond U+FFFF a surrogate pair),
//               8 "\b", 9 "\t", 10 "\n", 12 "\f", 13 "\r", the double quote, "/" and the
//               backslash behind a backslash; so a written row holds the characters 32-127 only
//   integer     a number in decimal; a scaled value with a fraction (12.5) as a float
//   float       a number, shortest form of up to 15 significant digits, "." as decimal mark
//   date-time   the string "YYYY-MM-DD HH:NN:SS"
//   null        null; so is a non-blob value whose text is empty
// Elements are joined by "," inside "[" and "]", without blanks. A column of no kind (an array
// or a type unknown here) writes nothing, so the elements after it move up one place.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

class TIBSQL;

/// The kind of a compact row's value.
enum class TCompactKind { ckText, ckInteger, ckFloat, ckDateTime, ckBlob, ckNone };

class TCompactIBSQLRowSerializer {
 public:
  /// The kind of a column by its Firebird type code (without the nullable bit) and scale.
  static TCompactKind KindOfSqlType(unsigned sqlType, int scale);
  /// The current row of an open cursor in the compact form.
  static std::string SerializeRow(const TIBSQL& cursor);
  /// Sets parameter i of a prepared statement from the element at PositionList[i], read by the
  /// kind ParamTypeList[PositionList[i]]: null makes it null, ckNone leaves it as it was.
  /// Raises std::invalid_argument for a text that is no JSON array of values (an element that
  /// is itself an array or object included), one of more values than ParamTypeList has kinds
  /// (refused before it is parsed), a missing element or an element that does not read as its
  /// kind.
  static void DeserializeRow(const std::string& CompactSerializedRow, TIBSQL& statement,
                             const std::vector<TCompactKind>& ParamTypeList,
                             const std::vector<int>& PositionList);
};

}  // namespace kestrune
