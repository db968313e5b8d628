// Payment types, payments, layaway plans, deliveries and rentals: the rules that read nothing but
// the row itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/deliveries.hpp"
#include "tables/sales/layaways.hpp"
#include "tables/sales/payments.hpp"
#include "tables/sales/rentals.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Each case sets only the type id and the card-equivalent text. It encodes the seven kind
// predicates as one letter per position, with a dot where the predicate is false.
TEST(PaymentTypeRules, Kinds) {
  struct TCase {
    const char* id;
    const char* card;
    // Fortiva, Synchrony, Paybright, Sezzle, house credit, grouper, Venuetize.
    const char* kinds;
  };
  // Card codes must match exactly: lowercase "sync", and "SYNC " with a trailing space, match
  // nothing. WCC with SEZ yields two kinds, Z and H, while lowercase "wcc" yields none. "VEN "
  // with a space is not V. G accepts an id with PT_GROUP inside it, as XPT_GROUP1 shows, but not
  // the shorter PT_GROU.
  const TCase cases[] = {
      {"CC", "FRTIVA", "F......"}, {"CC", "SYNC", ".S....."},     {"CC", "sync", "......."},
      {"CC", "SYNC ", "......."},  {"CC", "PAYB", "..P...."},     {"CC", "SEZ", "...Z..."},
      {"WCC", "SEZ", "...ZH.."},   {"wcc", "", "......."},        {"VEN", "", "......V"},
      {"VEN ", "", "......."},     {"XPT_GROUP1", "", ".....G."}, {"PT_GROUP", "", ".....G."},
      {"PT_GROU", "", "......."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.card);
    // Payment types are built under the BO_PR alias; the other rows in this file use NewRow's
    // default.
    auto type = NewRow<TBoPRPAYMENTTYPE>({c.id}, "BO_PR");
    type->CARDEQUIVAL_Field().SetAsString(c.card);
    const std::string kinds = {type->isFortiva() ? 'F' : '.',
                               type->isSynchrony() ? 'S' : '.',
                               type->isPaybright() ? 'P' : '.',
                               type->isSezzle() ? 'Z' : '.',
                               type->isCorvaneHouseCredit() ? 'H' : '.',
                               type->isGrouper() ? 'G' : '.',
                               type->isVenuetizePaymentType() ? 'V' : '.'};
    EXPECT_EQ(kinds, c.kinds);
    // Each combined predicate must equal the OR of its two single kinds in every case.
    EXPECT_EQ(type->isFortivaOrSynchrony(), kinds[0] != '.' || kinds[1] != '.');
    EXPECT_EQ(type->isPaybrightOrSezzle(), kinds[2] != '.' || kinds[3] != '.');
  }
}

TEST(PaymentRules, Kinds) {
  struct TCase {
    double amount;
    const char* processed;
    double preAuth;
    const char* type;
    const char* authoFor;
    const char* kinds;  // pre-auth, post-auth, refund, change
  };
  // A refund needs a negative amount with PROCESSED "2", and the same amount unprocessed is no
  // kind at all. Zero paid, processed, with a pre-auth amount counts as both pre-auth and
  // post-auth. Change needs a negative amount, type C01 and AUTHOFOR equal to "change" after
  // trimming and ignoring case, so " Change " and "CHANGE" pass while "changes" or type C02 do
  // not.
  const TCase cases[] = {
      {-20, "2", 0, "CC", "", "..R."},        {-20, "", 0, "CC", "", "...."},
      {0, "2", 50, "CC", "", "AP.."},         {10, "", 0, "CC", "", ".P.."},
      {-5, "", 0, "C01", " Change ", "...C"}, {-5, "", 0, "C01", "CHANGE", "...C"},
      {-5, "", 0, "C01", "changes", "...."},  {5, "", 0, "C01", "change", ".P.."},
      {-5, "", 0, "C02", "change", "...."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + c.processed + c.authoFor);
    auto payment = NewRow<TBoPWPAYMENT>({"P1"});
    payment->AMOUNTPAID_Field().SetAsFloat(c.amount);
    payment->PROCESSED_Field().SetAsString(c.processed);
    payment->PREAUTHAMOUNT_Field().SetAsFloat(c.preAuth);
    payment->PAYMENTTYPEID_Field().SetAsString(c.type);
    payment->AUTHOFOR_Field().SetAsString(c.authoFor);
    const std::string kinds = {payment->isPreAuth() ? 'A' : '.', payment->isPostAuth() ? 'P' : '.',
                               payment->isRefund() ? 'R' : '.', payment->isChange() ? 'C' : '.'};
    EXPECT_EQ(kinds, c.kinds);
  }
}

