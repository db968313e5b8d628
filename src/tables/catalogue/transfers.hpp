// Transfers of stock out of or into the store (between branches, to a customer, for a customer
// to pick up): their status and type texts, shipping state and carrier rule; their SKU lines'
// current quantity and the jobs they carry with their received flag.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/catalogue_tables.hpp"
#include "tables/ship_label.hpp"

namespace kestrune {

class TBoPWREPAIRHEADER;

/// The lists a transfer shows in.
enum TTrFilterType {
  tftUnknown,
  tftAll,
  tftRequestFromHO,
  tftTransfersToReceive,
  tftPackingInProgress,
  tftReceivingInProgress,
  tftShippedToday,
  tftReceivedToday,
  tftShipToCustomer,
  tftInProvPaid,
  tftOutProvPaid,
  tftHistoricTrSearch
};

/// The tiles a transfer counts in.
enum TTrTileType {
  tttUnknown,
  tttInTrToReceive,
  tttInPoToReceive,
  tttInReceiveInProgress,
  tttOutShipToCust,
  tttOutRequestFromHO,
  tttOutPackingInProgress,
  tttInProvPaid,
  tttOutProvPaid
};

/// A transfer's summary an order line carries; this system reads none of its fields.
struct TSimpleTransferInfo {};

class TBoPWTRANSFER final : public TBasePWTRANSFER {
 public:
  TBoPWTRANSFER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWTRANSFER(aPK, aBOAlias) {}

  /// TRANSFERID.
  std::string getID();
  /// CDS_.
  TDateTime getCDS();
  /// POSINVOICEREF.
  std::string getInvoiceId();
  /// NOTE.
  std::string getNote();
  void setNote(const std::string& note);
  /// ORDERID.
  std::string getOrderId();
  /// FROMBRANCH.
  std::string getOriginDebitBranchId();
  /// QTOFBOXES.
  std::int32_t getQtyOfBoxes();
  void setQtyOfBoxes(std::int32_t value);
  /// SHIPDATE.
  TDateTime getShipDate();
  void setShipDate(TDateTime aDateTime);
  /// SHIPPEREMPLID.
  std::string getShipperEmplId();
  void setShipperEmplId(const std::string& emplId);
  /// tempCustId and tempCustPo.
  std::string getCustId() { return tempCustId; }
  std::string getCustPo() { return tempCustPo; }
  /// "Transfer " and TRANSFERID.
  std::string getEntityTitle();
  /// The sum of QSHIPPED over the lines.
  std::int32_t getTotalShipped();
  /// A transfer is never edited through this object.
  bool isEditable(bool considerOwnership);
  /// A transfer is no purchase order.
  bool isPO() { return false; }

  /// OWNERSHIP is not empty: a station has taken the transfer.
  bool isOwned();
  /// The same as isOwned.
  bool inProgress();
  /// FLOORCODE is "2".
  bool isWebOrder();
  /// DIRECT_CUST_SHIP is "S".
  bool isShipToCustomer();
  /// DIRECT_CUST_SHIP is "S" or "P".
  bool isDirectCustShip();
  /// TRANSSTAT is "5" or "9".
  bool isShipped();
  /// TRACKINGNUM is not empty or a shipping label was printed.
  bool hasTrackingNumber();
  /// Ships to a customer, or between branches when TR_USE_CARRIER_REG_TR is "Y".
  bool isShipThroughCarrier();
  /// Shipped; through a carrier, "5" counts only with a tracking number or label.
  bool isPhysicallyShipped();
  /// Open without delivery ("0") or requested ("1"), and not physically shipped.
  bool isReadyToShip();
  /// A branch transfer that provisions an order's delivery.
  bool isProvisioningTransfer();
  /// A provisioning transfer whose order is invoiced, closed, or not in memory.
  bool isProvisioningTransferAssociatedToPaidOrder();
  /// FROMBRANCH is a warehouse ("W"); computed once.
  bool originsFromWarehouse();
  /// The status text; returns at once for "2" and "9". Raises for a corporate transfer in "5".
  std::string getStatDesc(bool includeSuffixesAsText, bool includeSuffixesAsIcons);
  /// "Ship to Customer", "Customer Pickup", "Corporate Ship" or "Corporate Receive".
  std::string getTypeDesc();
  /// " ✎" when in progress, then " ☁" for a web order.
  std::string getIconsAsText();
  /// Only the point of sale knows its debit branch: always raises.
  bool isFromOurDebitBranch();
  bool isToOurDebitBranch();
  /// Ask isToOurDebitBranch first, so always raise.
  std::set<TTrFilterType> getTrFilterTypes();
  std::set<TTrTileType> getTrTileTypes();
  /// "VAL_TR_STAT_DESC", "VAL_TR_FROM_TO"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// Totals of the lines ordered and shipped, and the lines whose SKUs are on back order at
  /// the destination; set by callers.
  std::int32_t tempTotQord = 0;
  std::int32_t tempTotQShip = 0;
  std::int32_t tempLinesWithSalesBoSkusInDest = 0;
  /// The customer and purchase order of a transfer; set by callers.
  std::string tempCustId;
  std::string tempCustName;
  std::string tempCustPo;
  /// The head office has the transfer.
  bool tempExistsAtHO = false;
  /// OWNERSHIP before this station took the transfer, once that was set.
  bool tempPreviousOwnershipHasBeenSet = false;
  std::string tempPreviousOwnershipBeforeSetToCashId;
  /// The labels printed for this transfer.
  std::vector<TShipLabel> shippingLabels;
  /// The attempt of receiving the transfer by its total, from 1.
  std::int32_t ReceiveByTotalAttempt = 1;

 private:
  std::string FOriginFromWarehouseKnowledge;
};

class TBoPWTRDET final : public TBasePWTRDET {
 public:
  TBoPWTRDET(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWTRDET(aPK, aBOAlias) {}

  /// The transfer (raises when missing); kept once found.
  TBoPWTRANSFER* getTransferHeader();
  /// QTYRECEIVED when received ("9"), QSHIPPED when shipped ("5"), else QORDERED.
  std::int32_t getLatestQty();
  /// A quantity ordered, shipped or received is not 0.
  bool isEffective();

  /// The quantities shipped and ordered before an edit, and the quantity on back order; set by
  /// callers.
  std::int32_t tempOrigQShipped = 0;
  std::int32_t tempOrigQOrdered = 0;
  std::int32_t tempSalesBo = 0;

 private:
  TBOCacheRef<TBoPWTRANSFER> FTransferHeader;
};

class TBoPWTRREPHDR final : public TBasePWTRREPHDR {
 public:
  TBoPWTRREPHDR(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWTRREPHDR(aPK, aBOAlias) {}

  /// The job of REPAIRHEADERID, looked up once with the first call's `anf`.
  TBoPWREPAIRHEADER* getRepair(TActionIfNotFound anf);
  /// The job's replacement value; 0 without job.
  double getReplValue(TActionIfNotFound anf);
  /// Not marked for deletion.
  bool isEffective();
  /// 1 once scanned at reception (SCANRECVD after 0.001), else 0.
  std::int32_t qtyreceived();
  /// 0 clears the reception scan, 1 stamps it now; other values raise and change nothing.
  void setQtyreceived(std::int32_t value);
  /// "VAL_TRH_REPL_VALUE": the job's replacement value text when the job is in memory; other
  /// names as the base.
  std::string getStrValue(const std::string& valueName) override;

 private:
  TBOCacheRef<TBoPWREPAIRHEADER> FRH;
};

}  // namespace kestrune
