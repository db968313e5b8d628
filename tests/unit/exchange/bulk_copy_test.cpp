// The bulk copy between two throw-away databases, run by a job of a headless agent: inserts, a
// duplicate key updated or skipped, a failing row logged with its parameters while the others go
// in.
#include "exchange/bulk_copy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "support/create_table.hpp"
#include "support/fb_test_database.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/table_decl.hpp"
#include "unit/agent/agent_station.hpp"

namespace kestrune::test {
namespace {

/// Runs a piece of work as the job's run.
class TWorkThread : public TJobThread {
 public:
  explicit TWorkThread(std::function<void(TJobThread&)> work) : FWork(std::move(work)) {}

 protected:
  void Execute() override { FWork(*this); }

 private:
  std::function<void(TJobThread&)> FWork;
};

const TBOClassInfo& statsClass() { return TBasePWSTATORDERDETAIL::StaticClassInfo(); }

std::string row(std::string id, int qty) {
  for (std::size_t at = 0; (at = id.find('\'', at)) != std::string::npos; at += 2)
    id.insert(at, "'");
  return "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
         "PRORATASELLLINETOT, QTY) VALUES ('" +
         id + "', 'E1', '0203', 1.5, " + std::to_string(qty) + ")";
}

class BulkCopyBase : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    RegisterTableClasses();
    Source.Exec({CreateTableStatement(statsClass())});
    Target.Exec({CreateTableStatement(statsClass())});
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams());
    StartForm();
  }

  /// Copies every source row into the target in one job run, after the clean-up statements ran
  /// in the target's transaction; with putBack, a failed row gets back the row it deleted.
  void copy(TDuplicateRow rule, const std::vector<std::string>& cleanUp = {},
            bool putBack = false) {
    Form->UnitTestJob()->setThreadFactory([this, rule, cleanUp, putBack] {
      return std::make_shared<TWorkThread>([this, rule, cleanUp, putBack](TJobThread& thread) {
        auto source = Source.Connect();
        auto target = Target.Connect();
        TBOConnectionScope sourceScope("BO_PW", *source);
        TBOConnectionScope targetScope("CENTRAL_PW", *target);
        StartHotTransaction("BO_PW", false);
        StartHotTransaction("CENTRAL_PW", true);
        for (const std::string& sql : cleanUp) BoExecSQLNoParams("CENTRAL_PW", sql, true);
        auto query = CreateBOIBSQLForThread("BO_PW",
                                            "select " + BulkCopyColumnList(statsClass()) +
                                                " from pwstatorderdetail order by orderdetailid",
                                            true, false);
        TBulkCopyPlan plan;
        plan.TargetAlias = "CENTRAL_PW";
        plan.TargetTable = "PWStatOrderDetail";
        plan.Class = &statsClass();
        plan.OnDuplicate = rule;
        plan.PutBackOnFailure = putBack;
        plan.LimitDuplicateLines = LimitDuplicates;
        plan.FailureText = [](const TIBSQL& r) {
          return "Could not send " + r.FieldByName("ORDERDETAILID").AsString() + ": ";
        };
        plan.DuplicateText = [](const TIBSQL& r) {
          return "duplicate " + r.FieldByName("ORDERDETAILID").AsString();
        };
        plan.AfterRow = [this](const TIBSQL& r, int number) {
          Taken.push_back(r.FieldByName("ORDERDETAILID").AsString() + "#" + std::to_string(number));
        };
        Node = thread.Log("Copying");
        try {
          Counts = BulkCopy(thread, Node, *query, plan);
        } catch (...) {
          query.reset();
          RollbackHotTransaction("CENTRAL_PW", true);
          CommitHotTransaction("BO_PW", false);
          throw;
        }
        query.reset();
        CommitHotTransaction("CENTRAL_PW", true);
        CommitHotTransaction("BO_PW", false);
      });
    });
    RunJob(Form->UnitTestJob());
  }

  TFbTestDatabase Source{"copysrc"};
  TFbTestDatabase Target{"copydst"};
  TLogNode Node = kNoNode;
  TBulkCopyCounts Counts;
  std::vector<std::string> Taken;
  /// The plan's LimitDuplicateLines.
  bool LimitDuplicates = false;
};

/// A row with its rep, invoice and quantity.
std::string rowOf(const std::string& id, const std::string& rep, const std::string& invoice,
                  int qty) {
  return "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, INVOICEID, "
         "PRORATASELLLINETOT, QTY) VALUES ('" +
         id + "', '" + rep + "', '0203', '" + invoice + "', 1.5, " + std::to_string(qty) + ")";
}

