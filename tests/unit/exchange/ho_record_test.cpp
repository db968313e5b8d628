// One object sent as a generic record to the fake head office.
#include "exchange/ho_api_wrapper.hpp"
#include "exchange/soap_client.hpp"
#include "support/head_office.hpp"
#include "unit/bo/bo_test_tables.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;

class HORecord : public TBoDatabaseTest {
 protected:
  // Points the client at the fake office before any call, stores row ID 1 and reads it into Bo; a
  // failed read ends the test here.
  void SetUp() override {
    TBoDatabaseTest::SetUp();
    gHOApiUrl = Office.hoApiUrl();
    Database->Exec(
        {"insert into BOTEST (ID, CODE, NAME, STAMP) values (1, 'A', 'n', "
         "'2024-03-05 00:00:00')"});
    Bo = std::make_unique<TBoTest>(1);
    ASSERT_TRUE(Bo->ReadFromDB(true, false, false, true));
  }

  // The fields of the last record sent, as FieldName -> field.
  json sentFields() {
    // Only the first record of the last ManageRecords call is read; a later field with the same
    // FieldName replaces an earlier one in the result.
    const json calls = Office.callsOf("ManageRecords");
    json out = json::object();
    for (const json& f : calls.back().at("request").at("RecordArray")[0].at("Fields"))
      out[f.at("FieldName").get<std::string>()] = f;
    return out;
  }

  THeadOffice Office;
  std::unique_ptr<TBoTest> Bo;
};

TEST_F(HORecord, DeleteSendsTheKeysOnly) {
  // A delete sends one field, the primary key ID typed FTInteger, and the call returns 1.
  EXPECT_EQ(ManageBORecordAtHO(Bo.get(), "BOTEST", false, "", true, "", true, "C1", nullptr, false,
                               nullptr),
            1);
  const json record = Office.callsOf("ManageRecords").at(0).at("request").at("RecordArray")[0];
  EXPECT_EQ(record.at("ManageRecordAction"), "MRADelete");
  EXPECT_EQ(record.at("TableName"), "BOTEST");
  ASSERT_EQ(record.at("Fields").size(), 1u);
  EXPECT_EQ(record.at("Fields")[0].at("FieldName"), "ID");
  EXPECT_EQ(record.at("Fields")[0].at("IsPrimaryKey"), true);
  EXPECT_EQ(record.at("Fields")[0].at("FieldType"), "FTInteger");
}

TEST_F(HORecord, NamesExclusionsAndDateTexts) {
  // "stamp=when" sends STAMP under the name WHEN: its midnight value goes as ValueDate
  // "2024-03-05" with an empty ValueStr, and ID is still sent although "id" is excluded.
  ManageBORecordAtHO(Bo.get(), "BOTEST", true, "id,name", true, "stamp=when,code=created", false,
                     "C1", nullptr, false, nullptr);
  json fields = sentFields();
  EXPECT_TRUE(fields.contains("ID")) << "an excluded key is sent all the same";
  EXPECT_FALSE(fields.contains("NAME"));
  ASSERT_TRUE(fields.contains("WHEN"));
  EXPECT_EQ(fields["WHEN"].at("FieldType"), "FTDateTime");
  EXPECT_EQ(fields["WHEN"].at("ValueDate"), "2024-03-05");
  EXPECT_EQ(fields["WHEN"].at("ValueStr"), "");
  EXPECT_EQ(fields["CREATED"].at("ValueStr"), "A");

  // With STAMP at 07:08:09 and NOTES set, the next call sends three fields: STAMP with its time
  // part and NOTES as FTMemo in ValueMemo.
  Bo->STAMP_Field().SetAsDateTime(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
  Bo->NOTES_Field().SetAsString("memo");
  ManageBORecordAtHO(Bo.get(), "BOTEST", true, "", false, "", false, "C1", nullptr, false, nullptr);
  fields = sentFields();
  EXPECT_EQ(fields.size(), 3u) << fields.dump();
  EXPECT_EQ(fields["STAMP"].at("ValueDate"), "2024-03-05 07:08:09");
  EXPECT_EQ(fields["NOTES"].at("FieldType"), "FTMemo");
  EXPECT_EQ(fields["NOTES"].at("ValueMemo"), "memo");
}

TEST_F(HORecord, NothingToSendAndNoRowChanged) {
  // With nothing changed the call returns 0 and makes no request; a null object also returns 0.
  EXPECT_EQ(ManageBORecordAtHO(Bo.get(), "BOTEST", true, "", false, "", false, "C1", nullptr, false,
                               nullptr),
            0);
  EXPECT_TRUE(Office.callsOf("ManageRecords").empty());
  EXPECT_EQ(ManageBORecordAtHO(nullptr, "BOTEST", true, "", true, "", false, "C1", nullptr, false,
                               nullptr),
            0);

  // The scripted answer reports RowsAffected 0, so a call with the tenth argument true throws
  // EBOException and the row keeps NAME "n".
  Office.script("ManageRecords", json::array({{{"fields", {{"RowsAffected", 0}}}}}));
  Bo->NAME_Field().SetAsString("changed");
  try {
    ManageBORecordAtHO(Bo.get(), "BOTEST", true, "", false, "", false, "C1", nullptr, true,
                       nullptr);
    FAIL() << "no error";
  } catch (const EBOException& e) {
    EXPECT_STREQ(e.what(), "Write request at HO did not affect any record.");
  }
  EXPECT_EQ(Value("select NAME from BOTEST where ID = 1"), "n");

  // Without the scripted answer the same call succeeds and the new NAME reaches the local row.
  ManageBORecordAtHO(Bo.get(), "BOTEST", true, "", false, "", false, "C1", nullptr, true, nullptr);
  EXPECT_EQ(Value("select NAME from BOTEST where ID = 1"), "changed");
}

}  // namespace
}  // namespace kestrune::test
