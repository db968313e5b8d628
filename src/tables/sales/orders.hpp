// Orders: one sales transaction of the store, the header of its lines, payments and deliveries,
// with its totals and the head-office request the upload job sends for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_list.hpp"
#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/loaded_map.hpp"
#include "tables/owned_slot.hpp"
#include "tables/sales/invoices.hpp"

namespace kestrune {

class TBOPWOrderDetail;
class TBoPRACTION;
class TBoPWORDER;
class TBoPWREPAIRHEADER;

/// The ORDERTYPE of phone orders; empty in this system.
inline const std::string gPhoneOrderTypeId;

/// The kind of a transaction.
enum TTransactionType {
  ttUnknown,
  ttTransaction,
  ttInvoice,
  ttScheduledLayaway,
  ttQuotation,
  ttCancelledLayaway,
  ttCancelledTransaction
};

/// Which of two copies of an order is the more recent.
enum TOrderCompareResult {
  crUnknown,
  crSelfIsMoreRecent,
  crParamIsMoreRecent,
  crEqual,
  crNotSameOrder
};

/// The customer resource's subsidy and payroll figures of a transaction.
struct TSubsidyInfo {
  double positiveSubsidy = 0;
  double positivePayroll = 0;
  double negativeSubsidy = 0;
  double negativePayroll = 0;
  double eligPayrollBeforeTrx = 0;
  /// Why the order as a whole was refused.
  std::string rejectAtOrderLevelMsg;
};

/// Where a lease-to-own application stands.
enum TPosLtoStatus {
  lsUnknown,
  lsApplicationNotFound,
  lsDenied,
  lsPending,
  lsApproved,
  lsReadyToSign,
  lsSignedButWaitingInitialPayment,
  lsReadyToInvoice,
  lsFunded
};

/// A transaction's lease-to-own application as its vendor answered it.
struct TPosLtoInfo {
  TPosLtoStatus posLtoStatus = lsUnknown;
  std::string vendorLtoStatus;
  std::string accountNumber;
  std::string vendorAttributes;
  double approvalLimit = 0;
  std::string statusReason;
  std::string approvalReason;
  std::string screenHtml;
  std::string narrowHtml;
  bool customerNameMismatch = false;
  bool isLtoReturnKnown = false;
  bool isLtoReturn = false;
};

/// The figures of one optometry promotion group of an order.
class TOptoPromoInfo {
 public:
  TOptoPromoInfo() = default;
  TOptoPromoInfo(const TOptoPromoInfo&) = delete;
  TOptoPromoInfo& operator=(const TOptoPromoInfo&) = delete;

  /// The group's lines; not owned.
  TBOMap& odMap() { return FOdMap; }
  /// Empties the texts and figures; the lines and orderRefWithMaxCat stay.
  void Clear();

  std::string groupcode;
  std::string groupdesc;
  std::string itemsDesc;
  double regprice = 0;
  double discount = 0;
  double sellprice = 0;
  double maxRegCatGr = 0;
  double chargedForCat = 0;
  bool regPriceIsMaxOfGroup = false;
  /// The order holding the group's dearest category; none when freed.
  TBOCacheRef<TBoPWORDER> orderRefWithMaxCat;