constexpr const char* kTargetRows =
    "select orderdetailid || '/' || salesrepemplid || '/' || invoiceid || '/' || qty from "
    "pwstatorderdetail order by 1";

struct TCase {
  TDuplicateRow rule;
  /// The target's rows afterwards, as id/qty.
  std::vector<std::string> target;
  std::string status;
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.status; }

class BulkCopyTest : public BulkCopyBase, public ::testing::WithParamInterface<TCase> {
 protected:
  void SetUp() override {
    BulkCopyBase::SetUp();
    Source.Exec({row("A", 1), row("B", 2), row("C'1", 500), row("D", 4)});
    // Quantities of 100 and more are refused by the target only: row C fails there.
    Target.Exec(
        {"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT SMALLQTY CHECK (QTY < 100)", row("A", 9)});
  }
};

TEST_P(BulkCopyTest, DuplicatesFollowTheRuleAndAFailedRowIsLoggedWhileTheOthersGoIn) {
  const TCase& c = GetParam();
  copy(c.rule);
  EXPECT_EQ(Target.Rows("select orderdetailid || '/' || qty from pwstatorderdetail order by 1"),
            c.target);
  EXPECT_EQ(StatusOf(Form->UnitTestJob(), "Copying"), c.status);
  EXPECT_EQ(Counts.Rows, 4);
  EXPECT_EQ(Counts.Errors, 1);
  const auto errors = ErrorLines(Form->UnitTestJob());
  ASSERT_EQ(errors.size(), 1u) << AllLines(Form->UnitTestJob());
  EXPECT_EQ(errors[0].rfind("Could not send C'1: \r\nError at insert: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("ORDERDETAILID(sqltype:448)=C'1,"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(",QTY(sqltype:496)=500,"), std::string::npos) << errors[0];
  std::vector<std::string> duplicates;
  for (const auto& line : JobLines(Form->UnitTestJob()))
    if (line.rfind("duplicate ", 0) == 0) duplicates.push_back(line);
  EXPECT_EQ(duplicates, std::vector<std::string>{"duplicate A"});
  // Only rows the target took run the caller's step, numbered in the source's order.
  EXPECT_EQ(Taken, c.rule == TDuplicateRow::Update ? (std::vector<std::string>{"A#0", "B#1", "D#3"})
                                                   : (std::vector<std::string>{"B#1", "D#3"}));
}

// A clash on another unique key than the primary key reads like a duplicate key but is none: the
// row fails, under either rule, and gets back the row of its key the clean-up deleted. The
// clashing value quotes the primary key's constraint, which the message's line of values shows.
TEST_F(BulkCopyBase, AClashOnAnotherUniqueKeyIsTheRowsFailureAndItsDeletedRowComesBack) {
  const std::string widen = "ALTER TABLE PWSTATORDERDETAIL ALTER INVOICEID TYPE VARCHAR(40)";
  Source.Exec({widen});
  Target.Exec(
      {widen, "ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT ONEINVOICE UNIQUE (INVOICEID)"});
  const std::vector<std::string> primary = Target.Rows(
      "select trim(rdb$constraint_name) from rdb$relation_constraints where "
      "rdb$relation_name = 'PWSTATORDERDETAIL' and rdb$constraint_type = 'PRIMARY KEY'");
  ASSERT_EQ(primary.size(), 1u);
  const std::string quoted = "constraint \"" + primary[0] + "\"";
  Target.Exec({rowOf("A", "E1", "I1", 9), rowOf("Z", "E1", quoted, 8)});
  Source.Exec({rowOf("A", "E1", quoted, 1), rowOf("B", "E1", "I3", 2)});
  for (const TDuplicateRow rule : {TDuplicateRow::Update, TDuplicateRow::Skip}) {
    SCOPED_TRACE(rule == TDuplicateRow::Update ? "Update" : "Skip");
    Target.Exec({"DELETE FROM PWSTATORDERDETAIL WHERE ORDERDETAILID = 'B'"});
    Taken.clear();
    copy(rule, {"DELETE FROM PWSTATORDERDETAIL WHERE ORDERDETAILID = 'A'"}, true);
    EXPECT_EQ(Target.Rows(kTargetRows),
              (std::vector<std::string>{"A/E1/I1/9", "B/E1/I3/2", "Z/E1/" + quoted + "/8"}));
    EXPECT_EQ(Counts.Inserted, 1);
    EXPECT_EQ(Counts.Updated, 0);
    EXPECT_EQ(Counts.Errors, 1);
    EXPECT_EQ(Taken, std::vector<std::string>{"B#1"});
    const auto errors = ErrorLines(Form->UnitTestJob());
    ASSERT_EQ(errors.size(), 1u) << AllLines(Form->UnitTestJob());
    EXPECT_EQ(errors[0].rfind("Could not send A: \r\nError at insert: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("ONEINVOICE"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(quoted + "'"), std::string::npos) << errors[0];
  }
}

// A key the target holds under other columns than the class's: the update by the class's key
// finds no row, and the row is not taken as sent.
TEST_F(BulkCopyBase, AnUpdateThatFindsNoRowIsTheRowsFailure) {
  std::string create = CreateTableStatement(statsClass());
  const std::string key = "PRIMARY KEY (ORDERDETAILID, SALESREPEMPLID)";
  ASSERT_NE(create.find(key), std::string::npos) << create;
  create.replace(create.find(key), key.size(), "PRIMARY KEY (ORDERDETAILID)");
  Target.Exec({"DROP TABLE PWSTATORDERDETAIL", create, rowOf("A", "E9", "I1", 9)});
  Source.Exec({rowOf("A", "E1", "I1", 1), rowOf("B", "E1", "I2", 2)});
  copy(TDuplicateRow::Update, {}, true);
  EXPECT_EQ(Target.Rows(kTargetRows), (std::vector<std::string>{"A/E9/I1/9", "B/E1/I2/2"}));
  EXPECT_EQ(Counts.Updated, 0);
  EXPECT_EQ(Counts.Errors, 1);
  EXPECT_EQ(Taken, std::vector<std::string>{"B#1"});
  const auto errors = ErrorLines(Form->UnitTestJob());
  ASSERT_EQ(errors.size(), 1u) << AllLines(Form->UnitTestJob());
  EXPECT_EQ(
      errors[0].rfind("Could not send A: \r\nError at update: no row of its key was found.", 0), 0u)
      << errors[0];
}

// A table whose rows all fail logs the first few of a copy, each value clipped, and counts the
// others in one line: every run meets them again.
TEST_F(BulkCopyBase, FailedRowsAreLoggedTenACopyWithTheirValuesClipped) {
  const std::string widen = "ALTER TABLE PWSTATORDERDETAIL ALTER INVOICEID TYPE VARCHAR(4000)";
  const std::string invoice(4000, 'i');
  Source.Exec({widen});
  Target.Exec({widen, "ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT SMALLQTY CHECK (QTY < 100)"});
  for (int i = 0; i < 25; ++i) Source.Exec({rowOf(fmt::format("R{:02}", i), "E1", invoice, 500)});
  copy(TDuplicateRow::Skip);
  EXPECT_EQ(Counts.Errors, 25);
  const auto errors = ErrorLines(Form->UnitTestJob());
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kLoggedRowFailures) + 1)
      << AllLines(Form->UnitTestJob());
  for (int i = 0; i < kLoggedRowFailures; ++i) {
    EXPECT_EQ(errors[i].rfind(fmt::format("Could not send R{:02}: ", i), 0), 0u) << errors[i];
    EXPECT_NE(
        errors[i].find(",INVOICEID(sqltype:448)=" + invoice.substr(0, 100) + "... (4000 bytes),"),
        std::string::npos)
        << errors[i];
  }
  EXPECT_EQ(errors.back(),
            "15 more row(s) of PWStatOrderDetail could not be copied; the first 10 are logged.");
  EXPECT_EQ(StatusOf(Form->UnitTestJob(), "Copying"), "0 ins, 25 err.");
}

// A target that holds most rows already (a refresh) logs the first few of them on request and
// counts the others in one line, under either rule; without the request, every one. Failed rows
// keep their own limit.
TEST_F(BulkCopyBase, RowsThereAlreadyAreLoggedTenACopyOnRequest) {
  Target.Exec({"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT SMALLQTY CHECK (QTY < 100)"});
  for (int i = 0; i < 25; ++i) {
    const std::string id = fmt::format("R{:02}", i);
    Target.Exec({rowOf(id, "E1", "I0", 1)});
    Source.Exec({rowOf(id, "E1", "I1", 2)});
  }
  for (int i = 0; i < 12; ++i) Source.Exec({rowOf(fmt::format("S{:02}", i), "E1", "I1", 500)});
  const struct {
    const char* name;
    bool limit;
    TDuplicateRow rule;
    std::size_t lines;    // duplicate lines logged
    const char* summary;  // the one line that counts the others; null: none
    const char* qty;      // R24's quantity afterwards (its line is not logged)
  } cases[] = {
      {"limited, updated", true, TDuplicateRow::Update, 10,
       "15 more row(s) of PWStatOrderDetail were there already; the first 10 are logged.", "2"},
      {"limited, skipped", true, TDuplicateRow::Skip, 10,
       "15 more row(s) of PWStatOrderDetail were there already; the first 10 are logged.", "1"},
      {"every one", false, TDuplicateRow::Update, 25, nullptr, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target.Exec({"UPDATE PWSTATORDERDETAIL SET QTY = 1"});
    LimitDuplicates = c.limit;
    copy(c.rule);
    EXPECT_EQ(Counts.Errors, 12);
    std::vector<std::string> duplicates, summaries;
    for (const auto& line : JobLines(Form->UnitTestJob())) {
      if (line.starts_with("duplicate ")) duplicates.push_back(line);
      if (line.find(" were there already; ") != std::string::npos) summaries.push_back(line);
    }
    ASSERT_EQ(duplicates.size(), c.lines) << AllLines(Form->UnitTestJob());
    for (std::size_t i = 0; i < c.lines; ++i)
      EXPECT_EQ(duplicates[i], fmt::format("duplicate R{:02}", i));
    EXPECT_EQ(summaries,
              c.summary ? std::vector<std::string>{c.summary} : std::vector<std::string>{});
    EXPECT_EQ(Target.Rows("select qty from pwstatorderdetail where orderdetailid = 'R24'"),
              std::vector<std::string>{c.qty});
    // The failed rows' own ten, and the line that counts the others.
    const auto errors = ErrorLines(Form->UnitTestJob());
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(kLoggedRowFailures) + 1);
    EXPECT_EQ(errors.back(),
              "2 more row(s) of PWStatOrderDetail could not be copied; the first 10 are logged.");
  }
}

// The lines of rows that cannot be put back count under the same limit of a copy: the first ten
// lines, failed rows and rows not put back together, are logged, and the others are counted in
// the one line.
TEST_F(BulkCopyBase, RowsNotPutBackAreLoggedUnderTheCopysLimit) {
  Target.Exec({"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT ONEINVOICE UNIQUE (INVOICEID)",
               "ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT SMALLQTY CHECK (QTY < 100)"});
  // Each B row fails at the target (its quantity) once the clean-up deleted it, and cannot come
  // back: the A row before it took its invoice.
  for (int i = 0; i < 12; ++i) {
    const std::string invoice = fmt::format("I{:02}", i);
    Target.Exec({rowOf(fmt::format("B{:02}", i), "E1", invoice, 9)});
    Source.Exec({rowOf(fmt::format("A{:02}", i), "E1", invoice, 1),
                 rowOf(fmt::format("B{:02}", i), "E1", invoice, 500)});
  }
  copy(TDuplicateRow::Skip, {"DELETE FROM PWSTATORDERDETAIL WHERE ORDERDETAILID STARTING WITH 'B'"},
       true);
  EXPECT_EQ(Counts.Errors, 12);
  const auto errors = ErrorLines(Form->UnitTestJob());
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kLoggedRowFailures) + 1)
      << AllLines(Form->UnitTestJob());
  for (int i = 0; i < kLoggedRowFailures / 2; ++i) {
    EXPECT_EQ(errors[2 * i].rfind(fmt::format("Could not send B{:02}: ", i), 0), 0u)
        << errors[2 * i];
    EXPECT_EQ(errors[2 * i + 1].rfind("A PWStatOrderDetail row deleted before its copy could not "
                                      "be put back: ",
                                      0),
              0u)
        << errors[2 * i + 1];
  }
  EXPECT_EQ(errors.back(),
            "7 more row(s) of PWStatOrderDetail could not be copied; 7 more row(s) of "
            "PWStatOrderDetail deleted before their copy could not be put back; the first 10 are "
            "logged.");
}

