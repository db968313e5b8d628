#include "tables/sales/order_lines.hpp"

#include <string_view>
#include <vector>

#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/sales/orders.hpp"
#include "tables/store/param_factory.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

std::string gRepairServiceSkuId;
std::string gTradeInSkuId;

namespace {

constexpr std::string_view kLineTypeCodes = "LOPSQHs";

/// The rows of a map, cast to their class.
template <typename T>
std::vector<T*> Rows(TBOMap* map) {
  std::vector<T*> rows;
  if (map == nullptr) return rows;
  for (std::size_t i = 0; i < map->count(); ++i) rows.push_back(static_cast<T*>(map->getItem(i)));
  return rows;
}

bool IsLive(TBoPWODSPLITREP* row) {
  return !row->DeleteOnNextWriteToDb() && row->OPTYPE_Field().AsString() != "D";
}

/// A split row back in use: not to be deleted, its stored "D" turned into a new marker.
void Revive(TBoPWODSPLITREP* row) {
  row->SetDeleteOnNextWriteToDb(false);
  if (row->OPTYPE_Field().AsString() == "D") row->Touch();
}

/// Puts a map's read-only state back when the scope ends, also on a raise.
class TWritableMap {
 public:
  explicit TWritableMap(TBOMap& map) : FMap(map), FWasReadOnly(map.isReadOnly()) {
    if (FWasReadOnly) FMap.SetisReadOnly(false);
  }
  ~TWritableMap() {
    if (FWasReadOnly) FMap.SetisReadOnly(true);
  }
  TWritableMap(const TWritableMap&) = delete;
  TWritableMap& operator=(const TWritableMap&) = delete;

 private:
  TBOMap& FMap;
  bool FWasReadOnly;
};

std::string EmployeeName(TBoPREMPLOYEE* employee, const std::string& formatCode) {
  const std::string id = employee->EMPLOYEEID_Field().AsString();
  if (formatCode == "F") return employee->displayName();
  if (formatCode == "C") return employee->displayName() + " (" + id + ")";
  if (formatCode == "I") return id;
  if (formatCode == "B") {
    std::string name = employee->FIRSTNAME_Field().AsString();
    if (name.empty()) name = employee->LASTNAME_Field().AsString();
    return name + " (" + id + ")";
  }
  return employee->getFirstNameAndFirstDigitOfLastName();
}

}  // namespace

// ---- Kind and state ----

bool TBOPWOrderDetail::isEffective() {
  return !DeleteOnNextWriteToDb() && OPTYPE_Field().AsString() != "D" &&
         QTY_Field().AsInteger() != 0;
}

bool TBOPWOrderDetail::isClosed() {
  TBoPWORDER* order = ORDERID_PWORDER(anfNilIfNotInDb, afNothing);
  const std::string invoiceId = INVOICEID_Field().AsString();
  if (!invoiceId.empty() && invoiceId != "NA" && invoiceId != "N/A") return true;
  return order != nullptr && order->isClosed();
}

bool TBOPWOrderDetail::isChildOf(TBOPWOrderDetail* od) {
  if (od == nullptr) return false;
  const std::string parentId = PARENTORDERDETAILID_Field().AsString();
  return parentId == od->ORDERDETAILID_Field().AsString() &&
         parentId != ORDERDETAILID_Field().AsString();
}

bool TBOPWOrderDetail::isPartiallyFetched() { return CASHZID_Field().AsString().empty(); }

TSpecialLineType TBOPWOrderDetail::SpecialLineType() {
  const std::string code = SPECIALLINETYPE_Field().AsString();
  const std::size_t position = code.size() == 1 ? kLineTypeCodes.find(code[0]) : code.npos;
  return position == code.npos ? sltNormal : static_cast<TSpecialLineType>(sltLayaway + position);
}

