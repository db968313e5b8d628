// Deliveries: one shipment or pickup of order lines, its line sets, quantities, status texts and
// shipping charges.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/ship_label.hpp"

namespace kestrune {

class TBOMap;
class TBoPROD_ZONE;
class TBoPRSHIPPINGCHARGES;
class TBoPRSHIPPINGCHARGESSCALE;

class TBoPWINVDELSLIP final : public TBasePWINVDELSLIP {
 public:
  TBoPWINVDELSLIP(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWINVDELSLIP(aPK, aBOAlias) {}

  // ---- Line sets: effective lines of the order with a delivery, shipping charges left out ----

  /// The lines of this delivery.
  void FillMapOfDirectlyShippedOdExcludingChargesAndChilds(TBOMap* map);
  /// The lines of this delivery and of its child deliveries in memory.
  void FillMapWithOdIncludingChildsExcludingCharges(TBOMap* map);
  /// The child deliveries (in memory) of the order's effective lines.
  void FillChildIdsMap(TBOMap* map);

  // ---- Quantities ----

  /// The absolute quantities of the lines whose product exists and is not BMKS "N".
  std::int32_t getQtyOfOrderedItems(bool includeChilds);
  /// The same over QRESERVED.
  std::int32_t getQtyOfReservedItems(bool includeChilds);
  /// QTY x SELLPRICE of the lines, signed.
  double getItemsSubTotal(bool includeChilds);
  /// WEIGHT: the point-of-sale program computes its charges from it the same way.
  double getWeight(bool includeChilds);

  // ---- Predicates ----

  /// PICKUPBRANCHID is set.
  bool isPickup();
  /// PICKUPBRANCHID is empty.
  bool isShipToCustomer();
  /// DELIVERYSTATUS "S" or "9".
  bool isShipped();
  /// Shipped to the customer with DELIVERYSTATUS "I".
  bool isReadyToShip();
  bool hasTrackingNumber();
  /// INVOICEID is neither empty, "NA" nor "N/A".
  bool isInvoiced();
  /// REFINVDELID names another delivery.
  bool isChild();
  bool isMaster();
  /// A customer PO is set, or the order in memory is a web order.
  bool isWebOrder();
  /// Some line (children included) has a product shipped alone.
  bool containsShipAlone();
  /// No line of the set can be shipped.
  bool isOrphean(bool includeChilds);
  /// The delivery's zone exists and does not ship to the customer.
  bool canBeDetachedWithoutFullPayment();
  /// Always false.
  bool isToOurDebitBranch();
  /// Always raises: only the point-of-sale program answers it.
  bool isFromOurDebitBranch();

  // ---- Lookups and texts ----

  /// The delivery zone of OD_ZONEID, or null.
  TBoPROD_ZONE* getOdZone(TActionIfNotFound actionIfNotFound);
  /// The delivery itself when a master, else its master in memory (or null).
  TBoPWINVDELSLIP* getMasterIds();
  /// "Delivery " and INVDELID.
  std::string getEntityTitle();
  /// The status text by PICKUPSTATUS or DELIVERYSTATUS, with the web-order suffix or icon.
  std::string getStatDesc(bool includeSuffixesAsText, bool includeSuffixesAsIcons);
  /// " ☁" for a web order.
  std::string getIconsAsText();
  /// "VAL_IDS_DESC", "VAL_PICKUP_SELECTOR_LINE_1", "VAL_PICKUP_SELECTOR_LINE_2"; other names as
  /// the base.
  std::string getStrValue(const std::string& valueName) override;
  /// 0 makes SHIPDATE null.
  void setShipDate(TDateTime value);
  /// An empty id makes SHIPPEREMPLID null.
  void setShipperEmplId(const std::string& value);
  /// The nine amounts and counts that are null are written as 0.
  void WriteToDB(TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
                 bool raiseIfNothingToDo = true,
                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false,
                 bool doOptLockCheck = true) override;

  // ---- Shipping charges ----

  /// Attaches the charge code and resets the amounts it makes meaningless.
  void setShippingCharge(TBoPRSHIPPINGCHARGES* sc);
  /// The scale row of the code that applies to the delivery (a child's master's), or null;
  /// closestValueFound gets the largest amount of the rows below the value.
  TBoPRSHIPPINGCHARGESSCALE* getShippingScale(const std::string& scIdToUse,
                                              double& closestValueFound);
  /// The expedite amount; updates EXPEDITEAMOUNT.
  double getExpediteAmountToConsider();
  /// The lines' oversize charges when the code applies them.
  double getOversizeChargesFromODsIfApplicable();
  /// The delivery's total charges (0 for a child, never negative); updates the codes and
  /// amounts but SHIPPINGCHARGES.
  double RecalculateAndGetTotalCharges();

  /// Always raise, as isFromOurDebitBranch does: only the point-of-sale program answers them.
  std::vector<std::string> getTrFilterTypes();
  std::vector<std::string> getTrTileTypes();

  // ---- Accessors ----

  std::string getInvoiceId() { return INVOICEID_Field().AsString(); }
  std::string getOrderId() { return ORDERID_Field().AsString(); }
  /// BRANCHID.
  std::string getOriginDebitBranchId() { return BRANCHID_Field().AsString(); }
  std::string getShipperEmplId() { return SHIPPEREMPLID_Field().AsString(); }
  /// NOTE1BLOB.
  std::string getNote() { return NOTE1BLOB_Field().AsString(); }
  void setNote(const std::string& value) { NOTE1BLOB_Field().SetAsString(value); }
  std::string getCustId() { return CUSTID_Field().AsString(); }
  /// tempCustPo.
  std::string getCustPo() const { return tempCustPo; }
  /// INVDELID as text.
  std::string getID() { return INVDELID_Field().AsString(); }
  /// QTOFBOXES.
  std::int32_t getQtyOfBoxes() { return QTOFBOXES_Field().AsInteger(); }
  void setQtyOfBoxes(std::int32_t value) { QTOFBOXES_Field().SetAsInteger(value); }
  TDateTime getShipDate() { return SHIPDATE_Field().AsDateTime(); }
  /// CDS_.
  TDateTime getCDS() { return CDS__Field().AsDateTime(); }

  /// The customer's PO of a web order; set by callers.
  std::string tempCustPo;
  /// The customer's name and address as the delivery screens show them.
  std::string tempCustName;
  std::string tempCustAddr;
  /// The lines picked to go back; not owned, no rule here fills it.
  TBOMap& tempOdMapToReturn() { return FtempOdMapToReturn; }
  /// The carrier labels printed for the delivery.
  std::vector<TShipLabel> shippingLabels;
  /// Kept for the point-of-sale program; no rule here reads them.
  bool FTempSubAmountInitialized = false;
  bool mustPrevalidateAvailability = false;
  TDateTime availabilityMsgSentDT;

 private:
  TBOMap FtempOdMapToReturn{false, true};
  /// The lines of the set chosen by includeChilds.
  void FillLines(bool includeChilds, TBOMap& map);
  TBoPRSHIPPINGCHARGESSCALE* ShippingScale(const std::string& scIdToUse, double& closestValueFound,
                                           std::set<TBoPWINVDELSLIP*>& visited);
};

}  // namespace kestrune
