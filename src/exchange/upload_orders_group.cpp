#include "exchange/upload_orders_group.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "db/bo_connections.hpp"
#include "exchange/order_preparation.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/order_tables.hpp"
#include "tables/sales/orders.hpp"
#include "tables/store/repair_orders.hpp"

namespace kestrune {

namespace {

constexpr const char* kPW = "BO_PW";

std::string text(TBusinessObject& row, const char* column) {
  return row.FieldByName(column).AsString();
}

/// The order id when that order is in the database; empty otherwise.
std::string existingOrder(const std::string& orderId) {
  if (orderId.empty()) return "";
  return TBoPWORDER::getInstance(orderId, anfNilIfNotInDb, afNothing) != nullptr ? orderId : "";
}

/// The order of a line; raises when the line is missing.
std::string orderOfLine(const std::string& lineId) {
  TBOPWOrderDetail* line = TBOPWOrderDetail::getInstance(lineId, anfNilIfNotInDb, afNothing);
  if (line == nullptr) throw std::runtime_error("Order line " + lineId + " not found.");
  return line->ORDERID_Field().AsString();
}

/// The value of a link column; raises when it is empty.
std::string link(TBusinessObject& row, const char* column) {
  const std::string value = text(row, column);
  if (value.empty()) throw std::runtime_error(std::string("Empty ") + column + ".");
  return value;
}

/// The order of a repair header, empty when the order is missing; raises without the repair.
std::string orderOfRepair(const std::string& repairId) {
  TBoPWREPAIRHEADER* repair = TBoPWREPAIRHEADER::getInstance(repairId, anfNilIfNotInDb, afNothing);
  if (repair == nullptr) throw std::runtime_error("Repair " + repairId + " not found.");
  return existingOrder(repair->ORDERID_Field().AsString());
}

std::string orderOfInvoiceTax(TBusinessObject& row) {
  TBoPWINVOICE* invoice =
      TBoPWINVOICE::getInstance(text(row, "INVOICEID"), anfNilIfNotInDb, afNothing);
  return invoice == nullptr ? "" : existingOrder(invoice->ORDERID_Field().AsString());
}

std::string orderOfCaractValue(TBusinessObject& row) {
  const std::string repairId = text(row, "REPAIRHEADERID");
  if (!repairId.empty()) return orderOfRepair(repairId);
  const std::string nlpId = text(row, "NLP_ID");
  if (nlpId.empty()) return "";
  if (TBoPWNONLISTEDPROD::getInstance(nlpId, anfNilIfNotInDb, afNothing) == nullptr)
    throw std::runtime_error("Non-listed product " + nlpId + " not found.");
  return existingOrder(orderOfLine(nlpId));
}

/// Invoiced orders travel whole; every changed line is completed, and stored with the taxes it
/// computed, before anything is gathered. An order with a line that could not be is held back.
std::vector<std::string> prepareOrders(TUploadRun& run) {
  MarkInvoicedOrdersForResend();
  TLinePreparation preparation = PrepareMarkedOrderLines(run.thread.getParamValue("CASH_ID"));
  std::vector<std::string> held;
  for (const TUnpreparedLine& line : preparation.failed) {
    run.thread.Log("PWORDERDETAIL " + line.lineId + ": " + line.error + " Kept for a later run.",
                   run.groupNode, TLogType::ltError);
    held.push_back(line.orderId);
  }
  run.preparedLines = std::move(preparation.prepared);
  return held;
}

void setTaxOpType(void* item, TBusinessObject& row) {
  // A tax row that travels only because its line is new.
  if (text(row, "OPTYPE").empty()) static_cast<interim::Torderdetailtax*>(item)->optype = "I";
}

void setProductId(void* item, TBusinessObject& row) {
  static_cast<interim::Torderdetail*>(item)->productid = BoGetSqlValueStr(
      "BO_PR", "SELECT PRODUCTID FROM PRSKU WHERE SKUID = ?", false, "", {text(row, "SKUID")});
}

void setInvoiceTotals(void* item, TBusinessObject& row) {
  auto& invoice = *static_cast<interim::Tinvoice*>(item);
  const TOrderTotals totals = ComputeOrderTotals(text(row, "ORDERID"), text(row, "INVOICEID"));
  invoice.total = CurrencyToDouble(totals.total);
  invoice.subtotal = CurrencyToDouble(totals.subtotal);
  invoice.xcharges = CurrencyToDouble(totals.extraCharges);
  invoice.amountpaid = CurrencyToDouble(totals.amountPaid);
}

void completeOrderItem(void* item, TBusinessObject& row) {
  auto& order = *static_cast<interim::Torder*>(item);
  const std::string orderId = text(row, "ORDERID");
  if (order.custzipcode.empty()) order.custzipcode = "55555";
  const TOrderTotals totals = ComputeOrderTotals(orderId, "");
  order.total = CurrencyToDouble(totals.total);
  order.subtotal = CurrencyToDouble(totals.subtotal);
  order.amountpaid = CurrencyToDouble(totals.amountPaid);
  order.xcharges = CurrencyToDouble(totals.extraCharges);
  order.shippingcharges = CurrencyToDouble(totals.deliveryCharges);
  order.tax1 = CurrencyToDouble(totals.tax1);
  order.tax2 = CurrencyToDouble(totals.tax2);
  order.tax3 = CurrencyToDouble(totals.tax3);
  static constexpr std::array<const char*, 6> kSentAsIs{"QU", "11", "12", "13", "14", "16"};
  if (std::find(kSentAsIs.begin(), kSentAsIs.end(), order.ordertype) != kSentAsIs.end()) return;
  // A return without any sold line.
  const bool noPositiveLine =
      BoGetSqlValueStr(kPW, "SELECT COUNT(*) FROM PWORDERDETAIL WHERE ORDERID = ? AND QTY > 0",
                       false, "", {orderId}) == "0";
  order.ordertype = noPositiveLine && totals.subtotal < 0 ? "2" : "";
}

/// From the lines as they were sent, completions included: they are not read again.
void writeStatRows(const std::string&, const std::vector<TBusinessObject*>& sent, TUploadRun& run) {
  try {
    std::vector<TBOPWOrderDetail*> lines;
    for (TBusinessObject* row : sent)
      if (auto* line = dynamic_cast<TBOPWOrderDetail*>(row)) lines.push_back(line);
    WriteStatOrderDetails(lines, run.who.branchId, run.thread.getParamValue("CASH_ID"),
                          run.statsRowsWritten);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Could not write local StatOrderDetail: ") + e.what());
  }
}

/// A sent invoice takes its order off that invoice. The order is the header of the invoice's
/// send list, whose clearing write (last of the list) stores it with the row's own check.
void releaseInvoicedOrder(TBusinessObject& row) {
  auto* invoice = dynamic_cast<TBoPWINVOICE*>(&row);
  if (invoice == nullptr || invoice->OPTYPE_Field().AsString() == "D") return;
  TBoPWORDER* order = invoice->ORDERID_PWORDER(anfLoadFromDB, afNothing);
  if (order != nullptr) order->INVOICEID_Field().Clear();
}

/// An order owned elsewhere waits until its owner gives it back, and one with a changed line
/// this run did not complete (added, marked or changed again since, or its order owned then)
/// until the next run completes it; the others may update their repairs at the head office.
bool readyToSend(TBusinessObject* order, const std::vector<TBusinessObject*>& sent, void* request,
                 TUploadRun& run) {
  if (order != nullptr && !text(*order, "OWNERSHIP").empty()) return false;
  for (TBusinessObject* row : sent) {
    auto* line = dynamic_cast<TBOPWOrderDetail*>(row);
    if (line == nullptr) continue;
    const std::string marker = line->OPTYPE_Field().AsString();
    const std::string id = line->ORDERDETAILID_Field().AsString();
    const auto prepared = run.preparedLines.find(id);
    if ((marker == "I" || marker == "U") &&
        (prepared == run.preparedLines.end() || line->RecordVersion() != prepared->second)) {
      run.thread.Log("Order " + line->ORDERID_Field().AsString() +
                         " waits for the next run: its line " + id +
                         " changed after this run completed its lines.",
                     run.groupNode);
      return false;
    }
  }
  static_cast<interim::TManageOrderInput*>(request)->isAllowedToUpdateRepairs = true;
  return true;
}

}  // namespace

const TUploadGroup& OrdersGroup() {
  static const TUploadGroup g{
      .alias = kPW,
      .headerTable = "PWORDER",
      .keyColumn = "ORDERID",
      .requestKey = "orderid",
      .headerItem = "orderHeader",
      .children =
          {{.table = "PWORDERDETAILTAXES",
            .requestField = "orderDetailTaxes",
            .linkColumn = nullptr,
            .headerKeyOf =
                [](TBusinessObject& row) { return orderOfLine(text(row, "ORDERDETAILID")); },
            .select = "SELECT A.*, A.RDB$RECORD_VERSION FROM PWORDERDETAILTAXES A LEFT JOIN "
                      "PWORDERDETAIL B ON "
                      "A.ORDERDETAILID = B.ORDERDETAILID WHERE (A.OPTYPE IS NOT NULL AND A.OPTYPE "
                      "<> '') OR B.OPTYPE = 'I'",
            .completeItem = setTaxOpType},
           {.table = "PWINVOICETAXES",
            .requestField = "invoiceTaxes",
            .linkColumn = nullptr,
            .headerKeyOf = orderOfInvoiceTax,
            .skipWithoutHeader = true},
           {.table = "PWODSPLITREP",
            .requestField = "ODSplitReps",
            .linkColumn = nullptr,
            .headerKeyOf =
                [](TBusinessObject& row) { return orderOfLine(link(row, "ORDERDETAILID")); }},
           {.table = "PWREPAIRDETAIL",
            .requestField = "repairdetails",
            .linkColumn = nullptr,
            .headerKeyOf =
                [](TBusinessObject& row) { return orderOfRepair(link(row, "REPAIRHEADERID")); },
            .skipWithoutHeader = true},
           {.table = "PWCARACTVALUE",
            .requestField = "caractvalues",
            .linkColumn = nullptr,
            .headerKeyOf = orderOfCaractValue,
            .skipWithoutHeader = true,
            .select = "SELECT A.*, A.RDB$RECORD_VERSION FROM PWCARACTVALUE A  WHERE A.OPTYPE IS "
                      "NOT NULL AND A.OPTYPE "
                      "<> ''"},
           {.table = "PWNONLISTEDPROD",
            .requestField = "nonListedProds",
            .linkColumn = nullptr,
            .headerKeyOf =
                [](TBusinessObject& row) {
                  return existingOrder(orderOfLine(link(row, "ORDERDETAILID")));
                },
            .skipWithoutHeader = true},
           {.table = "PWORDERDETAIL",
            .requestField = "orderDetails",
            .linkColumn = "ORDERID",
            .completeItem = setProductId},
           {.table = "PWINVOICE",
            .requestField = "invoices",
            .linkColumn = nullptr,
            .headerKeyOf = [](TBusinessObject& row) { return existingOrder(text(row, "ORDERID")); },
            .skipWithoutHeader = true,
            .completeItem = setInvoiceTotals},
           {.table = "PWPAYMENT", .requestField = "payments", .linkColumn = "ORDERID"},
           {.table = "PWREPAIRHEADER",
            .requestField = "repairheaders",
            .linkColumn = "ORDERID",
            .noHeaderLine =
                [](TBusinessObject& row) {
                  return "Repair " + text(row, "REPAIRHEADERID") +
                         " has no order associated to it. Therefore the modifications to it "
                         "cannot be sent by the agent.";
                }},
           {.table = "PWINVDELSLIP", .requestField = "invdelslips", .linkColumn = "ORDERID"},
           {.table = "PWEXTWARR",
            .requestField = "extwarrs",
            .linkColumn = nullptr,
            .headerKeyOf =
                [](TBusinessObject& row) { return orderOfLine(link(row, "WARRODID")); }}},
      .lookup = THeaderLookup::LoadFromDb,
      .itemForEveryHeader = true,
      .headerSelect = "",
      .trailingBlank = false,
      .rules = {{"PWORDERDETAIL", "psclassid", "PSUBCLASSID"},
                {"PWORDERDETAIL", "lockedsubcomp", nullptr},
                {"PWREPAIRDETAIL", "operatoremplyid", "OPERATOREMPLID"},
                {"PWREPAIRDETAIL", "partsku", "PART_SKU"},
                {"PWREPAIRDETAIL", "laborsku", "LABOR_SKU"},
                {"PWREPAIRHEADER", "invoice", "INVOICEID"},
                {"PWREPAIRHEADER", "appraisal_text", "APPARISAL_TEXT"},
                {"PWREPAIRHEADER", "messages_sms_or_email", "MSG_SMS_OR_EMAIL"},
                {"PWREPAIRHEADER", "repairprice", nullptr}},
      .ops = ManageOps<interim::kManageOrder>(),
      .groupLine = "Processing order tables...",
      .sendingLine = "Processing all the orders loaded in cache (",
      .successNoun = "Order ",
      .errorNoun = "Error returned while processing order ",
      .noneLine = "No orders to send",
      .summaryStatus = true,
      .onAccepted = writeStatRows,
      .beforeSend = readyToSend,
      .beforeLoad = prepareOrders,
      .completeHeaderItem = completeOrderItem,
      .finalMessage = "RQ7745_CUSTOMERORDER has an invoice number",
      .exceptionLine = "Error while processing order ",
      .beforeClear = releaseInvoicedOrder};
  return g;
}

}  // namespace kestrune
