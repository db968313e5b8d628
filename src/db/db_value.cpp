/*
 * Renders a TDbValue as display text by switching on its stored kind.
 */
#include "db/db_value.hpp"

#include <fmt/format.h>

namespace kestrune {

std::string TDbValue::ToText() const {
  switch (Kind()) {
    case TDbValueKind::Null:
      return {};
    case TDbValueKind::Int64:
      return std::to_string(AsInt64());
    case TDbValueKind::Double:
      // The {:.15g} format keeps at most 15 significant digits, so 0.1 prints as "0.1", not
      // "0.10000000000000001".
      return fmt::format("{:.15g}", AsDouble());
    case TDbValueKind::String:
      return AsString();
    case TDbValueKind::DateTime:
      return FormatIsoDateTimeMs(AsDateTime());
    case TDbValueKind::Bytes:
      return std::string(AsBytes().begin(), AsBytes().end());
  }
  return {};
}

}  // namespace kestrune