void TBOPWOrderDetail::setSpecialLineType(TSpecialLineType value) {
  if (value == sltNormal || value == sltUnknown) {
    if (!SPECIALLINETYPE_Field().AsString().empty()) SPECIALLINETYPE_Field().Clear();
    return;
  }
  SPECIALLINETYPE_Field().SetAsString(std::string(1, kLineTypeCodes[value - sltLayaway]));
}

bool TBOPWOrderDetail::ForcedPrice() { return FORCEDRULE_Field().AsInteger() == -2; }

void TBOPWOrderDetail::setForcedPrice(bool value) {
  if (value) {
    FORCEDRULE_Field().SetAsInteger(-2);
  } else {
    FORCEDRULE_Field().Clear();
  }
  CONTROLKEY1_Field().Clear();
  CONTROLKEY2_Field().Clear();
  CONTROLKEY3_Field().Clear();
  CRULEKEY_Field().Clear();
  REIMBURSEPRICE_Field().SetAsFloat(SELLPRICE_Field().AsFloat());
  REIMBURSERULE_Field().Clear();
}

bool TBOPWOrderDetail::isSplit() {
  return FORCEDRULE_Field().AsInteger() == -3 || tempJustSplitted;
}

bool TBOPWOrderDetail::isShippingChargeSKU() {
  return !gShippingChargeSkuId.empty() && SKUID_Field().AsString() == gShippingChargeSkuId;
}

bool TBOPWOrderDetail::isWarranty() {
  TBoPRSKU* sku = getSKU(anfNilIfNotInDb);
  return sku != nullptr && sku->isWarrantySku();
}

// ---- Lookups ----

TBoPRSKU* TBOPWOrderDetail::getSKU(TActionIfNotFound actionIfNotFound) {
  if (TBoPRSKU* sku = FSKU.get()) return sku;
  const std::string skuId = SKUID_Field().AsString();
  if (skuId.empty()) return nullptr;
  TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, actionIfNotFound, afNothing);
  if (sku != nullptr) FSKU.set(sku);
  return sku;
}

TBoPRPRODUCT* TBOPWOrderDetail::getProduct(TActionIfNotFound actionIfNotFound) {
  if (TBoPRPRODUCT* product = FProduct.get()) return product;
  TBoPRSKU* sku = getSKU(actionIfNotFound);
  if (sku == nullptr) return nullptr;
  const std::string productId = sku->PRODUCTID_Field().AsString();
  if (productId.empty()) return nullptr;
  TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance(productId, actionIfNotFound, afNothing);
  if (product != nullptr) FProduct.set(product);
  return product;
}

TBOPWOrderDetail* TBOPWOrderDetail::getParentOD() {
  const std::string parentId = PARENTORDERDETAILID_Field().AsString();
  if (parentId.empty()) return nullptr;
  return TBOPWOrderDetail::getInstance(parentId, anfNilIfNotInDb, afNothing, BOAlias());
}

TBoPWNONLISTEDPROD* TBOPWOrderDetail::getNlpRecord() {
  return FNLP.getOrLookup([this] {
    return TBoPWNONLISTEDPROD::getInstance(ORDERDETAILID_Field().AsString(), anfNothing, afNothing,
                                           BOAlias());
  });
}

// ---- Changes ----

void TBOPWOrderDetail::setSerialNum(const std::string& fullserialnum) {
  constexpr int kLimit = 20;
  if (fullserialnum.size() <= kLimit) {
    SERIALNUM_Field().SetAsString(fullserialnum);
    return;
  }
  std::string comment = COMMENT_Field().AsString();
  if (comment.find(fullserialnum) == std::string::npos) {
    if (!comment.empty()) comment += "\r\n";
    COMMENT_Field().SetAsString(comment + "S/N: " + fullserialnum);
  }
  SERIALNUM_Field().SetAsString(ShortenWithEllipsis(fullserialnum, kLimit));
}

