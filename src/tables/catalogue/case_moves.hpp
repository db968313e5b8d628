// Case moves: a header with its state and the lines that take quantities of SKUs out of source
// bins, with the status texts and the sums by SKU and bin.
#pragma once

#include <cstdint>
#include <string>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPWBINMOVE final : public TBasePWBINMOVE {
 public:
  TBoPWBINMOVE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWBINMOVE(aPK, aBOAlias) {}

  /// "VAL_CTO_EMPL": the employee's display name (raises when missing); "VAL_CTO_STATUS": the
  /// status text; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// STATUS "PREP" or "PREPOPEN".
  bool isEditable();
  /// STATUS "MOVED" or "TRANSFERED".
  bool hasBeenMoved();
  /// Some line takes a positive quantity out of the bin.
  bool containsItemsAssignedToBin(const std::string& aBinId);
  /// The quantity of the SKU taken out of the bin.
  std::int32_t getQtyAssignedToBin(const std::string& aSkuid, const std::string& aBinId);
  /// The quantity of the SKU over every line.
  std::int32_t getTotalQtyForSku(const std::string& aSkuid);

 private:
  /// The sum of QTY over the lines of the SKU, and of the bin when one is given.
  std::int32_t SumQty(const std::string& aSkuid, const std::string* aBinId);
};

class TBoPWBINMOVESKUSERIAL final : public TBasePWBINMOVESKUSERIAL {
 public:
  TBoPWBINMOVESKUSERIAL(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWBINMOVESKUSERIAL(aPK, aBOAlias) {}

  /// The source bin; none without branch or bin id, or when the bin is missing.
  TBOPRBin* getSourceBin(const std::string& branchid);
};

}  // namespace kestrune
