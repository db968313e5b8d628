// Catalogue rules over rows alone, without a database: transfer texts and job reception,
// manifests, delivery zones, picture sources.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/shipping.hpp"
#include "tables/catalogue/transfers.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Builds a detached transfer row keyed "T1" that holds only the four columns the status and type
// texts read. When owned is true, OWNERSHIP gets a non-empty value, otherwise it is left empty.
// When webOrder is true, FLOORCODE gets "2", otherwise "1".
std::unique_ptr<TBoPWTRANSFER> Transfer(const std::string& status, const std::string& direct,
                                        bool owned, bool webOrder) {
  auto transfer = NewRow<TBoPWTRANSFER>({TPKValue(std::string("T1"))});
  transfer->TRANSSTAT_Field().SetAsString(status);
  transfer->DIRECT_CUST_SHIP_Field().SetAsString(direct);
  transfer->OWNERSHIP_Field().SetAsString(owned ? "0101" : "");
  transfer->FLOORCODE_Field().SetAsString(webOrder ? "2" : "1");
  return transfer;
}

// Each case fixes status, direct-ship code and the two flags, then gives the text each call must
// return. The two suffixes come only from owned ("(in progress)") and web ("(web order)"), and
// only for some statuses: status "2" and both "9" rows keep their plain text even with both flags
// set. The type text follows DIRECT_CUST_SHIP first ("P" pickup, "S" ship to customer), then
// statuses "9" and "7" read as "Corporate Receive" and every other row as "Corporate Ship".
TEST(CatalogueRows, TransferStatusAndTypeTexts) {
  struct TCase {
    const char* status;
    const char* direct;
    bool owned;
    bool web;
    const char* plain;      // no suffixes
    const char* withText;   // text suffixes
    const char* withIcons;  // "VAL_TR_STAT_DESC"
    const char* type;
  };
  // The icon column shows the joining rule. Icons are separated from each other by one space and
  // from a non-empty text by two spaces, as in "Packing  ✎ ☁". With an empty text they start the
  // string, as in "✎ ☁" and "☁". The text form instead keeps the leading space, as in " (web
  // order)".
  const TCase cases[] = {
      {"0", "", true, true, "Packing", "Packing (in progress) (web order)",
       "Packing  \u270E \u2601", "Corporate Ship"},
      {"0", "", false, false, "Open transfer", "Open transfer", "Open transfer", "Corporate Ship"},
      {"1", "P", false, false, "Customer Pickup-up", "Customer Pickup-up", "Customer Pickup-up",
       "Customer Pickup"},
      {"1", "S", false, true, "Ship to customer", "Ship to customer (web order)",
       "Ship to customer  \u2601", "Ship to Customer"},
      {"1", "", true, false, "Request from Head-Office", "Request from Head-Office (in progress)",
       "Request from Head-Office  \u270E", "Corporate Ship"},
      {"2", "", true, true, "Shipped Head-Office request", "Shipped Head-Office request",
       "Shipped Head-Office request", "Corporate Ship"},
      {"5", "P", false, false, "Ready for pick-up", "Ready for pick-up", "Ready for pick-up",
       "Customer Pickup"},
      {"5", "S", true, false, "Ship to customer", "Ship to customer (in progress)",
       "Ship to customer  \u270E", "Ship to Customer"},
      {"9", "S", true, true, "Shipped to customer.", "Shipped to customer.", "Shipped to customer.",
       "Ship to Customer"},
      {"9", "", false, false, "Received transfer completed", "Received transfer completed",
       "Received transfer completed", "Corporate Receive"},
      {"", "", false, false, "", "", "", "Corporate Ship"},
      {"", "", true, true, "", " (in progress) (web order)", "\u270E \u2601", "Corporate Ship"},
      {"7", "", false, true, "", " (web order)", "\u2601", "Corporate Receive"},
  };
  for (const TCase& c : cases) {
    // The trace names the failing row. Each bool prints as 0 or 1 through to_string, so "0//11" is
    // the row with status "0", no direct code, owned and web.
    SCOPED_TRACE(std::string(c.status) + "/" + c.direct + "/" + std::to_string(c.owned) +
                 std::to_string(c.web));
    auto transfer = Transfer(c.status, c.direct, c.owned, c.web);
    EXPECT_EQ(transfer->getStatDesc(false, false), c.plain);
    // Only the first flag of getStatDesc is varied here, and true adds the text suffixes. The icon
    // form is reached through the named value on the next line rather than through the second
    // flag.
    EXPECT_EQ(transfer->getStatDesc(true, false), c.withText);
    EXPECT_EQ(transfer->getStrValue("VAL_TR_STAT_DESC"), c.withIcons);
    EXPECT_EQ(transfer->getTypeDesc(), c.type);
  }
}

