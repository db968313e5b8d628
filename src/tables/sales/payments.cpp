/*
 * Sorts payment types and payment rows into kinds by comparing their codes and amount signs. Each
 * payment predicate looks up the row's payment type through PaymentType and treats a missing type
 * as "not of that kind". Before a payment row is written, an invoice id of "N/A" or "NA" becomes
 * null.
 */
#include "tables/sales/payments.hpp"

#include "common/text_utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

bool TBoPRPAYMENTTYPE::isFortivaOrSynchrony() { return isFortiva() || isSynchrony(); }
bool TBoPRPAYMENTTYPE::isPaybrightOrSezzle() { return isPaybright() || isSezzle(); }
bool TBoPRPAYMENTTYPE::isFortiva() { return CARDEQUIVAL_Field().AsString() == "FRTIVA"; }
bool TBoPRPAYMENTTYPE::isSynchrony() { return CARDEQUIVAL_Field().AsString() == "SYNC"; }
bool TBoPRPAYMENTTYPE::isPaybright() { return CARDEQUIVAL_Field().AsString() == "PAYB"; }
bool TBoPRPAYMENTTYPE::isSezzle() { return CARDEQUIVAL_Field().AsString() == "SEZ"; }
bool TBoPRPAYMENTTYPE::isCorvaneHouseCredit() { return PAYMENTTYPEID_Field().AsString() == "WCC"; }

// Matches "PT_GROUP" anywhere in the id, not only at its start.
bool TBoPRPAYMENTTYPE::isGrouper() {
  return PAYMENTTYPEID_Field().AsString().find("PT_GROUP") != std::string::npos;
}

bool TBoPRPAYMENTTYPE::isVenuetizePaymentType() {
  return PAYMENTTYPEID_Field().AsString() == "VEN";
}

// A zero AMOUNTPAID still counts when PREAUTHAMOUNT is positive, so such a row is both a pre-auth
// and a post-auth.
bool TBoPWPAYMENT::isPreAuth() {
  return PROCESSED_Field().AsString() == "2" && AMOUNTPAID_Field().AsFloat() >= 0 &&
         PREAUTHAMOUNT_Field().AsFloat() > 0;
}

// Only the sign is checked, so every pre-auth and every zero-amount row is also a post-auth.
bool TBoPWPAYMENT::isPostAuth() { return AMOUNTPAID_Field().AsFloat() >= 0; }

// With PROCESSED "2", a row is either a refund (amount below 0) or a post-auth, never both.
bool TBoPWPAYMENT::isRefund() {
  return PROCESSED_Field().AsString() == "2" && AMOUNTPAID_Field().AsFloat() < 0;
}

// Trim and LowerCase let " Change " or "CHANGE" match too.
bool TBoPWPAYMENT::isChange() {
  return PAYMENTTYPEID_Field().AsString() == "C01" &&
         LowerCase(Trim(AUTHOFOR_Field().AsString())) == "change" &&
         AMOUNTPAID_Field().AsFloat() < 0;
}

// An empty PAYMENTTYPEID gives null without a lookup.
TBoPRPAYMENTTYPE* TBoPWPAYMENT::PaymentType() {
  const std::string typeId = PAYMENTTYPEID_Field().AsString();
  return typeId.empty() ? nullptr
                        : TBoPRPAYMENTTYPE::getInstance(typeId, anfNilIfNotInDb, afNothing);
}

bool TBoPWPAYMENT::isCorvaneHouseCreditPayment() {
  TBoPRPAYMENTTYPE* type = PaymentType();
  return type != nullptr && type->isCorvaneHouseCredit();
}

bool TBoPWPAYMENT::isFortivaOrSynchronyPayment() {
  TBoPRPAYMENTTYPE* type = PaymentType();
  return type != nullptr && type->isFortivaOrSynchrony();
}

bool TBoPWPAYMENT::isPayBrightOrSezzlePayment() {
  TBoPRPAYMENTTYPE* type = PaymentType();
  return type != nullptr && type->isPaybrightOrSezzle();
}

bool TBoPWPAYMENT::isVenuetizePayment() {
  TBoPRPAYMENTTYPE* type = PaymentType();
  return type != nullptr && type->isVenuetizePaymentType();
}

void TBoPWPAYMENT::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                             bool raiseIfNothingToDo,
                             bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                             bool doOptLockCheck) {
  // Only an initialized, non-null field is looked at, so an untouched INVOICEID is not marked
  // changed.
  if (INVOICEID_Field().isInitialized() && !INVOICEID_Field().isNull()) {
    const std::string invoiceId = INVOICEID_Field().AsString();
    if (invoiceId == "N/A" || invoiceId == "NA") INVOICEID_Field().Clear();
  }
  TBasePWPAYMENT::WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
                            checkAndClipStringFieldsToMaxCapacityIfNecessary, doOptLockCheck);
}

}  // namespace kestrune
