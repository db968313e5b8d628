/*
 * Brings a deleted row back into use, and gives its next update a condition that matches only the
 * stored "D".
 */
#include "tables/revived_row.hpp"

namespace kestrune {

void ReviveRow(TBusinessObject& row, TBOField& opType, const std::string& marker) {
  row.SetDeleteOnNextWriteToDb(false);
  if (opType.AsString() == "D") opType.SetAsString(marker);
}

std::string RevivedOpTypeWhereCondition(TBOField& opType) {
  // The row counts as revived when it was read as "D" and has since been changed away from it.
  const bool storedDelete = opType.isInitialized() && !opType.isOldNull() &&
                            opType.getOldAsString() == "D" && opType.AsString() != "D";
  return storedDelete ? "(opType = 'D')" : "";
}

}  // namespace kestrune
