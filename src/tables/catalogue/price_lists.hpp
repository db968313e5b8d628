// Price lists (contracts) and their details: the search for the detail that matches a slice of
// the catalogue, the settings detail of a customer resource, the department that stands for
// another in subsidy matters, and whether a detail is active today.
#pragma once

#include <string>
#include <vector>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRCUSTRESS;

class TBoPRPRICELIST final : public TBasePRPRICELIST {
 public:
  TBoPRPRICELIST(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPRICELIST(aPK, aBOAlias) {}

  /// The detail of type pld_type serving limit_type (or "-") whose group, department, class,
  /// subclass, brand and product equal the criteria ("*": any); the first in PRICELISTDETAILID
  /// order, or with raiseIfMany the only one. Raises when several match with raiseIfMany, or
  /// none with raiseIfNone.
  TBoPRPRICELISTDETAIL* getPld(bool raiseIfMany, bool raiseIfNone, bool mustBeActive,
                               const std::string& pld_type, const std::string& elig_grp,
                               const std::string& limit_type, const std::string& groupcode,
                               const std::string& pclass, const std::string& psclass,
                               const std::string& brandnamecode, const std::string& productid);
  /// The first eligibility detail of the resource's limit type for the department that names
  /// no class, subclass, brand or product, active or not; none when missing.
  TBoPRPRICELISTDETAIL* getSettingsPld(TBoPRCUSTRESS* aCustRess, const std::string& groupcode);
  /// The department whose active eligibility detail stands for aGroupCode's in subsidy matters,
  /// else aGroupCode's own (none when missing).
  TBoPRPMERCHDEPT* getSubsidyGroupDept(std::int32_t aGroupCode, const std::string& limitType);
  /// The details in PRICELISTDETAILID order.
  std::vector<TBoPRPRICELISTDETAIL*> detailsInOrder();
};

class TBoPRPRICELISTDETAIL final : public TBasePRPRICELISTDETAIL {
 public:
  TBoPRPRICELISTDETAIL(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPRICELISTDETAIL(aPK, aBOAlias) {}

  /// Started before today and ending today or later.
  bool isActive();
  /// MERCHDEPTID as decimal text, empty when null.
  std::string deptText();
};

/// The items of a restriction list: separated by commas and blanks, double quotes grouping an
/// item, single and double quotes dropped from each item.
std::vector<std::string> RestrictionItems(const std::string& list);

}  // namespace kestrune
