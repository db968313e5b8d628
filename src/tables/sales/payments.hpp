// Payments and payment types: the tender kinds and the payment's write rule.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPRPAYMENTTYPE final : public TBasePRPAYMENTTYPE {
 public:
  TBoPRPAYMENTTYPE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPAYMENTTYPE(aPK, aBOAlias) {}
  /// isFortiva, else isSynchrony.
  bool isFortivaOrSynchrony();
  /// isPaybright, else isSezzle.
  bool isPaybrightOrSezzle();
  /// CARDEQUIVAL is exactly "FRTIVA".
  bool isFortiva();
  /// CARDEQUIVAL is exactly "SYNC".
  bool isSynchrony();
  /// CARDEQUIVAL is exactly "PAYB".
  bool isPaybright();
  /// CARDEQUIVAL is exactly "SEZ".
  bool isSezzle();
  /// PAYMENTTYPEID is exactly "WCC": the house credit.
  bool isCorvaneHouseCredit();
  /// PAYMENTTYPEID holds "PT_GROUP" anywhere.
  bool isGrouper();
  /// PAYMENTTYPEID is exactly "VEN".
  bool isVenuetizePaymentType();
};

class TBoPWPAYMENT final : public TBasePWPAYMENT {
 public:
  TBoPWPAYMENT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWPAYMENT(aPK, aBOAlias) {}
  /// PROCESSED "2", an amount of 0 or more and a pre-authorised amount.
  bool isPreAuth();
  /// An amount of 0 or more.
  bool isPostAuth();
  /// PROCESSED "2" and a negative amount.
  bool isRefund();
  /// Change given back: type "C01", AUTHOFOR "change" in any case and blanks, a negative amount.
  bool isChange();
  bool isCorvaneHouseCreditPayment();
  bool isFortivaOrSynchronyPayment();
  bool isPayBrightOrSezzlePayment();
  bool isVenuetizePayment();
  /// An INVOICEID of "NA" or "N/A" is stored null.
  void WriteToDB(TBOUpdateKind aBOUpdateKind = boukUnknown, bool reloadAfterWrite = true,
                 bool raiseIfNothingToDo = true,
                 bool checkAndClipStringFieldsToMaxCapacityIfNecessary = false,
                 bool doOptLockCheck = true) override;

 private:
  /// The payment type of PAYMENTTYPEID, or null when empty or missing.
  TBoPRPAYMENTTYPE* PaymentType();
};

}  // namespace kestrune
