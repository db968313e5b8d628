// The order and order-line rules that read nothing but the row itself.
#include <gtest/gtest.h>

#include <string>

#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/order_lines.hpp"
#include "tables/sales/orders.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Each code reads as its line type and writes back as the same code. Lowercase "s" is ship to
// store, but lowercase "l", the empty code and an unknown "X" all read as normal. Writing normal
// stores null, not any code.
TEST(OrderLineRules, SpecialLineTypeCodesBothWays) {
  struct TCase {
    const char* code;
    TSpecialLineType type;
  };
  const TCase cases[] = {{"L", sltLayaway},        {"O", sltSpecialOrder}, {"P", sltPickup},
                         {"S", sltShipToCustomer}, {"Q", sltQuotation},    {"H", sltHistory},
                         {"s", sltShipToStore},    {"", sltNormal},        {"l", sltNormal},
                         {"X", sltNormal}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.code);
    auto line = NewRow<TBOPWOrderDetail>({"OD1"});
    line->SPECIALLINETYPE_Field().SetAsString(c.code);
    EXPECT_EQ(line->SpecialLineType(), c.type);
    // Normal is left out of the write-back check because several codes read as normal, and normal
    // is written as null.
    if (c.type == sltNormal) continue;
    auto written = NewRow<TBOPWOrderDetail>({"OD2"});
    written->setSpecialLineType(c.type);
    EXPECT_EQ(written->SPECIALLINETYPE_Field().AsString(), c.code);
    written->setSpecialLineType(sltNormal);
    EXPECT_TRUE(written->SPECIALLINETYPE_Field().isNull());
  }
}

// A 20-character number fits the column whole, and the comment stays null.
TEST(OrderLineRules, SerialNumberLongerThanTheColumnGoesToTheComment) {
  auto line = NewRow<TBOPWOrderDetail>({"OD1"});
  line->setSerialNum("12345678901234567890");
  EXPECT_EQ(line->SERIALNUM_Field().AsString(), "12345678901234567890");
  EXPECT_TRUE(line->COMMENT_Field().isNull());

  line->COMMENT_Field().SetAsString("gift");
  // At 25 characters the column keeps "..." plus the last 17 characters, 20 in all. The full
  // number is added to the existing comment on a new line, after "S/N: ".
  line->setSerialNum("ABCDEFGHIJ1234567890KLMNO");
  EXPECT_EQ(line->SERIALNUM_Field().AsString(), "...IJ1234567890KLMNO");
  EXPECT_EQ(line->COMMENT_Field().AsString(), "gift\r\nS/N: ABCDEFGHIJ1234567890KLMNO");
  // Set again: the comment already holds the number.
  line->setSerialNum("ABCDEFGHIJ1234567890KLMNO");
  // Setting the same number again adds nothing, since the comment already contains it.
  EXPECT_EQ(line->COMMENT_Field().AsString(), "gift\r\nS/N: ABCDEFGHIJ1234567890KLMNO");
}

// With either value, every promotion key is cleared and the reimburse price takes the sell price
// of 12.5. Only FORCEDRULE depends on the flag: it stays non-null when forced and becomes null
// when not.
TEST(OrderLineRules, ForcedPriceClearsThePromotionKeys) {
  for (bool forced : {true, false}) {
    SCOPED_TRACE(forced);
    auto line = NewRow<TBOPWOrderDetail>({"OD1"});
    line->SELLPRICE_Field().SetAsFloat(12.5);
    line->FORCEDRULE_Field().SetAsInteger(-2);
    line->CONTROLKEY1_Field().SetAsInteger(7);
    line->CONTROLKEY2_Field().SetAsInteger(8);
    line->CONTROLKEY3_Field().SetAsInteger(9);
    line->CRULEKEY_Field().SetAsInteger(3);
    line->REIMBURSERULE_Field().SetAsInteger(4);
    line->setForcedPrice(forced);
    EXPECT_EQ(line->ForcedPrice(), forced);
    EXPECT_EQ(line->FORCEDRULE_Field().isNull(), !forced);
    for (TBOIntegerField* key :
         {&line->CONTROLKEY1_Field(), &line->CONTROLKEY2_Field(), &line->CONTROLKEY3_Field(),
          &line->CRULEKEY_Field(), &line->REIMBURSERULE_Field()}) {
      EXPECT_TRUE(key->isNull());
    }
    EXPECT_DOUBLE_EQ(line->REIMBURSEPRICE_Field().AsFloat(), 12.5);
  }
}