void TBOPWOrderDetail::ClearNAInvoice() {
  if (!INVOICEID_Field().isInitialized()) return;
  const std::string invoiceId = INVOICEID_Field().AsString();
  if (!INVOICEID_Field().isNull() &&
      (invoiceId.empty() || invoiceId == "NA" || invoiceId == "N/A")) {
    INVOICEID_Field().Clear();
  }
}

void TBOPWOrderDetail::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                                 bool raiseIfNothingToDo,
                                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                                 bool doOptLockCheck) {
  ClearNAInvoice();
  TBasePWORDERDETAIL::WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
                                checkAndClipStringFieldsToMaxCapacityIfNecessary, doOptLockCheck);
}

void TBOPWOrderDetail::SetisReadOnly(bool wantedReadOnly) {
  TBasePWORDERDETAIL::SetisReadOnly(wantedReadOnly);
  // Maps not yet read stay unread.
  for (TBOMap* map :
       {PWORDERDETAILTAXES_Map("", false, true, true), PWNONLISTEDPROD_Map("", false, true, true),
        PWODSPLITREP_Map("", false, true, true), PWEXTWARR_Map("", false, true, true)}) {
    if (map != nullptr) map->SetisReadOnly(wantedReadOnly);
  }
  if (!REPAIRHEADERID_Field().AsString().empty()) {
    if (TBoPWREPAIRHEADER* repair = REPAIRHEADERID_PWREPAIRHEADER(anfNilIfNotInDb, afNothing)) {
      repair->SetisReadOnly(wantedReadOnly);
    }
  }
  // The price rules may still be applied to a read-only line.
  for (TBOField* field :
       {static_cast<TBOField*>(&FORCEDRULE_Field()),
        static_cast<TBOField*>(&REIMBURSEPRICE_Field()),
        static_cast<TBOField*>(&CONTROLKEY1_Field()), static_cast<TBOField*>(&CONTROLKEY2_Field()),
        static_cast<TBOField*>(&CONTROLKEY3_Field()), static_cast<TBOField*>(&CRULEKEY_Field()),
        static_cast<TBOField*>(&CHANGED_BY_Field())}) {
    field->SetIsReadOnly(false);
  }
}

// ---- Sales-representative split ----

void TBOPWOrderDetail::AddSplitRow(const std::string& employeeId, double percentage) {
  TBoPWODSPLITREP* row = TBoPWODSPLITREP::getInstance(
      ORDERDETAILID_Field().AsString(), employeeId, anfCreateEmptyIfNotInDB, afNothing, BOAlias());
  row->PERCENTAGE_Field().SetAsFloat(percentage);
  row->BRANCHID_Field().SetAsString(CREATIONBRANCHID_Field().AsString());
  row->CDS__Field().SetAsDateTime(Now());
  Revive(row);
  PWODSPLITREP_Map()->AddBO(row, true);
}

void TBOPWOrderDetail::AddODSplitRepIfMissing() {
  const std::string salesRep = SALESREPEMPLID_Field().AsString();
  if (salesRep.empty()) return;
  TBOMap* split = PWODSPLITREP_Map();
  for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) {
    if (IsLive(row) && !SameFloat(row->PERCENTAGE_Field().AsFloat(), 0)) return;
  }
  TWritableMap writable(*split);
  AddSplitRow(salesRep, 100);
}