// A corporate transfer at status "5" with no direct-ship code is the one combination the text
// table leaves out, because its text needs a branch check. Outside the POS application that check
// raises. getStatDesc and VAL_TR_STAT_DESC report isFromOurDebitBranch, while the filter and tile
// type lists report isToOurDebitBranch.
TEST(CatalogueRows, PosOnlyOperationsRaise) {
  auto corporate = Transfer("5", "", false, false);
  const std::string fromText =
      "The isFromOurDebitBranch function can only be called from within the POS application.";
  const std::string toText =
      "The isToOurDebitBranch function can only be called from within the POS application.";
  // Each call is paired with the exact message it must raise. ADD_FAILURE records a call that
  // returned normally without leaving the loop, so all six are checked. An exception other than
  // runtime_error escapes the catch and fails the test.
  for (const auto& [call, text] : {std::pair<std::function<void()>, std::string>{
                                       [&] { corporate->getStatDesc(false, false); }, fromText},
                                   {[&] { corporate->getStrValue("VAL_TR_STAT_DESC"); }, fromText},
                                   {[&] { corporate->isFromOurDebitBranch(); }, fromText},
                                   {[&] { corporate->isToOurDebitBranch(); }, toText},
                                   {[&] { corporate->getTrFilterTypes(); }, toText},
                                   {[&] { corporate->getTrTileTypes(); }, toText}}) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// Receiving a job is a 0-or-1 quantity stored as a scan stamp plus the employee who scanned.
// Setting 1 restamps SCANRECVD with the fake clock's Now() and keeps SCANRECVDBY. Any other value
// above 1 raises and changes nothing. Setting 0 clears both columns.
TEST(CatalogueRows, JobReceptionOnATransfer) {
  test::FakeClock clock;
  auto job = NewRow<TBoPWTRREPHDR>({TPKValue(std::string("T1")), TPKValue(std::string("R1"))});
  job->SCANRECVDBY_Field().SetAsString("E7");
  // A stamp of 0.0005 of a day is already present, yet the quantity below still reads 0.
  job->SCANRECVD_Field().SetAsDateTime(TDateTime(0.0005));
  EXPECT_EQ(job->qtyreceived(), 0);

  job->setQtyreceived(1);
  EXPECT_EQ(job->qtyreceived(), 1);
  EXPECT_EQ(job->SCANRECVD_Field().AsDateTime(), Now());
  EXPECT_EQ(job->SCANRECVDBY_Field().AsString(), "E7");

  // The stamp is kept so the refused write can be checked as leaving both columns exactly as they
  // were.
  const TDateTime stamped = job->SCANRECVD_Field().AsDateTime();
  try {
    job->setQtyreceived(2);
    ADD_FAILURE() << "2 was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Quantity received must be either 0 or 1 for a job.");
  }
  EXPECT_EQ(job->SCANRECVD_Field().AsDateTime(), stamped);
  EXPECT_EQ(job->SCANRECVDBY_Field().AsString(), "E7");

  job->setQtyreceived(0);
  EXPECT_EQ(job->qtyreceived(), 0);
  EXPECT_TRUE(job->SCANRECVD_Field().isNull());
  EXPECT_TRUE(job->SCANRECVDBY_Field().isNull());
}