/// A layaway plan: basis, term, unit, frequency.
std::unique_ptr<TBoPRLAYAWAYTYPES> Plan(const char* basis, int term, const char* unit,
                                        const char* frequency) {
  auto plan = NewRow<TBoPRLAYAWAYTYPES>({"LT1"}, "BO_PR");
  plan->LT_BASIS_Field().SetAsString(basis);
  plan->LT_PAYOUTTERM_Field().SetAsInteger(term);
  plan->LT_PAYOUTTERMUNITS_Field().SetAsString(unit);
  plan->LT_PAYMENTPERUNITS_Field().SetAsString(frequency);
  return plan;
}

TEST(LayawayRules, Schedule) {
  struct TCase {
    int term;
    const char* unit;
    const char* frequency;
    int days;
    int every;
    int payments;
  };
  // Payments are total days divided by the interval, truncated: 182/30 gives 6, 365/7 gives 52 and
  // 30/365 gives 0. For unit "5", the expected days fit term × 365 / 12 rounded half to even: 6
  // gives 182.5 → 182 and 18 gives 547.5 → 548. Unit "7" and an empty unit give 0 days.
  const TCase cases[] = {
      {6, "5", "3", 182, 30, 6}, {12, "5", "0", 365, 7, 52}, {18, "5", "5", 548, 365, 1},
      {1, "5", "6", 30, 365, 0}, {12, "3", "1", 84, 14, 6},  {84, "1", "1", 84, 14, 6},
      {2, "5", "4", 61, 91, 0},  {12, "7", "2", 0, 28, 0},   {3, "", "0", 0, 7, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.term) + c.unit + c.frequency);
    auto plan = Plan("P", c.term, c.unit, c.frequency);
    EXPECT_EQ(plan->getTotalTermLengthDays(), c.days);
    EXPECT_EQ(plan->getPaymentEveryNumberOfDays(), c.every);
    EXPECT_EQ(plan->getTotalNumberOfPayments(), c.payments);
  }
  // Basis X with frequency "7" makes the payment count raise, and the message text is compared
  // character for character.
  auto bad = Plan("X", 6, "5", "7");
  try {
    bad->getTotalNumberOfPayments();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unexpected LT_PAYMENTPERUNITS \"7\"in layaway type LT1");
  }
  // Another basis gives no text without looking at the code.
  EXPECT_EQ(bad->getStrValue("VAL_LT_TERMS_STR_MULTI_LINE"), "");
  EXPECT_EQ(bad->getStrValue("VAL_LT_TERMS_STR_ONE_LINE"), "");
  // With basis A the text is built, so the unknown frequency now raises.
  bad->LT_BASIS_Field().SetAsString("A");
  EXPECT_THROW(bad->getStrValue("VAL_LT_TERMS_STR_ONE_LINE"), std::exception);
}