// A put-back that meets a key violation leaves the row alone when its key is there: the table's
// primary key, or the class's key in a table that declares none. A row whose value another unique
// key now holds cannot come back: it is logged with its values and the copy goes on. In a table
// that declares no primary key, a row whose key is there already (kept for its marker) is a
// duplicate, skipped.
TEST_F(BulkCopyBase, APutBackRefusedWithoutItsKeyIsLoggedAndTheCopyGoesOn) {
  struct TPutBackCase {
    const char* name;
    bool primaryKey;  // else the class's key is a unique key of the table
    std::vector<std::string> source, cleanUp;
    std::vector<std::string> target;  // afterwards
    int errors;
    bool lost;  // B's deleted row logged as one that cannot come back
    std::vector<std::string> duplicates;
  };
  // B fails at the target (its quantity), A takes B's invoice once B is deleted.
  const std::vector<std::string> failingB = {rowOf("A", "E1", "I1", 1),
                                             rowOf("B", "E1", "I2", 500)};
  const std::string deleteB = "DELETE FROM PWSTATORDERDETAIL WHERE ORDERDETAILID = 'B'";
  const TPutBackCase cases[] = {
      {"its key is there", true, failingB, {}, {"B/E1/I1/9"}, 2, false, {}},
      {"deleted, its invoice taken by another row",
       true,
       failingB,
       {deleteB},
       {"A/E1/I1/1"},
       1,
       true,
       {}},
      {"no primary key, its key is there", false, failingB, {}, {"B/E1/I1/9"}, 2, false, {}},
      {"no primary key, deleted, its invoice taken by another row",
       false,
       failingB,
       {deleteB},
       {"A/E1/I1/1"},
       1,
       true,
       {}},
      {"no primary key, the row kept there",
       false,
       {rowOf("B", "E1", "I2", 5)},
       {},
       {"B/E1/I1/9"},
       0,
       false,
       {"duplicate B"}},
  };
  std::string create = CreateTableStatement(statsClass());
  const std::string key = "PRIMARY KEY (ORDERDETAILID, SALESREPEMPLID)";
  ASSERT_NE(create.find(key), std::string::npos) << create;
  std::string withoutKey = create;
  withoutKey.replace(withoutKey.find(key), key.size(), "UNIQUE (ORDERDETAILID, SALESREPEMPLID)");
  for (const TPutBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Target.Exec({"DROP TABLE PWSTATORDERDETAIL", c.primaryKey ? create : withoutKey,
                 "ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT ONEINVOICE UNIQUE (INVOICEID)",
                 "ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT SMALLQTY CHECK (QTY < 100)",
                 rowOf("B", "E1", "I1", 9)});
    Source.Exec({"DELETE FROM PWSTATORDERDETAIL"});
    Source.Exec(c.source);
    Counts = {};
    copy(TDuplicateRow::Skip, c.cleanUp, true);
    EXPECT_EQ(Target.Rows(kTargetRows), c.target);
    EXPECT_EQ(Counts.Errors, c.errors);
    const std::string lines = AllLines(Form->UnitTestJob());
    EXPECT_FALSE(LoggedPart(Form->UnitTestJob(), "General error")) << lines;
    std::vector<std::string> lost, duplicates;
    for (const std::string& line : ErrorLines(Form->UnitTestJob()))
      if (line.starts_with("A PWStatOrderDetail row deleted before its copy could not be put "
                           "back: "))
        lost.push_back(line);
    for (const auto& line : JobLines(Form->UnitTestJob()))
      if (line.starts_with("duplicate ")) duplicates.push_back(line);
    EXPECT_EQ(duplicates, c.duplicates);
    ASSERT_EQ(lost.size(), c.lost ? 1u : 0u) << lines;
    if (c.lost) {
      EXPECT_NE(lost[0].find("ONEINVOICE"), std::string::npos) << lost[0];
      EXPECT_NE(lost[0].find("\r\nORDERDETAILID=B,SALESREPEMPLID=E1,"), std::string::npos)
          << lost[0];
      EXPECT_NE(lost[0].find(",INVOICEID=I1,"), std::string::npos) << lost[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BulkCopyTest,
    ::testing::Values(TCase{TDuplicateRow::Update, {"A/1", "B/2", "D/4"}, "2 ins, 1 upd, 1 err."},
                      TCase{TDuplicateRow::Skip, {"A/9", "B/2", "D/4"}, "2 ins, 1 err."}),
    [](const auto& info) { return info.param.rule == TDuplicateRow::Update ? "Update" : "Skip"; });

}  // namespace
}  // namespace kestrune::test
