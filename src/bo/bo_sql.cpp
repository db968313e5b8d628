/*
 * Builds the SQL texts that write one business object's row: updates, whole-row updates, inserts
 * and deletes, with their where clauses. Each text is built by walking FFields in field order
 * under the read side of the object's sync. Every "?" appended to the text gets one parameter
 * appended to params at the same moment, so text and parameters stay aligned only when built in
 * the call order used here. The where clause matches key fields exactly. Under the optimistic
 * check it also matches either the EDS_ column alone or every other initialized, non-blob column
 * by its old value. Updates may also get the OPTYPE condition, and an empty set or column list
 * yields an empty statement.
 */
#include "bo/bo_sql.hpp"

#include <algorithm>
#include <cmath>

#include "bo/business_object.hpp"
#include "common/format_settings.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

namespace {

// Statement texts must not depend on the machine's number format.
std::string FourDecimals(double value) {
  // Where the format settings use a comma as decimal separator, 12.5 comes out as "12,5000"; the
  // replace turns it into "12.5000".
  std::string text = FormatFloat("0.0000", value);
  std::replace(text.begin(), text.end(), ',', '.');
  return text;
}

void AppendTerm(std::string& clause, const std::string& term) {
  // The first term goes in without a joiner, so a clause to which nothing is added stays empty and
  // callers can test it for emptiness.
  if (!clause.empty()) clause += " and ";
  clause += term;
}

/// The term that the column still holds the field's old value: a float within the users'
/// tolerance when `floatTolerance`, a date-time without its milliseconds when `strip`, anything
/// else as the server holds it (a date-time to its ten-thousandth of a second).
void AppendOldValueTerm(std::string& clause, TParams& params, TBOField& field, bool floatTolerance,
                        bool strip) {
  const std::string column = field.FieldName();
  // A null old value cannot be matched with "=", so it takes "is null" and binds no parameter.
  if (field.isOldNull()) {
    AppendTerm(clause, column + " is null");
  } else if (field.DataType() == bftFloat && floatTolerance) {
    // The float range is written into the text itself and binds no parameter.
    AppendTerm(clause, FloatWhereTerm(column, static_cast<TBOFloatField&>(field).oldValue()));
  } else {
    const bool stripped = strip && field.DataType() == bftDateTime;
    AppendTerm(clause, stripped ? "F_STRIPMSECONDS(" + column + ") = ?" : column + " = ?");
    // The true flag is used only for these old-value terms; SetList and InsertSQL pass false. The
    // parameter is appended right after its "?" so the order matches the clause.
    field.FillParam(params.emplace_back(), true);
  }
}

/// "COL = ?" (or "COL = NULL") for each field `take` picks, in field order, values to params.
template <typename TTake>
std::string SetList(const std::vector<std::unique_ptr<TBOField>>& fields, TParams& params,
                    TTake take) {
  std::string setList;
  for (const auto& owned : fields) {
    TBOField& field = *owned;
    if (!take(field)) continue;
    if (!setList.empty()) setList += ", ";
    // A null writes a literal NULL and binds nothing, so params only grows for the "?" marks.
    if (field.isNull()) {
      setList += field.FieldName() + " = NULL";
    } else {
      setList += field.FieldName() + " = ?";
      field.FillParam(params.emplace_back(), false);
    }
  }
  return setList;
}

/// True when a whole row writes `field` into `target`: a column the table has, holding a value or a
/// NULL the column allows. A NULL its NOT NULL would refuse is left to the row found, or to the
/// column's default.
bool TakesField(const TWholeRowTarget& target, TBOField& field) {
  // Names are upper-cased before lookup, so the target's column sets must hold upper-case names to
  // match.
  const std::string column = UpperCase(field.FieldName());
  // For example, a null field NOTE is dropped when NOTE is in target.notNull, even if the table
  // has that column.
  return target.columns.contains(column) && !(field.isNull() && target.notNull.contains(column));
}

}  // namespace

std::string FloatWhereTerm(const std::string& column, double oldValue) {
  // A value whose four-decimal text would need an exponent, is not finite, or is too large cannot
  // be written as a plain literal.
  if (!std::isfinite(oldValue) || FourDecimals(oldValue).find('E') != std::string::npos ||
      std::fabs(oldValue) > 99999999999.0) {
    // "(1=1)" matches every row, so the column adds no restriction while the clause stays
    // well-formed when joined with " and ".
    return "(1=1)";
  }
  // The range is the old value plus or minus 0.011. For example, old 2.5 gives "(COL between
  // 2.4890 and 2.5110)".
  return "(" + column + " between " + FourDecimals(oldValue - 0.011) + " and " +
         FourDecimals(oldValue + 0.011) + ")";
}

std::string OpTypeWhereCondition(const std::string& marker, bool opTypeBypass) {
  // Writing "I" is allowed over an empty marker or any marker other than "U" and "D".
  if (marker == "I") return "((opType is null) or (opType <> 'U' and opType <> 'D'))";
  if (marker == "U") return "((opType is null) or (opType <> 'D' and opType <> 'I'))";
  // Without the bypass, an empty marker only updates a row whose OPTYPE is still null.
  if (marker.empty() && !opTypeBypass) return "(opType is null)";
  return "";
}

// ---- TBusinessObject: statement texts ---------------------------------------------------------

bool TBusinessObject::isFieldInUpdateSet(TBOField& aBOField) { return aBOField.isModified(); }