TEST(LayawayRules, TermsText) {
  auto plan = Plan("P", 12, "3", "1");
  plan->MINDOWNPAYMENT_Field().SetAsFloat(20);
  plan->MINDOWNPAYMENTPERC_Field().SetAsFloat(0);
  plan->ADD_DP_Field().SetAsFloat(0);
  plan->SERVICECHARGEAMOUNT_Field().SetAsFloat(5);
  plan->RESTOCKINGCHARGE_Field().SetAsFloat(0);
  // The multi-line form joins term, interval, count, down payment and charges with CRLF. The
  // one-line form turns each CRLF into a space, leaving two spaces wherever a line ended in one.
  EXPECT_EQ(plan->getStrValue("VAL_LT_TERMS_STR_MULTI_LINE"),
            "12 weeks.\r\nPayment every 2 weeks. \r\n(6 payments)\r\nDown payment: $20.00\r\n"
            "Service: $5.00; Restocking: $0.00");
  EXPECT_EQ(plan->getStrValue("VAL_LT_TERMS_STR_ONE_LINE"),
            "12 weeks. Payment every 2 weeks.  (6 payments) Down payment: $20.00 Service: $5.00; "
            "Restocking: $0.00");

  struct TCase {
    double minimum;
    double percent;
    double additional;
    const char* operand;
    const char* line;
  };
  // A percent alone prints "N% " with a trailing space, and a minimum plus a percent joins them
  // with " +". An additional amount prints in parentheses against the threshold, prefixed "+" for
  // operand "2" but not "1". With no minimum, the amount part is empty, which leaves two spaces
  // after the colon, and the percent follows the parentheses.
  const TCase cases[] = {
      {0, 10, 0, "", "Down payment: 10% "},
      {20, 10, 0, "", "Down payment: $20.00 +10% "},
      {20, 0, 10, "2", "Down payment: $20.00 (+$10.00 > $100.00)"},
      {20, 0, 10, "1", "Down payment: $20.00 ($10.00 > $100.00)"},
      {0, 12.5, 10, "2", "Down payment:  (+$10.00 > $100.00) +12.5% "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    plan->MINDOWNPAYMENT_Field().SetAsFloat(c.minimum);
    plan->MINDOWNPAYMENTPERC_Field().SetAsFloat(c.percent);
    plan->ADD_DP_Field().SetAsFloat(c.additional);
    plan->ADD_DP_OPERAND_Field().SetAsString(c.operand);
    plan->ADD_DP_THRESH_Field().SetAsFloat(100);
    // Each case must match the whole down-payment line, bounded by the CRLF before it and the
    // "Service: " line after it.
    EXPECT_NE(plan->getStrValue("VAL_LT_TERMS_STR_MULTI_LINE")
                  .find(std::string("\r\n") + c.line + "\r\nService: "),
              std::string::npos);
  }
  auto months = Plan("A", 6, "5", "6");
  // Only the first 31 characters are compared, which covers the months term and the yearly
  // interval.
  EXPECT_EQ(months->getStrValue("VAL_LT_TERMS_STR_ONE_LINE").substr(0, 31),
            "6 months. Payment every year.  ");
}

TEST(DeliveryRules, PredicatesAndStatusTexts) {
  struct TCase {
    const char* pickupBranch;
    const char* pickupStatus;
    const char* deliveryStatus;
    const char* text;
  };
  const TCase cases[] = {
      {"02", "RDY_TO_PICK", "S", "Pickup - Ready for pickup"},
      {"02", "ODD", "", "ODD"},
      {"", "", "U", "Ship to customer"},
      {"", "", "I", "Ship to customer"},
      {"", "", "S", "Shipped to customer"},
      {"", "", "X", "Ship to customer (X)"},
      {"", "", "", "Ship to customer ()"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto delivery = NewRow<TBoPWINVDELSLIP>({std::int32_t{7}});
    delivery->PICKUPBRANCHID_Field().SetAsString(c.pickupBranch);
    delivery->PICKUPSTATUS_Field().SetAsString(c.pickupStatus);
    delivery->DELIVERYSTATUS_Field().SetAsString(c.deliveryStatus);
    delivery->ORDERID_Field().SetAsString("");
    // isPickup is true exactly when a pickup branch is set.
    EXPECT_EQ(delivery->isPickup(), *c.pickupBranch != 0);
    EXPECT_EQ(delivery->getStatDesc(true, true), c.text);
    // With tempCustPo set, a false second argument appends " (web order)" and a false first
    // argument appends two spaces and a cloud sign. True for both keeps the plain text.
    delivery->tempCustPo = "PO1";
    EXPECT_EQ(delivery->getStatDesc(true, false), std::string(c.text) + " (web order)");
    EXPECT_EQ(delivery->getStatDesc(false, true), std::string(c.text) + "  \u2601");
  }
  auto delivery = NewRow<TBoPWINVDELSLIP>({std::int32_t{7}});
  delivery->ORDERID_Field().SetAsString("");
  // Empty, NA and N/A invoice ids all count as not invoiced.
  for (const char* id : {"", "NA", "N/A"}) {
    delivery->INVOICEID_Field().SetAsString(id);
    EXPECT_FALSE(delivery->isInvoiced());
  }
  delivery->INVOICEID_Field().SetAsString("I1");
  EXPECT_TRUE(delivery->isInvoiced());
  // A reference equal to the row's own key, 7, is not a child, and the row is its own master.
  delivery->REFINVDELID_Field().SetAsInteger(7);
  EXPECT_FALSE(delivery->isChild());
  EXPECT_EQ(delivery->getMasterIds(), delivery.get());
  delivery->REFINVDELID_Field().SetAsInteger(3);
  EXPECT_TRUE(delivery->isChild());
  // A zero date and an empty employee id are stored as null, not as the values themselves.
  delivery->setShipDate(TDateTime(0));
  EXPECT_TRUE(delivery->SHIPDATE_Field().isNull());
  delivery->setShipperEmplId("");
  EXPECT_TRUE(delivery->SHIPPEREMPLID_Field().isNull());
  // With no branch set, the text ends right after "branch ".
  EXPECT_EQ(delivery->getStrValue("VAL_IDS_DESC"), "Shipping from branch ");
  // With only these fields set, asking about the debit branch raises std::runtime_error.
  EXPECT_THROW(delivery->isFromOurDebitBranch(), std::runtime_error);
}

TEST(RentalRules, LateDaysAroundTheDueDate) {
  test::FakeClock clock;
  // Due and return dates are whole-day numbers counted from this truncated value.
  const double today = std::trunc(Now().Value);
  struct TCase {
    double due;
    double returned;
    int days;
  };
  // A return later the same day is 0 and a return before the due date is 0. Due at -10 and
  // returned at -7 plus a fraction gives 3. With no return date, the count runs to today: due at
  // -4 + 0.99 still gives 4, so the due date's time of day is dropped, and due today or later
  // gives 0.
  const TCase cases[] = {
      {today - 10, today - 10 + 0.9, 0},
      {today - 10, today - 7 + 0.375, 3},
      {today - 10, today - 12, 0},
      {today - 4 + 0.99, 0, 4},
      {today, 0, 0},
      {today + 2, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.due - today) + "/" + std::to_string(c.returned));
    auto rental = NewRow<TBoPWRENTALDETAIL>({"R1"});
    rental->RENTALDUEDATE_Field().SetAsDateTime(TDateTime(c.due));
    rental->RETURNEDDATE_Field().SetAsDateTime(TDateTime(c.returned));
    EXPECT_EQ(rental->getRealLateDays(), c.days);
    const std::string text = rental->getStrValue("VAL_LATE_TEMP_DAYS");
    // The text is empty for zero days, "1 day" for one, and "N days" otherwise.
    EXPECT_EQ(text, c.days == 0 ? "" : c.days == 1 ? "1 day" : std::to_string(c.days) + " days");
  }
  auto charged = NewRow<TBoPWRENTALDETAIL>({"R2"});
  charged->LATECHARGEFEE_Field().SetAsFloat(12);
  // The fee prints with two decimals.
  EXPECT_EQ(charged->getStrValue("VAL_LATE_FEE"), "12.00");
}

TEST(RentalRules, DamageCodeTexts) {
  struct TCase {
    double percent;
    double amount;
    const char* text;
  };
  // Zero percent and zero amount read "No fee". A percent takes precedence over an amount, so 12.5
  // with 25 shows "12.5%". An amount alone gets thousands separators and two decimals, and a
  // negative percent gives empty text.
  const TCase cases[] = {
      {0, 0, "No fee"}, {15, 0, "15%"}, {12.5, 25, "12.5%"}, {0, 1234.5, "1,234.50"}, {-1, 0, ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto code = NewRow<TBoPRDAMAGECODE>({"D1"}, "BO_PR");
    code->FEEPCT_Field().SetAsFloat(c.percent);
    code->FEEDOLS_Field().SetAsFloat(c.amount);
    EXPECT_EQ(code->getStrValue("VAL_DAMAGE_FEE"), c.text);
  }
}

}  // namespace
}  // namespace kestrune