 private:
  TBOMap FOdMap{false, true};
};

class TBoPWORDER final : public TBasePWORDER {
 public:
  TBoPWORDER(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWORDER(aPK, aBOAlias) {}

  // ---- Request ----

  /// The head-office request (a TManageOrderInput), made empty on first use.
  template <typename TManageOrderInput>
  TManageOrderInput* getManageOrderInput() {
    return FManageOrderInput.get<TManageOrderInput>();
  }
  /// The order's changed rows that the upload job sends with the request; not owned.
  TBOList& BoWithOpTypeToSendList() { return FBoWithOpTypeToSendList; }

  // ---- State and kind ----

  /// The order is invoiced: INVOICEID is neither empty, "NA" nor "N/A".
  bool isClosed();
  /// No payment and no effective line.
  bool isEmptyTransaction();
  /// Closed without an effective line.
  bool isCancelledTransaction();
  /// Some lines invoiced and some open.
  bool isPartiallyInvoiced();
  /// Among the effective lines of the map (all lines when null) one is closed and one is not.
  bool hasBothInvoicedAndOpenLines(TBOMap* lines);
  /// Some line has a quantity, effective or not.
  bool hasNonZeroQtyItems();
  bool hasPayment();
  /// Some effective line is a special order.
  bool hasSpecialOrder();
  /// Some line or one of its split rows is modified.
  bool hasModifiedLines();
  bool hasModifiedInvoices();
  /// PAYTERM names an existing layaway payment term.
  bool isFinancedLayaway();
  /// CASHID is empty.
  bool isPartiallyFetched();
  /// ORDERTYPE "13" or "14".
  bool isWebOrder();
  /// ORDERTYPE "11" or "12".
  bool isWholeSaleOrder();
  bool isPhoneOrderSpecifically();
  bool isPhoneOrderOrWebOrder();
  bool isOrderThatMustBePutReadOnlyAtOpening();
  /// Layaways are never consolidated here.
  bool isConsolidatedLayaway() { return false; }
  TTransactionType getTransactionType();

  // ---- Totals ----

  /// The rounded amounts of the effective lines of the map (all lines when null), without tax.
  double getTotal(TBOMap* optMapOfOd);
  /// getTotal without shipping-charge lines and, with positiveOnly, without return lines.
  double getTotalWithoutShippingCharges(bool positiveOnly);
  /// The payments but deposits, of one payment type when one is given.
  double getPaidTotal(const std::string& optPaymentTypeId);
  /// One invoice-tax accumulator per tax of the lines (kept in the repository) in the map.
  void FillMapWithPWInvoiceTaxesForOrderDetailMap(TBOMap* aOrderDetailMap,
                                                  const std::string& aInvoiceId,
                                                  TBOMap* aMapOfPWInvoiceTaxesToFill);
  /// The same accumulators keyed "applyorder=TAXID", sorted as text.
  void FillSortedListWithPWInvoiceTaxesForOrderDetailMap(
      TBOMap* aOrderDetailMap, const std::string& aInvoiceId,
      std::map<std::string, TBoPWINVOICETAXES*>* aListOfPWInvoiceTaxesToFill);
  /// The tax of the lines, each tax rounded to the cent first when asked; 0 without a map.
  /// Leaves no accumulator behind, also when a line raises.
  double getTaxTotal(TBOMap* aOrderDetailMap, bool rounded);

  // ---- Lookups ----

  /// The order's lines, in map order.
  std::vector<TBOPWOrderDetail*> Lines();
  /// The customer of CUSTID; null when empty.
  TBoPWCUSTOMER* getCustomer();
  /// The selling branch; null when CREATIONBRANCHID is empty.
  TBoPRSALESBRANCH* getSellingLocation();
  /// The first effective line with a positive quantity, or null.
  TBOPWOrderDetail* getFirstPositiveLine();
  /// The first line with a positive quantity of that SKU, or null.
  TBOPWOrderDetail* FindPositiveLineForSku(const std::string& skuId);
  /// The order's actions, read once (again when the repository freed one).
  TBOMap& getActionsMap();
  /// The site agreement of RESSID; null when empty.
  TBoPRCUSTRESS* custRess();
  /// The repair order of the first counting line naming an existing one, or null.
  TBoPWREPAIRHEADER* getRepairHeader();
  /// The first counting line whose product is an assembly ("A" or "C"), or null.
  TBOPWOrderDetail* getFirstAssemblyOrAssemblyWithCompOD();
  /// The one delivery (in memory) of the effective lines; raises when they name two.
  TBoPWINVDELSLIP* getUniqueActiveIDS();
  /// The first delivery (in memory) of an effective line shipped to that address (any address
  /// when null), or null.
  TBoPWINVDELSLIP* FindFirstActiveIDSonCustShipTo(TBoPWADDR* address);
  /// The latest-starting action whose type is not of group "C", "A" or "T"; found once.
  TBoPRACTION* getLastActiveActionNote();
  /// Empties the given maps and fills them with the counting lines of the first assembly's
  /// repair order: all, those on layaway, those on special order.
  void ExtractAssemblyMaps(TBOMap* assemblyMap, TBOMap* inBagMap, TBOMap* specialOrderMap);
  /// Whether the effective lines name different sales representatives; found once.
  bool hasMixedSalesRep();
  /// Adds the split representatives of the last effective split line to tempSalesRepsMap,
  /// when it is empty, when the repository freed one of its members, or when forced.
  void TryToRebuildTempSalesRepsMapIfNecessary(bool force);
  /// Fills the list with the advantage codes taken from coupon codes.
  void FillStringListWithVenuetizeCodes(std::vector<std::string>* list);
  /// The value of a "name=value" line of CUSTOM_ATTR; empty when absent.
  std::string getCustomAttrValue(const std::string& name);
  /// The first non-zero PRODCATKEY of the effective lines, 0 when none.
  std::int32_t prodcatKey();

  // ---- Changes ----

  /// Takes the line out of the sale (QTY 0); raises on a closed order, a closed line or a
  /// read-only line.
  void RemoveLine(TBOPWOrderDetail* aBOPWOrderDetail);
  /// Assigns the order to an invoice; raises when it is already on another one.
  void setInvoiceId(const std::string& aInvoiceId);
  /// Sets the card on the order and every line and remembers it in Advantages.
  void setCardId(const std::string& cardid);
  /// Sets (or, with an empty value, removes) a "name=value" line of CUSTOM_ATTR.
  void setCustomAttrValue(const std::string& name, const std::string& value);
  /// Gives the key to every effective line with a price list, null to the others.
  void setProdcatKey(std::int32_t value);
  /// setProdcatKey of the key prodcatKey reads.
  void DistributeProdCatKeysIfApplicable();
  /// Appends msg to NOTE on a line of its own, unless NOTE holds it.
  void AddToOrderNoteIfNecessary(const std::string& msg);
  /// A set INVOICEID of "N/A" or "NA" becomes null.
  void ClearNAInvoice();
  /// ClearNAInvoice, then the row's write; the lines are written by themselves.
  void WriteToDB(TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
                 bool raiseIfNothingToDo = true,
                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false,
                 bool doOptLockCheck = true) override;
  /// The order and its loaded lines, payments and delivery slips take the state; OWNERSHIP,
  /// EMAIL and ACTIVECAMPAIGNSCSV stay writable.
  void SetisReadOnly(bool wantedReadOnly) override;
  /// Which of this order and another copy of it is the more recent.
  TOrderCompareResult CompareVersion(TBoPWORDER* o);
  /// Whether the order or one of its invoices, lines or repair orders carries a change marker
  /// in the database; an empty alias means "BO_PW".
  static bool HasAnOptypeFlagInDB(const std::string& orderId, const std::string& aBoAlias);

  /// The card ids set on the order.
  std::vector<std::string> Advantages;
  /// Advantage code by coupon code, sorted.
  std::map<std::string, std::string> AdvantageCodesFromCouponCodesMap;
  /// The sales representatives of the order's split lines; not owned.
  TBOMap tempSalesRepsMap{false, true};
  /// The order's optometry promotion groups by name, and their total.
  std::vector<std::pair<std::string, std::unique_ptr<TOptoPromoInfo>>> opis;
  TOptoPromoInfo totalOpi;
  /// When the sales session that opened the order began.
  TDateTime LastSessionOpeningDate;
  /// The optometry exams of the order's promotion groups; not owned.
  TBOMap PromoGroupExamMap{false, true};
  /// The items the line-insertion step has visited, sorted, each once.
  std::set<std::string> itemsVisitedByOnInsertItem;
  /// The rows ready for pickup at this branch; not owned.
  TBOMap mapOfIdsReadyForPickupInCurrentBranch{false, true};

  // Working values of the sales screens, held in memory only; no operation of the class reads
  // them.

  bool cplAuthorized = false;
  bool justInvoiced = false;
  bool cancelling = false;
  bool justSplitted = false;
  bool justDetached = false;
  /// The school, grade and gender of a school order.
  std::string tempSchoolID;
  std::string tempGradeID;
  std::string tempGender;
  /// Givex promotion-card data and the PayBright reference and amount of the sale.
  std::string tempGivexPromoCardData;
  std::string tempPaybrightRefNumber;
  double tempPaybrightRefAmount = 0;
  /// The agenda action the order was opened from; none when freed.
  TBOCacheRef<TBoPRACTION> ActionInContext;
  /// When editing the order was authorised.
  TDateTime EditAuthorizationDT;
  TSubsidyInfo subsidyInfo;
  TPosLtoInfo posLtoInfo;
  /// The layaway type and group of the last sales session.
  std::string LastSessionLayawayType;
  std::string LastSessionLayawayGroupId;
  /// The account-receivable figures of the customer's financing.
  std::string tempWhcArmDc5Text;
  double tempWhcArmCustBal = 0;
  double tempWhcArmTotalDue = 0;
  TDateTime tempWhcArmSchedPmtDate;
  double tempWhcArmMonthlyPayment = 0;

 private:
  // Members go in reverse: the action map, the request, then the send list.
  TBOList FBoWithOpTypeToSendList;
  TOwnedSlot FManageOrderInput;
  TLoadedMap FActionsMap;
  TBOCacheRef<TBoPRACTION> FLastActiveActionNote;
  std::optional<bool> FHasMixedSalesRep;
};

}  // namespace kestrune
