// The kind of a column's field object, as the table classes declare it.
#pragma once

namespace kestrune {

/// Field kind; the numbers are part of the framework's packed field state.
enum TBOFieldType : int {
  bftUnknown = 0,
  bftString = 1,
  bftInteger = 2,
  bftFloat = 3,
  bftDateTime = 4,
  bftBlob = 5,
};

}  // namespace kestrune
