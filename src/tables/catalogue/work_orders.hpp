// Bill-of-material template lines, which share a kit's value among its parts, and logo work
// orders with their states and final SKU.
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRBOMTEMPLDETS final : public TBasePRBOMTEMPLDETS {
 public:
  TBoPRBOMTEMPLDETS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRBOMTEMPLDETS(aPK, aBOAlias) {}

  /// CTYPEID is empty: the line shares the kit's value.
  bool isLevel1();
  /// CTYPEID is not empty: the line shares its parent's price.
  bool isLevel2();
  /// The level-1 line of the same template and ATYPEID (the lowest ORDERINDEX among several),
  /// none for a level-1 line or without one; looked up once. Raises when the template is missing.
  TBoPRBOMTEMPLDETS* getParentDet();
  /// Its percentage of tempKitValue (level 1) or of the parent's price (level 2, 0 without
  /// parent), rounded to the cent away from zero.
  double getPrice();

  /// The kit's value, set by callers before asking a level-1 line's price.
  double tempKitValue = 0;
  /// The product code callers note for the line.
  std::string tempProdCode;

 private:
  TBOCacheRef<TBoPRBOMTEMPLDETS> FParentDet;
};

class TBoPWLOGO_WORKORDER final : public TBasePWLOGO_WORKORDER {
 public:
  TBoPWLOGO_WORKORDER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWLOGO_WORKORDER(aPK, aBOAlias) {}

  /// WO_TYPE is "REQ".
  bool isRequest();
  /// WO_TYPE is "SBO".
  bool isSalesBo();
  /// PRSTATUS is "O".
  bool isOpen();
  /// PRSTATUS is "C".
  bool isCompletedButNotGivenToCustomer();
  /// PRSTATUS is "G".
  bool isGivenToCustomer();
  /// PRSTATUS is "C" or "G".
  bool isCompletedOrGivenToCustomer();
  /// An open request.
  bool canBeDeleted();
  /// Neither completed nor given, and not a sales back-order.
  bool canEditQty();
  /// The SKU of FINALSKU, none when empty or missing; looked up again when FINALSKU changes.
  TBoPRSKU* finalSku();

  // The work order's order, invoice and customer as the store's screens show them, and where
  // they found it; callers set them.
  std::string tempORDERID;
  std::string tempInvoiceId;
  std::string tempCustId;
  std::string tempCustLastName;
  std::string tempCustFirstName;
  std::string tempCustAreaCode;
  std::string tempCustTel;
  bool tempPresentInVst = false;
  bool tempPresentInMap = false;

 private:
  std::string FLastFinalSkuIdResolved;
  TBOCacheRef<TBoPRSKU> FFinalSku;
};

}  // namespace kestrune