void TBOPWOrderDetail::ReplicateSalesRepsFromOD(TBOPWOrderDetail* refOd) {
  SALESREPEMPLID_Field().SetAsString(refOd->SALESREPEMPLID_Field().AsString());
  if (gPRParamFactory.getParamValue("PARAM_SPLIT_REP", "") != "Y") return;
  TBOMap* split = PWODSPLITREP_Map();
  for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) row->PERCENTAGE_Field().SetAsFloat(0);

  const std::string history = refOd->tempSplitRepCsvFromHistoryLine;
  if (history.empty()) {
    for (TBoPWODSPLITREP* source : Rows<TBoPWODSPLITREP>(refOd->PWODSPLITREP_Map())) {
      if (SameFloat(source->PERCENTAGE_Field().AsFloat(), 0)) continue;
      TBoPWODSPLITREP* row = TBoPWODSPLITREP::getInstance(
          ORDERDETAILID_Field().AsString(), source->EMPLOYEEID_Field().AsString(),
          anfCreateEmptyIfNotInDB, afNothing, BOAlias());
      for (std::size_t i = 0; i < row->Fields().size(); ++i) {
        TBOField& target = row->Field(i);
        if (!target.isReadOnly()) target.AssignFromBoField(source->Field(i));
      }
      Revive(row);
      split->AddBO(row, true);
    }
    return;
  }
  for (const std::string& entry : SplitByDelimiters(history, ",")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string employeeId = entry.substr(0, equals);
    const double percentage = FlexStrToFloat(entry.substr(equals + 1));
    if (percentage == 0 ||
        TBoPREMPLOYEE::getInstance(employeeId, anfNilIfNotInDb, afNothing) == nullptr) {
      continue;
    }
    AddSplitRow(employeeId, percentage);
  }
  const std::string restEmployeeId = gPRParamFactory.getParamValue("RETURN_EMPL_WHEN_INVALID", "");
  if (restEmployeeId.empty() ||
      TBoPREMPLOYEE::getInstance(restEmployeeId, anfNilIfNotInDb, afNothing) == nullptr) {
    return;
  }
  double rest = 100;
  for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) {
    rest -= row->PERCENTAGE_Field().AsFloat();
  }
  if (rest < 0) rest = 0;
  if (rest > 0.0001 && rest < 100.001) AddSplitRow(restEmployeeId, rest);
}

std::string TBOPWOrderDetail::getSalesRepShortNamesCsv(const std::string& formatCode) {
  TBOMap* split = PWODSPLITREP_Map("", false, true, true);
  if (split != nullptr && split->count() > 0) {
    std::string names;
    for (TBoPWODSPLITREP* row : Rows<TBoPWODSPLITREP>(split)) {
      if (!IsLive(row) || row->PERCENTAGE_Field().AsFloat() <= 0.0001) continue;
      TBoPREMPLOYEE* employee = TBoPREMPLOYEE::getInstance(row->EMPLOYEEID_Field().AsString(),
                                                           anfNilIfNotInDb, afNothing);
      if (employee == nullptr) continue;
      if (!names.empty()) names += ", ";
      names += EmployeeName(employee, formatCode);
    }
    return names;
  }
  const std::string salesRep = SALESREPEMPLID_Field().AsString();
  TBoPREMPLOYEE* employee =
      salesRep.empty() ? nullptr : TBoPREMPLOYEE::getInstance(salesRep, anfNilIfNotInDb, afNothing);
  return employee != nullptr ? EmployeeName(employee, formatCode) : "";
}

std::string TBOPWOrderDetail::getAdvantageCode() {
  if (!isEffective()) return "";
  static constexpr std::string_view kMarker = "HASADVANTAGE('";
  std::string code;
  // A later find wins: CONTROLKEY2 over CONTROLKEY1 over CONTROLKEY3.
  for (TBOIntegerField* key : {&CONTROLKEY3_Field(), &CONTROLKEY1_Field(), &CONTROLKEY2_Field()}) {
    if (key->AsInteger() == 0) continue;
    TBoPRPROMORULE* rule =
        TBoPRPROMORULE::getInstance(key->AsInteger(), anfNilIfNotInDb, afNothing);
    if (rule == nullptr) continue;
    const std::string script = UpperCase(rule->RULESCRIPT_Field().AsString());
    const std::size_t start = script.find(kMarker);
    if (start == std::string::npos) continue;
    const std::size_t from = start + kMarker.size();
    code = script.substr(from, script.find('\'', from) - from);
  }
  return code;
}

}  // namespace kestrune
