// What the upload leaves of the rows the head office took, against the fake head office with the
// station's databases on the Firebird peer: each row's marker cleared once and no other row's,
// also when the head office closes the connection it kept between two calls.
#include <gtest/gtest.h>

#include "upload_station.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;

class UploadClearing : public TUploadStation {};

/// Petty-cash entries of one Z report written by one POS transaction (one record version), a
/// millisecond or two apart: P1 changed, P2 voided, P3 changed.
std::vector<std::string> pettyCash() {
  const std::string entry =
      "INSERT INTO PWPCASH (CASHZID, ENTRYDATETIME, AMOUNTTXINCL, DESC_1, OPTYPE) VALUES ('Z1', ";
  return {
      "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
      "'2026-03-01', '')",
      "EXECUTE BLOCK AS BEGIN " + entry + "'2026-03-01 10:00:00.0010', 5, 'P1', 'U'); " + entry +
          "'2026-03-01 10:00:00.0020', 7, 'P2', 'D'); " + entry +
          "'2026-03-01 10:00:00.0040', 9, 'P3', 'U'); END"};
}

// The voided entry is deleted and the changed one beside it cleared, each by a condition that
// names its own row; the entry changed while the call was held keeps its marker and goes again.
TEST_F(UploadClearing, PettyCashEntriesAMillisecondApartAreEachClearedAlone) {
  Pw->Exec(pettyCash());
  WhileHeld(
      "ManageCashZ",
      [&] { Pw->Exec({"UPDATE PWPCASH SET AMOUNTTXINCL = 10 WHERE DESC_1 = 'P3'"}); },
      [&] { Run(); });
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  const std::string rows =
      "SELECT DESC_1 || '/' || COALESCE(TRIM(OPTYPE), '') FROM PWPCASH ORDER BY ENTRYDATETIME";
  EXPECT_EQ(PwRows(rows), (std::vector<std::string>{"P1/", "P3/U"}));

  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwRows(rows), (std::vector<std::string>{"P1/", "P3/"}));
  const auto sent = Requests("ManageCashZ");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("cashZPcashes").size(), 3u);
  ASSERT_EQ(sent[1].at("cashZPcashes").size(), 1u);
  EXPECT_EQ(sent[1].at("cashZPcashes")[0].at("amounttxincl"), 10);
}

// The head office keeps the connection between calls. Closed by it after an answer, or just as
// the next call comes, that call goes on a new connection: every header is sent once and its
// rows cleared once.
TEST_F(UploadClearing, AKeptConnectionTheOfficeClosesLosesNothingAndSendsNothingTwice) {
  const std::string header = "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('";
  const std::string detail =
      "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, MANUALTOTAL, "
      "OPTYPE) VALUES ('";
  std::size_t calls = 0;
  for (const char* closing : {"close", "stale"}) {
    SCOPED_TRACE(closing);
    const bool afterAnswer = std::string(closing) == "close";
    Pw->Exec({header + closing + "1', '0203', '2026-03-01', 'I')",
              detail + closing + "1', 'CA', 'CAD', 10, 10, 'I')",
              header + closing + "2', '0203', '2026-03-02', 'I')",
              detail + closing + "2', 'CA', 'CAD', 20, 20, 'I')"});
    Office->script("ManageCashZ", afterAnswer ? json::array({{{"close", true}}})
                                              : json::array({json::object(), {{"stale", true}}}));
    Run();
    EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
    EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE <> ''"), "0");
    EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZDETAIL WHERE OPTYPE <> ''"), "0");
    const json sent = Office->callsOf("ManageCashZ");
    ASSERT_EQ(sent.size(), calls + 2);
    EXPECT_EQ(sent[calls].at("request").at("cashZId"), std::string(closing) + "1");
    EXPECT_EQ(sent[calls + 1].at("request").at("cashZId"), std::string(closing) + "2");
    EXPECT_NE(sent[calls].at("connection"), sent[calls + 1].at("connection"));
    calls += 2;
  }
}

}  // namespace
}  // namespace kestrune::test
