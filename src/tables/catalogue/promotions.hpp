// Promotional campaigns and whether one runs today.
#pragma once

#include <string>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRCAMPAIGN final : public TBasePRCAMPAIGN {
 public:
  TBoPRCAMPAIGN(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRCAMPAIGN(aPK, aBOAlias) {}

  /// Today lies between the day of FROMDATE and the day of TODATE, both included; a null
  /// FROMDATE never blocks, a null TODATE ends the campaign.
  bool isActive();
};

}  // namespace kestrune
