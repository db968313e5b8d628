// Repair types and repair codes of the reference database: the kind of job a repair order is and
// the priced operations done on it.
#pragma once

#include <string>

#include "tables/generated/store_tables.hpp"

namespace kestrune {

class TBoPRREPAIRTYPE final : public TBasePRREPAIRTYPE {
 public:
  TBoPRREPAIRTYPE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRREPAIRTYPE(aPK, aBOAlias) {}

  /// Linked to warranty plans, every one of them a periodic visit package (each plan is read,
  /// a missing one raises).
  bool isPeriodicVisitPkg();
};

class TBoPRREPAIRCODE final : public TBasePRREPAIRCODE {
 public:
  TBoPRREPAIRCODE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRREPAIRCODE(aPK, aBOAlias) {}

  /// "VAL_FORMATTED_RETAILPRICE": RETAILPRICE as "0.00,"; other names as the base.
  std::string getStrValue(const std::string& fieldOrValueName) override;
};

}  // namespace kestrune
