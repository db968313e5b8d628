// The classification and reference rows products point to: suppliers with their address,
// suppliers' codes for products, merchandise departments, classes, subclasses and brands with their
// display names.
#pragma once

#include <string>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRSUPPLIER final : public TBasePRSUPPLIER {
 public:
  TBoPRSUPPLIER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRSUPPLIER(aPK, aBOAlias) {}

  /// Address lines, city, province, zip and phone, ", " between.
  std::string getAddressOnOneLine();
  /// The same address, `linesep` between its lines.
  std::string getAddressOnMultipleLines(const std::string& linesep);
  /// "VAL_SUPP_ADDRESS_ONE_LINE", "VAL_SUPP_NAME" (SUPPNAME in title case); other names as the
  /// base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRSUPPPROD final : public TBasePRSUPPPROD {
 public:
  TBoPRSUPPPROD(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRSUPPPROD(aPK, aBOAlias) {}

  /// SUPPPRODID_EXT when not empty, else SUPPPRODID.
  std::string getSuppProdId();
};

class TBoPRPMERCHDEPT final : public TBasePRPMERCHDEPT {
 public:
  TBoPRPMERCHDEPT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPMERCHDEPT(aPK, aBOAlias) {}

  /// "VAL_MERCH_DEPT_DISPLAY_NAME": the caption in the user's language; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRPCLASS final : public TBasePRPCLASS {
 public:
  TBoPRPCLASS(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRPCLASS(aPK, aBOAlias) {}

  /// "VAL_CLASS_DISPLAY_NAME": the caption; "VAL_MERCHDEPT_DISPLAY_NAME": the department's
  /// (empty without one); other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRPSUBCLASS final : public TBasePRPSUBCLASS {
 public:
  TBoPRPSUBCLASS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPSUBCLASS(aPK, aBOAlias) {}

  /// "VAL_SUBCLASS_DISPLAY_NAME": the caption; "VAL_CLASS_DISPLAY_NAME": the class's (raises
  /// when the class row is missing); other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRBRAND final : public TBasePRBRAND {
 public:
  TBoPRBRAND(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRBRAND(aPK, aBOAlias) {}

  /// "VAL_BRAND_DISPLAY_NAME": CAPTION_1 in title case; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

}  // namespace kestrune