bool TBusinessObject::isFieldInWhereClause(TBOField& aBOField, bool useEDS, bool doOptLockCheck) {
  // OPTYPE is left out here because GenerateUpdateSQL adds its own condition for that column.
  if (!aBOField.isInitialized() || aBOField.isBlob() || aBOField.DataType() == bftBlob ||
      &aBOField == getOpTypeField()) {
    return false;
  }
  if (isKeyField(aBOField.FieldName())) return true;
  if (!doOptLockCheck) return false;
  // When EDS_ is in use, it alone stands for all non-key columns; otherwise every remaining
  // initialized column is compared.
  return !useEDS || aBOField.FieldName() == "EDS_";
}

std::string TBusinessObject::getOpTypeWhereCondition() {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  return OpTypeWhereCondition(CurrentOpType(), gOpTypeBypass);
}

std::string TBusinessObject::GenerateWhereClause(TParams& params, bool doOptLockCheck) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  TBOField* eds = FindField("EDS_");
  // EDS_ is used only when it exists, is initialized and had a non-null old value. Otherwise the
  // check falls back to comparing every column.
  const bool useEDS = doOptLockCheck && eds != nullptr && eds->isInitialized() && !eds->isOldNull();
  std::string clause;
  for (auto& owned : FFields) {
    TBOField& field = *owned;
    // A key is compared exactly: within a tolerance it could name a neighbouring row.
    if (isFieldInWhereClause(field, useEDS, doOptLockCheck))
      AppendOldValueTerm(clause, params, field, !isKeyField(field.FieldName()),
                         gStripMSecondsInWhere);
  }
  return clause;
}

std::string TBusinessObject::GenerateUnchangedRowWhereClause(TParams& params) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  std::string clause;
  for (auto& owned : FFields) {
    TBOField& field = *owned;
    // With a record version, only key fields are compared. Without one, every initialized field is
    // compared exactly, blobs and OPTYPE included, with no float tolerance and no millisecond
    // stripping.
    if (!field.isInitialized() || (FRecordVersion && !isKeyField(field.FieldName()))) continue;
    AppendOldValueTerm(clause, params, field, false, false);
  }
  if (FRecordVersion) {
    AppendTerm(clause, std::string(kRecordVersionColumn) + " = ?");
    // The version parameter goes last, matching its term's place at the end of the clause.
    params.push_back({"", TDbValue(*FRecordVersion)});
  }
  return clause;
}

std::string TBusinessObject::GenerateUpdateSetList(TParams& params) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  return SetList(FFields, params, [this](TBOField& field) { return isFieldInUpdateSet(field); });
}

std::string TBusinessObject::GenerateWholeRowUpdateSQL(TParams& params,
                                                       const TWholeRowTarget& target) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  const std::string setList = SetList(FFields, params, [&](TBOField& field) {
    // Keys are kept out of the set list because they identify the row in the where clause.
    return field.isInitialized() && !isKeyField(field.FieldName()) && TakesField(target, field);
  });
  // Returning early here also keeps the where parameters from being appended.
  if (setList.empty()) return "";
  // Called with false, this where clause holds key terms only, and its parameters follow the
  // set-list parameters, as in the text.
  return "update " + tableName() + " set " + setList + " where " +
         GenerateWhereClause(params, false);
}

std::string TBusinessObject::GenerateUpdateSQL(TParams& params, bool doOptLockCheck) {
  // The set list must be built first so its parameters precede those of the where clause.
  const std::string setList = GenerateUpdateSetList(params);
  if (setList.empty()) return "";
  std::string where = GenerateWhereClause(params, doOptLockCheck);
  if (FOpTypeIndex >= 0) {
    const std::string condition = getOpTypeWhereCondition();
    // When there are no field terms, the parenthesised condition becomes the whole where clause.
    if (!condition.empty()) where += (where.empty() ? "(" : " and (") + condition + ")";
  }
  std::string sql = "update " + tableName() + " set " + setList;
  if (!where.empty()) sql += " where " + where;
  return sql;
}

std::string TBusinessObject::GenerateInsertSQL(TParams& params) {
  return InsertSQL(params, nullptr);
}

std::string TBusinessObject::GenerateWholeRowInsertSQL(TParams& params,
                                                       const TWholeRowTarget& target) {
  return InsertSQL(params, &target);
}

std::string TBusinessObject::InsertSQL(TParams& params, const TWholeRowTarget* target) {
  TSyncReadGuard guard(BofSync(), UseBofSync());
  std::string columns, marks;
  for (auto& owned : FFields) {
    TBOField& field = *owned;
    if (!field.isInitialized()) continue;
    // A plain insert omits null fields, leaving them to the column defaults. A whole-row insert
    // uses TakesField, which admits a null only where the column allows it.
    if (target ? !TakesField(*target, field) : field.isNull()) continue;
    if (!columns.empty()) {
      columns += ", ";
      marks += ",";
    }
    columns += field.FieldName();
    marks += "?";
    field.FillParam(params.emplace_back(), false);
  }
  if (columns.empty()) return "";
  return "insert into " + tableName() + " (" + columns + ") values (" + marks + ")";
}

std::string TBusinessObject::GenerateDeleteSQL(TParams& params) {
  // Deletes always use the optimistic check. An empty clause gives an empty text, so no delete is
  // issued without terms.
  const std::string where = GenerateWhereClause(params, true);
  return where.empty() ? "" : "delete from " + tableName() + " where " + where;
}

}  // namespace kestrune
