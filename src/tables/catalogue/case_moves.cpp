/*
 * Business logic of a case move and its lines. getStrValue turns computed value names into display
 * texts for the employee and the status. The status tests and the quantity sums read the header's
 * STATUS field or walk its line map, comparing SKU and source bin ids as text.
 */
#include "tables/catalogue/case_moves.hpp"

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

// An empty employee id gives an empty text without any lookup.
std::string TBoPWBINMOVE::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_CTO_EMPL") {
    const std::string employee = EMPLID_Field().AsString();
    if (employee.empty()) return "";
    return TBoPREMPLOYEE::getInstance(employee, anfLoadFromDB, afNothing)->displayName();
  }
  if (valueName != "VAL_CTO_STATUS") return TBasePWBINMOVE::getStrValue(valueName);
  const std::string status = STATUS_Field().AsString();
  // Built for every status, but appended only for PREPOPEN and TRANSFERING: STATUSCASHID "3" gives
  // "In preparation (3)".
  const std::string cashId = " (" + STATUSCASHID_Field().AsString() + ")";
  if (status == "PREP") return getLangText("In preparation", "En préparation");
  if (status == "PREPOPEN") return getLangText("In preparation", "En préparation") + cashId;
  if (status == "MOVED") {
    return getLangText("Moved. Ready for transfer.", "Déplacée. Prête pour transfert.");
  }
  if (status == "TRANSFERING") {
    return getLangText("Moved. Transfering", "Déplacée. En transfert") + cashId;
  }
  if (status == "TRANSFERED") return getLangText("Transfer completed.", "Trasfert completé.");
  // Any status not listed above is shown as stored, passed through CapitalizeFirst.
  return CapitalizeFirst(status);
}

bool TBoPWBINMOVE::isEditable() {
  const std::string status = STATUS_Field().AsString();
  return status == "PREP" || status == "PREPOPEN";
}

bool TBoPWBINMOVE::hasBeenMoved() {
  const std::string status = STATUS_Field().AsString();
  return status == "MOVED" || status == "TRANSFERED";
}

// Only lines with a quantity above zero count; lines of zero or negative quantity for the bin are
// ignored.
bool TBoPWBINMOVE::containsItemsAssignedToBin(const std::string& aBinId) {
  TBOMap* lines = PWBINMOVESKUSERIAL_Map();
  for (std::size_t i = 0; i < lines->count(); ++i) {
    auto* line = static_cast<TBoPWBINMOVESKUSERIAL*>(lines->getItem(i));
    if (line->QTY_Field().AsInteger() > 0 && line->SOURCEBINID_Field().AsString() == aBinId) {
      return true;
    }
  }
  return false;
}

// A null bin matches lines of any bin. With lines (A, bin1, 2), (A, bin2, 3) and (B, bin1, 5), SKU
// A sums to 5, and SKU A in bin1 to 2.
std::int32_t TBoPWBINMOVE::SumQty(const std::string& aSkuid, const std::string* aBinId) {
  std::int32_t total = 0;
  TBOMap* lines = PWBINMOVESKUSERIAL_Map();
  for (std::size_t i = 0; i < lines->count(); ++i) {
    auto* line = static_cast<TBoPWBINMOVESKUSERIAL*>(lines->getItem(i));
    if (line->SKUID_Field().AsString() != aSkuid) continue;
    if (aBinId != nullptr && line->SOURCEBINID_Field().AsString() != *aBinId) continue;
    total += line->QTY_Field().AsInteger();
  }
  return total;
}

std::int32_t TBoPWBINMOVE::getQtyAssignedToBin(const std::string& aSkuid,
                                               const std::string& aBinId) {
  return SumQty(aSkuid, &aBinId);
}

std::int32_t TBoPWBINMOVE::getTotalQtyForSku(const std::string& aSkuid) {
  return SumQty(aSkuid, nullptr);
}

// branchid is only tested for emptiness; the bin is looked up by its id alone and is null when not
// in the database.
TBOPRBin* TBoPWBINMOVESKUSERIAL::getSourceBin(const std::string& branchid) {
  const std::string binId = SOURCEBINID_Field().AsString();
  if (branchid.empty() || binId.empty()) return nullptr;
  return TBOPRBin::getInstance(binId, anfNilIfNotInDb, afNothing);
}

}  // namespace kestrune
