// Repair orders: an item taken in for repair, an assembly, a trade-in or a service request, with
// its lines, critical-path steps and characteristic values. Every write stores an empty serial
// number as "NA".
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/loaded_map.hpp"

namespace kestrune {

class TBoPRSUPPLIER;

/// The kind of a repair order.
enum TRHProcessType {
  ptUnknown,
  ptRepairKnownProduct,
  ptRepairForeignProduct,
  ptAssembly,
  ptServiceRequest,
  ptTradeinKnownProduct,
  ptTradeInForeignProduct,
  ptTradeInMetal,
  ptAssemblyWithComp,
  ptTradeUp
};
/// Several kinds of repair order.
using TSetOfRHProcessType = std::set<TRHProcessType>;

/// One message of the last validation, with the field or the characteristic it is about.
struct TRHValidationItem {
  std::string message;
  TBOField* field = nullptr;
  TBusinessObject* caracteristic = nullptr;
};

class TBoPWREPAIRHEADER final : public TBasePWREPAIRHEADER {
 public:
  TBoPWREPAIRHEADER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWREPAIRHEADER(aPK, aBOAlias) {}

  /// From the repair type's REPAIRSEGMENT (read from the database) and the product columns.
  TRHProcessType getProcessType();
  /// The PRREPAIRTYPE of REPAIRTYPE, or null when empty.
  TBoPRREPAIRTYPE* getRepairType(TActionIfNotFound anf);
  /// The PRSUPPLIER of REPSUPPID (read from the database), or null when empty.
  TBoPRSUPPLIER* getSupplier();
  /// The customer's display name, else custFirstName and custLastName.
  std::string getCustName(TActionIfNotFound anf);
  /// An empty EMAIL and PHONENUM take the customer's; nothing is written.
  void InitPhoneAndEmailFromCustomerIfApplicable();

  /// COMPLETED is "C".
  bool isCancelled();
  /// COMPLETED is "Y" or "R".
  bool isCompleted();
  /// Always false; a REPAIRTYPE without a row raises.
  bool canFinalizeAtPosWithoutCompletion();
  bool isCompletedOrCanFinalizeAtPosWithoutCompletion();
  /// INVOICEID holds more than 3 characters.
  bool isInvoiced();
  /// Never editable at the point of sale from here.
  bool isEditableAtPos();
  bool isOutFor3rdPartyService();
  bool isInFrom3rdPartyService();
  /// PROMISEDDATE, else CDS_, else today.
  TDateTime getPromisedDateFallBackCds();
  /// REPLVALUE.
  double getReplValue();

  // Totals over the effective lines; lines extracted as order lines at finalisation count only
  // with includeNonMerge.
  double getTotalSellPrice(bool includeNonMerge, bool includeOrigFromPrevPurch);
  double getTotalScanPrice(bool includeNonMerge);
  double getTotalCostPrice(bool includeNonMerge);
  /// The sell total times the repair type's DEPOSIT_PCT, to the cent.
  double getTotalSuggDeposit(bool includeNonMerge);
  double getTotalReplValueOfNonRepairCodeDetails() const { return 0; }
  /// Sets tempRcTimRem: QORDERED x FLATRATETIME over the lines with a known repair code.
  void RecalculateRemHrs();

  /// The effective lines one a line ("\r\n" between): quantity ("2 x ", the weight when set,
  /// 1 only with forceQty), then the repair code and its caption or the SKU's description.
  std::string getRDDesc(bool forceQty, bool showLineTot);
  /// The order line of the repair order in its order, by process type, or null.
  TBusinessObject* getOD();
  /// A new template clears the characteristic values of its kind (written at once).
  void setProductTemplate(const std::string& templateId);
  void setRepairTemplate(const std::string& templateId);
  /// Fills ValidationInfo: a missing description, required product characteristics without a
  /// value. Always true.
  bool FillValidationInfo();
  /// The messages of the last validation.
  const std::vector<TRHValidationItem>& ValidationInfo() const { return FValidationInfo; }
  /// The repair order's pictures (PICTURE rows, "D" left out), read once (again when the
  /// repository freed one).
  TBOMap* PictureMap();
  /// Another collection for callers; nothing here fills it.
  TBOMap* tempODMap() { return &FtempOdMap; }

  /// The step row of RPATHSTATE started last, or null.
  TBusinessObject* getCurrentRPathStep();
  /// Changing the step is refused here: null without a step, else raises.
  TBusinessObject* SetCurrentStepTo(TBusinessObject* aBOPRCPathStep, TDateTime dueDate,
                                    const std::string& note);

  /// "VAL_RH_REPL_VALUE", "VAL_RH_SUPP_NAME", "VAL_RH_CUST_NAME"; other names as the base.
  std::string getStrValue(const std::string& fieldOrValueName) override;
  /// An empty SERIALNUM becomes "NA" before every write.
  void WriteToDB(TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
                 bool raiseIfNothingToDo = true,
                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false,
                 bool doOptLockCheck = true) override;
  /// Also sets the state on the lines, characteristic values and steps held in memory.
  void SetisReadOnly(bool wantedReadOnly) override;

  double depositAmount = 0;
  bool justFinalized = false;
  std::string custFirstName;
  std::string custLastName;
  TDateTime tempOutManifestDateTime;
  TDateTime tempInManifestDateTime;
  double tempRepCost = 0;
  bool tempFreshLockEstablished = false;
  /// Remaining flat-rate hours, set by RecalculateRemHrs.
  double tempRcTimRem = 0;
  bool fetching = false;
  bool existsAtHo = false;

 private:
  /// The effective lines that a total counts.
  template <typename TAdd>
  double SumLines(bool includeNonMerge, TAdd&& add);
  void ClearCaracteristics(bool productKind);

  TLoadedMap FPictureMap;
  std::vector<TRHValidationItem> FValidationInfo;
  TBOMap FtempOdMap{false, true};
};

}  // namespace kestrune
