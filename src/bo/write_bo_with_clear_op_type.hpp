// Writing a row received from the head office (through a SOAP service or the push link) so that
// it does not count as a local change to upload again.
#pragma once

#include "bo/business_object.hpp"
#include "common/log_interface.hpp"

namespace kestrune {

/// Writes the object with gOpTypeBypass on for this write only (the old value is put back on
/// every path): a row marked "D" is deleted from the database, not marked; any other is inserted
/// or updated with an empty marker. A failure is logged as an error when there is a log (an
/// optimistic-lock conflict with its report appended after CR LF) and raised again with reraise;
/// without it the row stays as it was and the caller goes on. No object: nothing.
void WriteBOWithClearOpType(TBusinessObject* bo, ILogInterface* log, bool reraise);

}  // namespace kestrune
