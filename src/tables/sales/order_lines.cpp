#include "tables/sales/order_lines.hpp"

namespace kestrune {

std::string gRepairServiceSkuId;
std::string gTradeInSkuId;

bool TBOPWOrderDetail::isEffective() {
  return !DeleteOnNextWriteToDb() && OPTYPE_Field().AsString() != "D" &&
         QTY_Field().AsInteger() != 0;
}

}  // namespace kestrune
