#include "exchange/order_preparation.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/catalogue_tables.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/sales/orders.hpp"
#include "tables/sales/row_helpers.hpp"
#include "tables/store/branches.hpp"

namespace kestrune {

namespace {

constexpr const char* kPW = "BO_PW";
constexpr TCurrency kUnit = 10000;
constexpr double kCent = 0.01;

/// An amount rounded once to cents from its exact value, as the station's own totals are.
TCurrency centsOf(double amount) { return CurrencyOf(RoundToMultiple(amount, kCent)); }

/// Runs a query on "BO_PW" with bound values and hands every row to `row`.
template <class F>
void forEachRow(const std::string& sql, const std::vector<TDbValue>& values, F&& row) {
  bool started = false;
  StartHotTransactionIfNeeded(started, kPW, false);
  try {
    auto query = CreateBOIBSQLForThread(kPW, sql, false, false);
    for (std::size_t i = 0; i < values.size(); ++i) query->Param(static_cast<int>(i)) = values[i];
    for (query->ExecQuery(); !query->Eof(); query->Next()) row(*query);
  } catch (...) {
    RollbackHotTransactionIfStarted(started, kPW, false);
    throw;
  }
  CommitHotTransactionIfStarted(started, kPW, false, true);
}

std::vector<std::string> firstColumn(const std::string& sql, const std::vector<TDbValue>& values) {
  std::vector<std::string> out;
  forEachRow(sql, values, [&](TIBSQL& q) { out.push_back(q.Field(0).AsString()); });
  return out;
}

/// The first column of a one-row query as an amount; 0 when null or absent.
TCurrency currencyOf(const std::string& sql, const std::vector<TDbValue>& values) {
  TCurrency amount = 0;
  forEachRow(sql, values, [&](TIBSQL& q) {
    if (!q.Field(0).IsNull()) amount = CurrencyOf(q.Field(0).AsDouble());
  });
  return amount;
}

int countOf(const std::string& sql, const std::vector<TDbValue>& values) {
  return BoGetSqlValueInt(kPW, sql, false, 0, values);
}

/// The SKU's product; raises when it is missing.
TBoPRPRODUCT* productOf(TBoPRSKU* sku) {
  TBoPRPRODUCT* product = sku->PRODUCTID_PRPRODUCT(anfLoadFromDB, afNothing);
  if (product == nullptr)
    throw std::runtime_error("Product " + sku->PRODUCTID_Field().AsString() + " of SKU " +
                             sku->SKUID_Field().AsString() + " not found.");
  return product;
}

/// The subclass of the SKU's product; raises when the product or its subclass is missing.
TBoPRPSUBCLASS* subclassOf(TBoPRSKU* sku) { return productOf(sku)->getPSubclass(); }

void setIfEmpty(TBOField& field, const std::string& value) {
  if (field.AsString().empty()) field.SetAsString(value);
}

/// Stores what the preparation changed of the line and its tax rows (new, changed, to delete),
/// all or nothing; each write keeps or sets the row's marker.
/// Stores what the completion changed; the line's version as it then stands: the one it was
/// read in, or the one this write made.
std::int64_t storePreparedLine(TBOPWOrderDetail& line) {
  std::optional<std::int64_t> version = line.RecordVersion();
  std::vector<TBusinessObject*> rows;
  if (line.isModified()) rows.push_back(&line);
  // Only a tax calculation instantiates the map; otherwise nothing of it changed.
  if (TBOMap* taxes = line.PWORDERDETAILTAXES_Map("", false, true, true))
    for (std::size_t i = 0; i < taxes->count(); ++i)
      if (taxes->getItem(i)->isModified()) rows.push_back(taxes->getItem(i));
  if (rows.empty()) return version.value_or(-1);
  StartHotTransaction(kPW, true);
  try {
    for (TBusinessObject* row : rows) row->WriteToDB();
    if (rows.front() == &line)
      version = std::stoll(BoGetSqlValueStr(
          kPW, "SELECT RDB$RECORD_VERSION FROM PWORDERDETAIL WHERE ORDERDETAILID = ?", true, "-1",
          {TDbValue(line.ORDERDETAILID_Field().AsString())}));
  } catch (...) {
    RollbackHotTransaction(kPW, true);
    throw;
  }
  CommitHotTransaction(kPW, true);
  return version.value_or(-1);
}

}  // namespace

TCurrency CurrencyOf(double value) { return std::llround(value * kUnit); }

double CurrencyToDouble(TCurrency value) { return static_cast<double>(value) / kUnit; }

void MarkRowsForResend(const std::string& table, const std::string& condition,
                       const std::vector<TDbValue>& values) {
  TParams params;
  for (const TDbValue& v : values) params.push_back({"VALUE", v});
  StartHotTransaction(kPW, true);
  try {
    BoExecSQL(
        kPW,
        "UPDATE " + table + " SET OPTYPE='U' WHERE (OPTYPE IS NULL OR OPTYPE ='') AND " + condition,
        true, &params);
  } catch (...) {
    RollbackHotTransaction(kPW, true);
    throw;
  }
  CommitHotTransaction(kPW, true);
}

void MarkInvoicedOrdersForResend() {
  const std::vector<std::string> orders = firstColumn(
      "SELECT ORDERID FROM PWORDER WHERE OPTYPE IS NOT NULL AND OPTYPE<>'' AND "
      "INVOICEID IS NOT NULL AND INVOICEID <> 'N/A'",
      {});
  for (const std::string& orderId : orders) {
    for (const std::string& lineId :
         firstColumn("SELECT ORDERDETAILID FROM PWORDERDETAIL WHERE ORDERID = ?", {orderId}))
      for (const char* table :
           {"PWORDERDETAILTAXES", "PWODSPLITREP", "PWNONLISTEDPROD", "PWORDERDETAIL"})
        MarkRowsForResend(table, "ORDERDETAILID = ?", {lineId});
    for (const std::string& invoiceId :
         firstColumn("SELECT INVOICEID FROM PWINVOICE WHERE ORDERID = ?", {orderId}))
      for (const char* table : {"PWINVOICETAXES", "PWINVOICE"})
        MarkRowsForResend(table, "INVOICEID = ?", {invoiceId});
    for (const char* table : {"PWPAYMENT", "PWINVDELSLIP"})
      MarkRowsForResend(table, "ORDERID = ?", {orderId});
  }
}

void PrepareOrderDetailForUpload(TBOPWOrderDetail* line, const std::string& cashId) {
  if (line == nullptr) return;
  if (line->PCLASSID_Field().AsString().empty() || line->PSUBCLASSID_Field().AsString().empty()) {
    if (TBoPRSKU* sku = line->getSKU(anfNilIfNotInDb)) {
      TBoPRPRODUCT* product = productOf(sku);
      line->PCLASSID_Field().SetAsString(product->PCLASSID_Field().AsString());
      line->PSUBCLASSID_Field().SetAsString(product->PSUBCLASSID_Field().AsString());
    }
  }
  setIfEmpty(line->DISCOUNTTYPEID_Field(), "NA");
  setIfEmpty(line->CREATIONBRANCHID_Field(), cashId.substr(0, 2));
  if (line->SALEHOUR0_23_Field().AsString().empty()) {
    char hour[8];
    std::snprintf(hour, sizeof hour, "%02d", DecodeTime(Now()).Hour);
    line->SALEHOUR0_23_Field().SetAsString(hour);
  }
  if (!line->TAXCLASSID_Field().AsString().empty() && !line->TAXDEFID_Field().AsString().empty())
    return;
  setIfEmpty(line->TAXCLASSID_Field(), FindTaxClassId(line));
  setIfEmpty(line->TAXDEFID_Field(), FindTaxDefId(line, cashId));
  if (!line->isClosed()) line->CalculateTaxes(false);
}

TLinePreparation PrepareMarkedOrderLines(const std::string& cashId) {
  TBOMap lines(false, true);
  // An order owned by another station is not written here: it is not sent before it comes back.
  lines.LoadBySQL(kPW,
                  "SELECT D.*, D.RDB$RECORD_VERSION FROM PWORDERDETAIL D LEFT JOIN PWORDER O ON "
                  "O.ORDERID = D.ORDERID WHERE D.OPTYPE IN ('I', 'U') AND (O.OWNERSHIP IS NULL "
                  "OR O.OWNERSHIP = '') ORDER BY D.ORDERDETAILID",
                  {}, TBOPWOrderDetail::StaticClassInfo(), true, true, true, false, true);
  TLinePreparation done;
  for (std::size_t i = 0; i < lines.count(); ++i) {
    auto* line = static_cast<TBOPWOrderDetail*>(lines.getItem(i));
    try {
      PrepareOrderDetailForUpload(line, cashId);
      done.prepared[line->ORDERDETAILID_Field().AsString()] = storePreparedLine(*line);
    } catch (const std::exception& e) {
      done.failed.push_back(
          {line->ORDERID_Field().AsString(), line->ORDERDETAILID_Field().AsString(), e.what()});
    }
  }
  return done;
}

std::string FindTaxClassId(TBOPWOrderDetail* line) {
  TBoPRSKU* sku = line->getSKU(anfNilIfNotInDb);
  if (sku == nullptr) return "";
  TBoPRPSUBCLASS* subclass = subclassOf(sku);
  std::string taxClass = subclass->TAXCLASSID_Field().AsString();
  if (YNToBool(subclass->ELETAXCLOVERRIDE_Field().AsString())) {
    ElementTaxClass(taxClass, sku->dim1());
    ElementTaxClass(taxClass, sku->dim3());
    ElementTaxClass(taxClass, sku->dim2());
  }
  return taxClass;
}

void ElementTaxClass(std::string& taxClass, const std::string& elementId) {
  if (elementId.empty()) return;
  TBoPRELEM* element = TBoPRELEM::getInstance(elementId, anfNilIfNotInDb, afNothing);
  if (element != nullptr && !element->TAXCLASSID_Field().AsString().empty())
    taxClass = element->TAXCLASSID_Field().AsString();
}

std::string FindTaxDefId(TBOPWOrderDetail* line, const std::string& cashId) {
  TBoPRSKU* sku = line->getSKU(anfNilIfNotInDb);
  if (sku == nullptr) return "";
  const std::string subclassTaxClass = subclassOf(sku)->TAXCLASSID_Field().AsString();
  const std::string ownTaxClass = line->TAXCLASSID_Field().AsString();
  const std::string taxClass = ownTaxClass.empty() ? FindTaxClassId(line) : ownTaxClass;
  TBoPRSALESBRANCH* branch =
      TBoPRSALESBRANCH::getInstance(cashId.substr(0, 2), anfNilIfNotInDb, afNothing);
  if (branch == nullptr) return "";
  // The line's order must exist: a line without its order is not uploaded.
  line->ORDERID_PWORDER(anfLoadFromDB, afNothing);
  if (taxClass == "NA") return "NA";
  const std::string zone = branch->TAXZONEID_Field().AsString();
  for (const std::string& candidate : {taxClass, subclassTaxClass})
    if (TBoPRTAXCLASSDEFBYZONE* row =
            TBoPRTAXCLASSDEFBYZONE::getInstance(candidate, zone, zone, anfNilIfNotInDb, afNothing))
      return row->TAXDEFID_Field().AsString();
  throw std::runtime_error("No tax definition for tax class " + taxClass + " in tax zone " + zone +
                           ".");
}

TOrderTotals ComputeOrderTotals(const std::string& orderId, const std::string& invoiceId) {
  const std::string filter = invoiceId.empty() ? "" : " AND INVOICEID = ?";
  std::vector<TDbValue> keys{orderId};
  if (!invoiceId.empty()) keys.emplace_back(invoiceId);

  struct TLine {
    std::string id;
    TCurrency amount;
  };
  std::vector<TLine> lines;
  forEachRow(
      "SELECT ORDERDETAILID, QTY, SELLPRICE FROM PWORDERDETAIL WHERE ORDERID = ? AND (OPTYPE IS "
      "NULL OR OPTYPE <> 'D')" +
          filter,
      keys, [&](TIBSQL& q) {
        lines.push_back({q.Field(0).AsString(), centsOf(static_cast<double>(q.Field(1).AsInt64()) *
                                                        q.Field(2).AsDouble())});
      });
  // An invoice without lines of its own on an order of one invoice and no invoiced line: the
  // whole order is its invoice.
  if (!invoiceId.empty() && lines.empty() &&
      countOf("SELECT COUNT(*) FROM PWINVOICE WHERE ORDERID = ?", {orderId}) <= 1 &&
      countOf("SELECT COUNT(*) FROM PWORDERDETAIL WHERE ORDERID = ? AND INVOICEID IS NOT NULL "
              "AND INVOICEID <> ''",
              {orderId}) == 0)
    return ComputeOrderTotals(orderId, "");

  TOrderTotals totals;
  std::array<double, 3> taxes{};
  for (const TLine& line : lines) {
    totals.subtotal += line.amount;
    std::size_t position = 0;
    forEachRow(
        "SELECT TAXAMOUNT FROM PWORDERDETAILTAXES WHERE ORDERDETAILID = ? AND (OPTYPE IS NULL OR "
        "OPTYPE <> 'D') ORDER BY APPLYORDER, TAXID",
        {line.id}, [&](TIBSQL& q) {
          if (position < taxes.size() && !q.Field(0).IsNull())
            taxes[position] += q.Field(0).AsDouble();
          ++position;
        });
  }
  totals.tax1 = centsOf(taxes[0]);
  totals.tax2 = centsOf(taxes[1]);
  totals.tax3 = centsOf(taxes[2]);
  totals.taxTotal = totals.tax1 + totals.tax2 + totals.tax3;
  totals.deliveryCharges = currencyOf(
      "SELECT SUM(COALESCE(EXPEDITEAMOUNT, 0) + COALESCE(SHIPPINGCHARGES, 0) + "
      "COALESCE(USREXPEDITEAMOUNT, 0) + COALESCE(OVERSIZEAMOUNT, 0)) FROM PWINVDELSLIP WHERE "
      "ORDERID = ?" +
          filter,
      keys);
  totals.total = totals.taxTotal + totals.subtotal;
  totals.subtotal -= totals.deliveryCharges;
  totals.extraCharges = totals.deliveryCharges;
  totals.amountPaid = currencyOf(
      "SELECT SUM(AMOUNTPAID) FROM PWPAYMENT WHERE ORDERID = ? AND PAYMENTTYPEID NOT IN "
      "('CAC','DEP')" +
          filter,
      keys);
  return totals;
}

void CopyMatchingFields(TBoPWSTATORDERDETAIL& statRow, TBOPWOrderDetail& line) {
  for (const auto& field : statRow.Fields()) {
    if (field->isReadOnly()) continue;
    if (TBOField* source = line.FindField(field->FieldName())) field->AssignFromBoField(*source);
  }
}

void CompleteStatOrderDetail(TBoPWSTATORDERDETAIL& statRow, const std::string& cashId) {
  statRow.SENDTOCENTRAL_Field().SetAsString("Y");
  statRow.STATBYCASHID_Field().SetAsString(cashId);
  const double share = statRow.PERCENTAGE_Field().AsFloat() / 100;
  const double qty = statRow.QTY_Field().AsInteger();
  statRow.PRORATASELLLINETOT_Field().SetAsFloat(share * qty * statRow.SELLPRICE_Field().AsFloat());
  statRow.PRORATASCANLINETOT_Field().SetAsFloat(share * qty * statRow.PKPRICE1_Field().AsFloat());
  statRow.WriteToDB();
}

void WriteStatOrderDetails(const std::vector<TBOPWOrderDetail*>& sentLines,
                           const std::string& branchId, const std::string& cashId, bool& written) {
  for (TBOPWOrderDetail* line : sentLines) {
    const std::string invoiceId = line->INVOICEID_Field().AsString();
    const std::string marker = line->OPTYPE_Field().AsString();
    if (invoiceId.empty() || invoiceId == "N/A" || invoiceId == "NA" || marker.empty() ||
        marker == "D" || line->CREATIONBRANCHID_Field().AsString() != branchId)
      continue;
    written = true;
    const std::string lineId = line->ORDERDETAILID_Field().AsString();
    auto write = [&](const std::string& employeeId, double percentage) {
      TBoPWSTATORDERDETAIL* statRow =
          TBoPWSTATORDERDETAIL::getInstance(lineId, employeeId, anfCreateEmptyIfNotInDB, afNothing);
      CopyMatchingFields(*statRow, *line);
      statRow->PERCENTAGE_Field().SetAsFloat(percentage);
      CompleteStatOrderDetail(*statRow, cashId);
    };
    const std::vector<TBoPWODSPLITREP*> reps = Rows<TBoPWODSPLITREP>(line->PWODSPLITREP_Map());
    if (reps.empty()) write(line->SALESREPEMPLID_Field().AsString(), 100);
    for (TBoPWODSPLITREP* rep : reps)
      write(rep->EMPLOYEEID_Field().AsString(), rep->PERCENTAGE_Field().AsFloat());
  }
}

}  // namespace kestrune
