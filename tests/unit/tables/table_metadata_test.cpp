/*
 * Checks the class metadata generated for each table. For a table name, TableClassInfo returns a
 * TBOClassInfo, and the tests compare its field list, each field's kind, size and format text, its
 * primary-key structure, its aggregated masters and its reversed maps against fixed expectations.
 * The name comparison CompareFieldNames is checked directly, because it sets the field order. The
 * ClassRegistry tests call RegisterTableClasses first. They then check lookup by class name in any
 * case, the total count, and that registering under a name already present adds nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bo/class_registry.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// Looks up a table's class info and records a non-fatal failure tagged with the table name when
// none is found.
const TBOClassInfo& Info(const std::string& table) {
  const TBOClassInfo* info = TableClassInfo(table);
  EXPECT_NE(info, nullptr) << table;
  return *info;
}

// Reads the names by index in the order FieldsInfos holds them and does no sorting itself, so the
// expected lists below check that the stored order is already the sorted one.
std::vector<std::string> SortedNames(const TBOClassInfo& info) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < info.FieldsInfos.Count(); ++i) names.push_back(info.getFieldName(i));
  return names;
}

TEST(TableMetadata, AgentStatusFieldInfos) {
  const TBOClassInfo& info = Info("PWAGENTSTATUS");
  EXPECT_EQ(SortedNames(info),
            (std::vector<std::string>{"AGENTSTATUSID", "CDS_", "DETAIL", "LASTSTATUSDATETIME",
                                      "STATUSCODE", "SUMMARYLINE"}));
  // Lookup by name ignores case: lowercase "agentstatusid" finds the upper-case field.
  const TBOFieldInfo* id = info.FindFieldInfo("agentstatusid");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->BOAlias(), "BO_PW");
  EXPECT_EQ(id->TableName(), "PWAGENTSTATUS");
  EXPECT_EQ(id->BoFieldType(), bftString);
  EXPECT_EQ(id->FieldFormatExpr(), "VARCHAR(25) NOT NULL");
  // The size follows the VARCHAR length of 25 in the format text.
  EXPECT_EQ(id->Size(), 25);
  EXPECT_TRUE(id->isRequired());
  EXPECT_EQ(id->FieldIndexInBo(), 0);
  const TBOFieldInfo* detail = info.FindFieldInfo("DETAIL");
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->FieldFormatExpr(), "BLOB SUB_TYPE TEXT SEGMENT SIZE 80");
  // The text blob reports size 8, not the 80 in its SEGMENT SIZE clause.
  EXPECT_EQ(detail->Size(), 8);
  EXPECT_FALSE(detail->isRequired());
  // DETAIL is at position 2 of the name list above but expects 3 here, so FieldIndexInBo is not
  // the same number as that list position.
  EXPECT_EQ(detail->FieldIndexInBo(), 3);
  EXPECT_TRUE(detail->IsDBBlob());
  EXPECT_FALSE(info.FindFieldInfo("SUMMARYLINE")->IsDBBlob());
  // A table without relations has empty aggregated and reversed-map lists, not missing ones.
  EXPECT_TRUE(info.AggregatedBoInfos.empty());
  EXPECT_TRUE(info.ReversedMapsInfos.empty());
}

// The index a field object carries is its column's rank in the sorted list, declaration order
// aside: the generator's and the runtime sort must agree on every table.
TEST(TableMetadata, GeneratedSortedIndexMatchesRuntimeSort) {
  for (const TTableDecl* decl : AllTableDecls()) {
    const TBOClassInfo& info = Info(decl->table);
    for (const TColumnDecl& c : decl->columns) {
      // The streamed table.column names the one column whose rank differs, since every column of
      // every table is checked in one test.
      EXPECT_EQ(info.FieldsInfos.IndexOf(c.name), c.sortedIndex) << decl->table << "." << c.name;
    }
  }
}

TEST(TableMetadata, MessageFieldIndices) {
  const TBOClassInfo& info = Info("PWMSG");
  EXPECT_EQ(SortedNames(info),
            (std::vector<std::string>{"CDS_", "DELETED", "MSGBODY", "MSGID", "OPTYPE",
                                      "PARENTMSGID", "PRIORITYLEVEL", "SENDERNAME", "SENDERVUSERID",
                                      "SENDERVUSERTYPE", "SUBJECT"}));
  EXPECT_TRUE(info.HasOpType());
  // The single aggregated master is the table's link to itself through PARENTMSGID. Its member
  // name is the detail field plus the referenced table.
  ASSERT_EQ(info.AggregatedBoInfos.size(), 1u);
  EXPECT_EQ(info.AggregatedBoInfos[0]->MemberName(), "PARENTMSGID_PWMSG");
  EXPECT_EQ(info.AggregatedBoInfos[0]->DetailFieldsCSV(), "PARENTMSGID");
  EXPECT_EQ(info.AggregatedBoInfos[0]->ReferencedTableName(), "PWMSG");
  std::vector<std::string> maps;
  // The expected order follows the field-name rule where underscore ranks first, so "PWMSG_Map"
  // comes before "PWMSGCHANNELS_Map".
  for (const auto& m : info.ReversedMapsInfos) maps.push_back(m->MemberName());
  EXPECT_EQ(maps, (std::vector<std::string>{"PWMSG_Map", "PWMSGCHANNELS_Map", "PWMSGLINKS_Map",
                                            "PWMSGTO_Map"}));
}

TEST(TableMetadata, UnderscoreSortsBeforeDigitsAndLetters) {
  const TBOClassInfo& info = Info("PRTITLE");
  // TITLE_CODE ranks before TITLEDESC because '_' compares below 'D', not after it as in plain
  // byte order.
  EXPECT_LT(info.FieldsInfos.IndexOf("TITLE_CODE"), info.FieldsInfos.IndexOf("TITLEDESC"));
  // Underscore ranks below digits.
  EXPECT_LT(CompareFieldNames("A_", "A0"), 0);
  // Digits rank below letters, and case is ignored: 'a0' is still below 'AA'.
  EXPECT_LT(CompareFieldNames("a0", "AA"), 0);
  EXPECT_EQ(CompareFieldNames("cds_", "CDS_"), 0);
  // A name that is a proper prefix of another sorts first.
  EXPECT_LT(CompareFieldNames("CDS", "CDS_"), 0);
}

TEST(TableMetadata, KeyStructureAndKindOverrides) {
  const TBOClassInfo& log = Info("PWSTATIONLOG");
  EXPECT_EQ(log.PKStructure.fieldNames,
            (std::vector<std::string>{"KEYDATEGMT", "MODULENAME", "MSGTYPE", "RESULTCODE"}));
  EXPECT_EQ(log.PKStructure.fieldtypes,
            (std::vector<TBOFieldType>{bftDateTime, bftString, bftString, bftInteger}));
  // Key values start as one empty string per key field, here four.
  EXPECT_EQ(log.PKStructure.values, std::vector<std::string>(4));
  // The second key column of PRWARRPRICE has its kind overridden to float.
  EXPECT_EQ(Info("PRWARRPRICE").PKStructure.fieldtypes[1], bftFloat);
  // Text blobs declared with the unknown kind, and a DEFAULT clause kept in the type text.
  EXPECT_EQ(Info("PWREPAIRHEADER").FindFieldInfo("PROBLEM")->BoFieldType(), bftUnknown);
  EXPECT_EQ(Info("PWEMPLTIMECARD2").FindFieldInfo("APPROVED")->FieldFormatExpr(),
            "CHAR(1) DEFAULT 'N'");
  EXPECT_EQ(Info("BOPROCESS").FindFieldInfo("DESCRIPTION")->BoFieldType(), bftBlob);
}

TEST(ClassRegistry, FindsEveryTableClassWithoutRegardToCase) {
  // Both registry tests call this and both expect 265 entries, so a repeated call must not
  // register anything twice.
  RegisterTableClasses();
  const TBOClassInfo* order = FindBOClassByName("tbopworder");
  ASSERT_NE(order, nullptr);
  // Lookup ignores case, but the result keeps the class's own spelling, such as TBoPWORDER or
  // TBOPWOrderDetail.
  EXPECT_EQ(order->ClassName(), "TBoPWORDER");
  EXPECT_EQ(FindBOClassByName("TBOPWORDERDETAIL")->ClassName(), "TBOPWOrderDetail");
  EXPECT_EQ(FindBOClassByName("TBoPRBIN")->ClassName(), "TBOPRBin");
  EXPECT_EQ(FindBOClassByName("TBORECORDLOCK")->defaultBOAlias(), "BO_RQ7745");
  // An unknown class name gives null rather than raising.
  EXPECT_EQ(FindBOClassByName("TBoNOSUCHTABLE"), nullptr);
  EXPECT_EQ(RegisteredBOClasses().size(), 265u);
}

TEST(ClassRegistry, SecondClassOfTheSameNameIsIgnored) {
  RegisterTableClasses();
  // Its name differs from the registered TBoPWORDER only in case, so this also checks that the
  // duplicate test ignores case.
  TBOClassInfo twin("TBOPWORDER", "PWORDER", "BO_PW");
  RegisterBOClass(&twin);
  // A null class is ignored, and the count stays at 265.
  RegisterBOClass(nullptr);
  EXPECT_NE(FindBOClassByName("TBoPWORDER"), &twin);
  EXPECT_EQ(RegisteredBOClasses().size(), 265u);
}

}  // namespace
}  // namespace kestrune
