// The databases tests begin with a whole generated script are copies of one template built once:
// each must hold what the script builds statement by statement, take the statements after it, and
// be a database of its own that the server writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {
namespace {

/// Every column of the user tables, in order, with its type, size, scale and null flag.
constexpr const char* kColumns =
    "SELECT TRIM(RF.RDB$RELATION_NAME) || '.' || TRIM(RF.RDB$FIELD_NAME) || ' ' || "
    "F.RDB$FIELD_TYPE || ' ' || COALESCE(F.RDB$CHARACTER_LENGTH, F.RDB$FIELD_LENGTH) || ' ' || "
    "COALESCE(F.RDB$FIELD_SCALE, 0) || ' ' || COALESCE(RF.RDB$NULL_FLAG, 0) "
    "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
    "JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = RF.RDB$RELATION_NAME "
    "WHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 "
    "ORDER BY RF.RDB$RELATION_NAME, RF.RDB$FIELD_POSITION";
/// Every index segment of the user tables.
constexpr const char* kIndexes =
    "SELECT TRIM(I.RDB$RELATION_NAME) || '.' || TRIM(I.RDB$INDEX_NAME) || ' ' || "
    "COALESCE(I.RDB$UNIQUE_FLAG, 0) || ' ' || TRIM(S.RDB$FIELD_NAME) "
    "FROM RDB$INDICES I JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME "
    "WHERE COALESCE(I.RDB$SYSTEM_FLAG, 0) = 0 "
    "ORDER BY I.RDB$RELATION_NAME, I.RDB$INDEX_NAME, S.RDB$FIELD_POSITION";

TEST(ScriptDatabases, CopiesHoldWhatTheScriptBuildsEachOneItsOwn) {
  for (const char* script : {"pr.sql", "pw.sql"}) {
    SCOPED_TRACE(script);
    const std::vector<std::string> statements = ScriptStatements(script);
    ASSERT_FALSE(statements.empty());
    // A database touched before its script runs is built statement by statement.
    TFbTestDatabase built("built");
    built.Connect();
    built.Exec(statements);
    std::vector<std::string> withProbe = statements;
    withProbe.push_back("CREATE TABLE PROBE (N INTEGER)");
    withProbe.push_back("INSERT INTO PROBE VALUES (1)");
    TFbTestDatabase first("first"), second("second");
    first.Exec(withProbe);
    second.Exec(statements);

    for (const char* query : {kColumns, kIndexes}) {
      const auto expected = built.Rows(query);
      EXPECT_GT(expected.size(), 10u);
      EXPECT_TRUE(second.Rows(query) == expected) << query;
    }
    EXPECT_EQ(first.Rows("SELECT N FROM PROBE"), std::vector<std::string>{"1"});
    // The copies came from a template, not from the statements again.
    const std::string stem = std::filesystem::path(script).stem().string() + "-";
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(RequireEnv("KESTRUNE_FB_SCRATCH")) / "templates"))
      kept = kept || entry.path().filename().string().starts_with(stem);
    EXPECT_TRUE(kept);
    // Both copies share the creation stamp of the one template; a database built statement by
    // statement has its own: the copies were not each built again.
    constexpr const char* kCreated =
        "SELECT CAST(MON$CREATION_DATE AS VARCHAR(30)) FROM MON$DATABASE";
    EXPECT_EQ(first.Rows(kCreated), second.Rows(kCreated));
    EXPECT_NE(first.Rows(kCreated), built.Rows(kCreated));
    EXPECT_EQ(second.Rows("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'PROBE'"),
              std::vector<std::string>{"0"});
  }
}

}  // namespace
}  // namespace kestrune::test
