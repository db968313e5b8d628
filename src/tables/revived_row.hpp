// A row brought back into use after its deletion was recorded: the change marker rule never
// overwrites "D", so reviving writes the new marker itself, and the next update may overwrite
// the stored "D" it was read with.
#pragma once

#include <string>

#include "bo/business_object.hpp"

namespace kestrune {

/// Clears the row's deletion mark; a "D" marker becomes `marker`, so the next upload sends the
/// row again instead of deleting it here and at the head office.
void ReviveRow(TBusinessObject& row, TBOField& opType, const std::string& marker);

/// The update condition of a row revived from a stored "D": that "D" and nothing else may be
/// overwritten. Empty when the row was not revived (the framework's own condition applies).
std::string RevivedOpTypeWhereCondition(TBOField& opType);

}  // namespace kestrune
