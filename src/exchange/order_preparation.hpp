// Orders made ready for the upload: the rows an invoiced order must send again, the completion of
// an order line, the totals its header and invoices carry, and the statistics rows of an accepted
// order. Everything works on the calling thread's "BO_PW" and "BO_PR" connections; every value
// in the statements is bound.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/db_value.hpp"

namespace kestrune {

class TBOPWOrderDetail;
class TBoPWORDER;
class TBoPWSTATORDERDETAIL;

/// A currency amount in ten-thousandths of the unit: sums of amounts are exact.
using TCurrency = std::int64_t;

/// The amount nearest to a floating-point value.
TCurrency CurrencyOf(double value);
/// The amount as a floating-point number.
double CurrencyToDouble(TCurrency value);

/// The totals an order header or one invoice carries.
struct TOrderTotals {
  /// Tax total plus the line amounts (delivery charges included).
  TCurrency total = 0;
  /// The line amounts less the delivery charges.
  TCurrency subtotal = 0;
  TCurrency taxTotal = 0;
  /// Payments but deposits and "CAC".
  TCurrency amountPaid = 0;
  /// Sums of each line's first, second and third tax row, each rounded to 0.01.
  TCurrency tax1 = 0;
  TCurrency tax2 = 0;
  TCurrency tax3 = 0;
  TCurrency deliveryCharges = 0;
  /// The same as the delivery charges.
  TCurrency extraCharges = 0;
};

/// Marks "U", in a transaction of its own, the unmarked rows of the table that meet the
/// condition (its "?" take `values`); rolls back and raises again on failure.
void MarkRowsForResend(const std::string& table, const std::string& condition,
                       const std::vector<TDbValue>& values);

/// Every unmarked line, line tax, split, non-listed product, invoice, invoice tax, payment and
/// delivery slip of a marked order with an invoice number ("N/A" is none) is marked "U", so the
/// invoiced order travels whole.
void MarkInvoicedOrdersForResend();

/// Completes a line in memory before it is sent: class and subclass from its product, discount
/// type "NA", creation branch and sale hour of this station, tax class and definition and then
/// the taxes of an open line when one of the two was missing. Raises when the product, its
/// subclass or the tax definition cannot be found.
void PrepareOrderDetailForUpload(TBOPWOrderDetail* line, const std::string& cashId);

/// A changed line that could not be completed or stored, and why.
struct TUnpreparedLine {
  std::string orderId;
  std::string lineId;
  std::string error;
};

/// What PrepareMarkedOrderLines did with the changed lines.
struct TLinePreparation {
  /// The lines completed and stored (or found complete): each id with the line's version as
  /// stored then.
  std::map<std::string, std::int64_t> prepared;
  /// The lines that could not be completed or stored (their order must wait: what memory holds
  /// of them is not what is stored).
  std::vector<TUnpreparedLine> failed;
};

/// Completes every line marked "I" or "U" (but those of an order another station owns) and
/// stores what that changed, with the tax rows it computed, marked, in one transaction a line:
/// the head office then gets the line with those taxes, and the order's totals, read from the
/// store database, match them. A line added or marked after this, or of an order owned now, is
/// in neither list; one changed after this is read since in another version.
TLinePreparation PrepareMarkedOrderLines(const std::string& cashId);

/// The line's tax class: its product subclass's, or, when the subclass lets elements override
/// it, the last of the SKU's dim1, dim3, dim2 elements that has one; empty without SKU.
std::string FindTaxClassId(TBOPWOrderDetail* line);

/// The line's tax definition in this station's branch tax zone, for the line's own tax class
/// (FindTaxClassId's when it has none); empty without SKU or branch, "NA" for the tax class
/// "NA". Falls back on the subclass's tax class; raises when neither has a definition for the
/// zone.
std::string FindTaxDefId(TBOPWOrderDetail* line, const std::string& cashId);

/// The element's tax class replaces taxClass when the element exists and has one.
void ElementTaxClass(std::string& taxClass, const std::string& elementId);

/// The totals of the order, or of one invoice of it. Lines and tax rows without marker count;
/// the tax rows of a line are taken in application order.
TOrderTotals ComputeOrderTotals(const std::string& orderId, const std::string& invoiceId);

/// Takes into every writable field of the statistics row the line's field of the same name.
void CopyMatchingFields(TBoPWSTATORDERDETAIL& statRow, TBOPWOrderDetail& line);

/// The statistics row's own fields (waiting for the central station, this cash, prorated line
/// totals), then its write.
void CompleteStatOrderDetail(TBoPWSTATORDERDETAIL& statRow, const std::string& cashId);

/// The statistics rows of an accepted order from its sent lines: one per sales representative
/// of each changed line, not marked "D", invoiced at this branch. `written` is set before the
/// first row is written; raises when a row cannot be written.
void WriteStatOrderDetails(const std::vector<TBOPWOrderDetail*>& sentLines,
                           const std::string& branchId, const std::string& cashId, bool& written);

}  // namespace kestrune
