// The texts of the statements that write a business object's row: the optimistic-lock terms and
// the change-marker conditions. Values never enter the text: key and old values are bound
// parameters, and the only numbers written into it are the float bounds formatted here.
#pragma once

#include <string>

namespace kestrune {

/// The optimistic term of a float column: "(COL between <old - 0.011> and <old + 0.011>)" with
/// four decimals and "." whatever the locale, or "(1=1)" when the old value is too large to be
/// written that way (above 99999999999 in absolute value, or not finite).
std::string FloatWhereTerm(const std::string& column, double oldValue);

/// The OPTYPE condition of an update that writes this marker: "I" and "U" guard against a
/// conflicting marker in the row, an empty marker requires a clean row unless opTypeBypass is
/// on; "D" (and empty under the bypass) adds none (empty text).
std::string OpTypeWhereCondition(const std::string& marker, bool opTypeBypass);

}  // namespace kestrune