// A line stops counting when its op type is "D", its quantity is zero, or it is marked for
// deletion. A negative quantity, as in a "U" line with -1, still counts.
TEST(OrderLineRules, Effective) {
  struct TCase {
    const char* opType;
    int qty;
    bool toDelete;
    bool effective;
  };
  // The last case has an op type of "I" and a quantity of 1, so only the deletion mark makes it
  // not effective.
  const TCase cases[] = {{"", 1, false, true},
                         {"U", -1, false, true},
                         {"D", 1, false, false},
                         {"", 0, false, false},
                         {"I", 1, true, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.opType) + std::to_string(c.qty));
    auto line = NewRow<TBOPWOrderDetail>({"OD1"});
    line->OPTYPE_Field().SetAsString(c.opType);
    line->QTY_Field().SetAsInteger(c.qty);
    line->SetDeleteOnNextWriteToDb(c.toDelete);
    EXPECT_EQ(line->isEffective(), c.effective);
  }
}

// Attributes are kept in one text as "name=value" lines, each ending in CRLF. Setting "A" again
// replaces its value in place, so "A" stays before "B". An empty value removes the name, an empty
// name is ignored, and a missing name reads as "".
TEST(OrderRules, CustomAttributes) {
  auto order = NewRow<TBoPWORDER>({"O1"});
  EXPECT_EQ(order->getCustomAttrValue("A"), "");
  order->setCustomAttrValue("A", "1");
  order->setCustomAttrValue("B", "two");
  order->setCustomAttrValue("A", "3");
  EXPECT_EQ(order->CUSTOM_ATTR_Field().AsString(), "A=3\r\nB=two\r\n");
  EXPECT_EQ(order->getCustomAttrValue("B"), "two");
  order->setCustomAttrValue("A", "");
  order->setCustomAttrValue("", "ignored");
  EXPECT_EQ(order->CUSTOM_ATTR_Field().AsString(), "B=two\r\n");
  EXPECT_EQ(order->getCustomAttrValue("A"), "");
}

// On a note holding only spaces the text is appended with no line break. After that each new text
// goes on its own line, and a text already present or an empty text is not added again.
TEST(OrderRules, NoteAppend) {
  auto order = NewRow<TBoPWORDER>({"O1"});
  order->NOTE_Field().SetAsString("  ");
  order->AddToOrderNoteIfNecessary("first");
  EXPECT_EQ(order->NOTE_Field().AsString(), "  first");
  order->AddToOrderNoteIfNecessary("second");
  order->AddToOrderNoteIfNecessary("first");
  order->AddToOrderNoteIfNecessary("");
  EXPECT_EQ(order->NOTE_Field().AsString(), "  first\r\nsecond");
}

// Types "13" and "14" are web orders and also count as phone-or-web. "11" and "12" are wholesale,
// while "QU" and the empty type are neither.
TEST(OrderRules, KindByOrderType) {
  struct TCase {
    const char* type;
    bool web;
    bool wholesale;
  };
  const TCase cases[] = {{"13", true, false}, {"14", true, false},  {"11", false, true},
                         {"12", false, true}, {"QU", false, false}, {"", false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.type);
    auto order = NewRow<TBoPWORDER>({"O1"});
    order->ORDERTYPE_Field().SetAsString(c.type);
    EXPECT_EQ(order->isWebOrder(), c.web);
    EXPECT_EQ(order->isPhoneOrderOrWebOrder(), c.web);
    EXPECT_EQ(order->isWholeSaleOrder(), c.wholesale);
  }
}

}  // namespace
}  // namespace kestrune