// Once MANIFESTTYPE holds a direction, only writes that agree with it are accepted. In the steps,
// setIsOutManifest(true) assigns "OUT", and setIsInManifest(false) or a repeated
// setIsOutManifest(true) agree with it. setIsInManifest(true) and setIsOutManifest(false)
// contradict it: each raises the refused text and leaves "OUT" in place.
TEST(CatalogueRows, ManifestDirectionIsSetOnce) {
  const std::string refused = "Cannot change a manifest type after its original assignment.";
  struct TStep {
    bool inProperty;  // isInManifest, else isOutManifest
    bool value;
    const char* typeAfter;
    bool raises;
  };
  auto manifest = NewRow<TBoPWMANIFEST>({TPKValue(std::string("M1"))});
  for (const TStep& step : {TStep{false, true, "OUT", false}, TStep{true, false, "OUT", false},
                            TStep{false, true, "OUT", false}, TStep{true, true, "OUT", true},
                            TStep{false, false, "OUT", true}}) {
    try {
      step.inProperty ? manifest->setIsInManifest(step.value)
                      : manifest->setIsOutManifest(step.value);
      EXPECT_FALSE(step.raises);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(step.raises);
      EXPECT_EQ(e.what(), refused);
    }
    EXPECT_EQ(manifest->MANIFESTTYPE_Field().AsString(), step.typeAfter);
  }
  EXPECT_TRUE(manifest->isOutManifest());
  EXPECT_FALSE(manifest->isInManifest());

  // A type that differs only in case is neither direction, and no write changes it.
  manifest->MANIFESTTYPE_Field().SetAsString("in");
  EXPECT_FALSE(manifest->isInManifest());
  EXPECT_FALSE(manifest->isOutManifest());
  // With the unmatched "in" stored, all four writes raise, whichever value they carry.
  for (const bool value : {true, false}) {
    EXPECT_THROW(manifest->setIsInManifest(value), std::runtime_error);
    EXPECT_THROW(manifest->setIsOutManifest(value), std::runtime_error);
  }
  EXPECT_EQ(manifest->MANIFESTTYPE_Field().AsString(), "in");
}

// hasBeenSubmitted is true only once OPDATE passes a thousandth of a day. For example, 0.0005 and
// 0 both read as not submitted, while 46000.5 reads as submitted. isEditable needs both not
// submitted and not read-only, so each date is tried with both read-only settings.
TEST(CatalogueRows, ManifestSubmittedAfterAThousandthOfADay) {
  for (const auto& [opDate, submitted] :
       {std::pair<double, bool>{0.0005, false}, {0, false}, {46000.5, true}}) {
    for (const bool readOnly : {false, true}) {
      auto manifest = NewRow<TBoPWMANIFEST>({TPKValue(std::string("M1"))});
      manifest->OPDATE_Field().SetAsDateTime(TDateTime(opDate));
      manifest->SetisReadOnly(readOnly);
      EXPECT_EQ(manifest->hasBeenSubmitted(), submitted) << opDate;
      EXPECT_EQ(manifest->isEditable(), !submitted && !readOnly) << opDate << readOnly;
    }
  }
  // A row with no OPDATE set counts as not submitted, and its balance-due text is empty.
  auto empty = NewRow<TBoPWMANIFEST>({TPKValue(std::string("M2"))});
  EXPECT_FALSE(empty->hasBeenSubmitted());
  EXPECT_EQ(empty->getStrValue("VAL_MANIFEST_BALANCE_DUE"), "");
}

// Only the exact string "STD" marks a zone that ships to the customer. Lower case, empty and a
// trailing space all read as false.
TEST(CatalogueRows, ZoneShipsToCustomerOnlyForStdInCapitals) {
  for (const auto& [orderType, shipsToCustomer] :
       {std::pair<std::string, bool>{"STD", true}, {"std", false}, {"", false}, {"STD ", false}}) {
    auto zone = NewRow<TBoPROD_ZONE>({TPKValue(std::string("Z1"))}, "BO_PR");
    zone->OD_ORDER_TYPE_Field().SetAsString(orderType);
    EXPECT_EQ(zone->isShipToCustomer(), shipsToCustomer) << orderType;
  }
}

// The lookup ignores case, and the first entry added wins. "abc1" with 3 is added before "ABC1"
// with 7, so "Abc1" finds 3. A prefix such as "abc" finds nothing.
TEST(CatalogueRows, SkuQuantitiesAreFoundWithoutCase) {
  TSkuQtyList list;
  list.add("abc1", 3);
  list.add("ABC1", 7);
  ASSERT_NE(list.find("Abc1"), nullptr);
  EXPECT_EQ(*list.find("Abc1"), 3);
  EXPECT_EQ(list.find("abc"), nullptr);
}

