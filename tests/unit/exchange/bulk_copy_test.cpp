// The bulk copy between two throw-away databases, run by a job of a headless agent: inserts, a
// duplicate key updated or skipped, a failing row logged with its parameters while the others go
// in.
#include "exchange/bulk_copy.hpp"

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

struct TCase {
  TDuplicateRow rule;
  /// The target's rows afterwards, as id/qty.
  std::vector<std::string> target;
  std::string status;
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.status; }

class BulkCopyTest : public TAgentStation, public ::testing::WithParamInterface<TCase> {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    RegisterTableClasses();
    Source.Exec({CreateTableStatement(statsClass()), row("A", 1), row("B", 2), row("C'1", 500),
                 row("D", 4)});
    // Quantities of 100 and more are refused by the target only: row C fails there.
    Target.Exec({CreateTableStatement(statsClass()),
                 "ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT SMALLQTY CHECK (QTY < 100)",
                 row("A", 9)});
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams());
    StartForm();
  }

  /// Copies every source row into the target in one job run.
  void copy(TDuplicateRow rule) {
    Form->UnitTestJob()->setThreadFactory([this, rule] {
      return std::make_shared<TWorkThread>([this, rule](TJobThread& thread) {
        auto source = Source.Connect();
        auto target = Target.Connect();
        TBOConnectionScope sourceScope("BO_PW", *source);
        TBOConnectionScope targetScope("CENTRAL_PW", *target);
        StartHotTransaction("BO_PW", false);
        StartHotTransaction("CENTRAL_PW", true);
        auto query = CreateBOIBSQLForThread("BO_PW",
                                            "select " + BulkCopyColumnList(statsClass()) +
                                                " from pwstatorderdetail order by orderdetailid",
                                            true, false);
        TBulkCopyPlan plan;
        plan.TargetAlias = "CENTRAL_PW";
        plan.TargetTable = "PWStatOrderDetail";
        plan.Class = &statsClass();
        plan.OnDuplicate = rule;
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
        Counts = BulkCopy(thread, Node, *query, plan);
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

INSTANTIATE_TEST_SUITE_P(
    Rules, BulkCopyTest,
    ::testing::Values(TCase{TDuplicateRow::Update, {"A/1", "B/2", "D/4"}, "2 ins, 1 upd, 1 err."},
                      TCase{TDuplicateRow::Skip, {"A/9", "B/2", "D/4"}, "2 ins, 1 err."}),
    [](const auto& info) { return info.param.rule == TDuplicateRow::Update ? "Update" : "Skip"; });

}  // namespace
}  // namespace kestrune::test
