#include "tables/sales/orders.hpp"

namespace kestrune {

bool TBoPWORDER::isClosed() {
  const std::string invoiceId = INVOICEID_Field().AsString();
  return !invoiceId.empty() && invoiceId != "NA" && invoiceId != "N/A";
}

}  // namespace kestrune