// A non-blank HOST, even two spaces, makes an FTP source that copies host, folder and name
// unchanged. Otherwise an http/https name, in any case, is used as the URL, and so is
// "shirt.combo.jpg". Any other name is a LAN path: the folder and name are joined with one
// backslash, a drive path such as "Q:a.jpg" is kept as is, and forward slashes stay untouched.
TEST(CatalogueRows, PictureSources) {
  struct TCase {
    const char* host;
    const char* folder;
    const char* name;
    TPictureSourceType type;
    const char* where;  // lanSource, url or ftpHost by type
    const char* prefix = "";
    const char* suffix = "";
  };
  const TCase cases[] = {
      {"ftp.example.org", "/img", "http://www.a.com/a.jpg", stFtp, "ftp.example.org"},
      {"  ", "/img", "a.jpg", stFtp, "  "},
      {"", "P:\\pics", "HTTPS://CDN.EXAMPLE/A.JPG", stHttp, "HTTPS://CDN.EXAMPLE/A.JPG"},
      {"", "P:\\pics", "shirt.combo.jpg", stHttp, "shirt.combo.jpg"},
      {"", "P:\\pics\\", "a.jpg", stLan, "P:\\pics\\a.jpg"},
      {"", "P:\\pics", "a.jpg", stLan, "P:\\pics\\a.jpg"},
      {"", "P:\\pics", "Q:\\other\\a.jpg", stLan, "Q:\\other\\a.jpg"},
      {"", "P:\\pics", "Q:a.jpg", stLan, "Q:a.jpg"},
      {"", "", "a.jpg", stLan, "a.jpg"},
      {"", "P:\\pics", "sub/a.jpg", stLan, "P:\\pics\\sub/a.jpg"},
      // A bare name goes between the configured prefix and suffix, each trimmed.
      {"", "P:\\pics", "a.jpg", stHttp, "https://cdn.example/p/a.jpg?v=2",
       " https://cdn.example/p/ ", " ?v=2 "},
      {"", "", "a.jpg", stLan, "\\\\srv\\pics\\a.jpg", "\\\\srv\\pics\\"},
      {"", "P:\\pics", "http://a.example/a.jpg", stHttp, "http://a.example/a.jpg",
       "https://cdn.example/p/"},
      {"", "P:\\pics", "Q:\\other\\a.jpg", stLan, "Q:\\other\\a.jpg", "https://cdn.example/p/"},
      {"ftp.example.org", "/img", "a.jpg", stFtp, "ftp.example.org", "https://cdn.example/p/"},
      {"", "P:\\pics", "a.jpg", stLan, "P:\\pics\\a.jpg", "  ", "?v=2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "|" + c.folder + "|" + c.name + "|" + c.prefix);
    // The prefix and suffix are globals, so each case sets both before building its row.
    gPictureUrlPrefix = c.prefix;
    gPictureUrlSuffix = c.suffix;
    auto picture = NewRow<TBoPICTURE>({TPKValue(std::string("PIC1"))}, "BO_PR");
    picture->HOST_Field().SetAsString(c.host);
    picture->FOLDER_Field().SetAsString(c.folder);
    picture->FILENAMEONLY_Field().SetAsString(c.name);
    const TPictureSource source = picture->getPictureSource();
    EXPECT_EQ(source.sourceType, c.type);
    EXPECT_EQ(source.lanSource, c.type == stLan ? c.where : "");
    EXPECT_EQ(source.url, c.type == stHttp ? c.where : "");
    EXPECT_EQ(source.ftpHost, c.type == stFtp ? c.where : "");
    EXPECT_EQ(source.ftpFolder, c.type == stFtp ? c.folder : "");
    EXPECT_EQ(source.ftpFilenameOnly, c.type == stFtp ? c.name : "");
  }
  // The globals are cleared after the loop so no later test sees the last case's prefix.
  gPictureUrlPrefix.clear();
  gPictureUrlSuffix.clear();
}

}  // namespace
}  // namespace kestrune
