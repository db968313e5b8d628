// The XML form on the real server: an object with every field kind and the masters it holds
// written as a stream document and read back, partial nodes, refused versions and mismatched
// field nodes.
#include "bo/bo_xml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "bo/class_registry.hpp"
#include "common/format_settings.hpp"
#include "db/bo_connections.hpp"
#include "support/bo_test_class.hpp"
#include "support/create_table.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune {
namespace {

// An alias of its own, separate from the one the write tests register.
constexpr const char* kAlias = "BO_XML";

using test::TTestColumn;

// Passes MakeTestObject<T> as the class's factory, so objects the class creates are of type T.
template <typename T>
std::unique_ptr<TBOClassInfo> MakeClass(const std::string& table,
                                        const std::vector<TTestColumn>& columns,
                                        const std::string& keyColumn) {
  return test::MakeTestClass(kAlias, table, columns, {keyColumn}, &test::MakeTestObject<T>);
}

class TBoXGROUP : public TBusinessObject {
 public:
  TBoXGROUP(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  // The class description is built once, on the first call, and lives for the whole process.
  static const TBOClassInfo& Class() {
    static const auto cls = MakeClass<TBoXGROUP>(
        "XGROUP",
        {{"GROUPID", bftString, "VARCHAR(10) NOT NULL"}, {"TITLE", bftString, "VARCHAR(20)"}},
        "GROUPID");
    return *cls;
  }
};

/// One column of each kind, a relation to itself and one to XGROUP.
class TBoXKIND : public TBusinessObject {
 public:
  TBoXKIND(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    static const auto cls = [] {
      auto c = MakeClass<TBoXKIND>("XKIND",
                                   {{"ID", bftInteger, "INTEGER NOT NULL"},
                                    {"NAME", bftString, "VARCHAR(40)"},
                                    {"AMOUNT", bftFloat, "DOUBLE PRECISION"},
                                    {"STAMP", bftDateTime, "TIMESTAMP"},
                                    {"PHOTO", bftBlob, "BLOB SUB_TYPE 0 SEGMENT SIZE 80"},
                                    {"PARENTID", bftInteger, "INTEGER"},
                                    {"GROUPID", bftString, "VARCHAR(10)"}},
                                   "ID");
      // The relations are numbered in the order they are added: 0 for PARENTID and 1 for GROUPID,
      // the indexes the accessors below use.
      AddAggregatedBOInfo("PARENTID_XKIND", "PARENTID", "XKIND", &c->AggregatedBoInfos);
      AddAggregatedBOInfo("GROUPID_XGROUP", "GROUPID", "XGROUP", &c->AggregatedBoInfos);
      return c;
    }();
    return *cls;
  }
  TBusinessObject* PARENTID_XKIND() {
    return GetAggregatedBO(0, Class(), anfLoadFromDB, afNothing);
  }
  TBusinessObject* GROUPID_XGROUP() {
    return GetAggregatedBO(1, TBoXGROUP::Class(), anfLoadFromDB, afNothing);
  }
};

// Returns the object of the given ID through getInstance with loading from the database; the tests
// count on a second call for the same key giving back the same object, and TearDown frees all of
// them.
TBusinessObject* Kind(int id) {
  return TBusinessObject::getInstance(initPkValues(TBoXKIND::Class().PKStructure, {id}),
                                      TBoXKIND::Class(), anfLoadFromDB, afNothing, kAlias);
}

/// The object nodes (those with fields) of the document by BOKey, counted.
std::map<std::string, int> WrittenObjects(const pugi::xml_document& doc) {
  // Nodes that only name an object have no Fields child, so only nodes that write one out are
  // counted.
  std::map<std::string, int> written;
  for (const pugi::xpath_node bo : doc.select_nodes("//BO[Fields]")) {
    ++written[bo.node().attribute("BOKey").value()];
  }
  return written;
}

class BoXml : public ::testing::Test {
 protected:
  // The classes are registered once for the whole suite, while each test gets its own database
  // through the fixture's db member.
  static void SetUpTestSuite() {
    RegisterBOClass(&TBoXGROUP::Class());
    RegisterBOClass(&TBoXKIND::Class());
  }
  void SetUp() override {
    ResetClassVariables();
    db.Exec({test::CreateTableStatement(TBoXGROUP::Class()),
             test::CreateTableStatement(TBoXKIND::Class())});
    // Rows 1 and 2 are each other's parent.
    db.Exec({"INSERT INTO XGROUP VALUES ('G1', 'Tools')",
             "INSERT INTO XKIND VALUES (1, 'Ünïcode € crate', 12.5, '2024-03-05 14:07:09.123', "
             "x'00FF10', 2, 'G1')",
             "INSERT INTO XKIND (ID, NAME, PARENTID) VALUES (2, 'second', 1)"});
    connection = db.Connect();
    RegisterBOConnection(kAlias, *connection);
  }
  void TearDown() override {
    // Objects in memory are released before the connection they were read through is unregistered.
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection(kAlias, *connection);
  }

  test::TFbTestDatabase db{"boxml"};
  std::unique_ptr<TIBDatabase> connection;
};

TEST_F(BoXml, StreamRoundTripWithMastersWrittenOnce) {
  // Row 1's parent is row 2 and row 2's parent is row 1, so the two accessors close a cycle over
  // the same two objects.
  auto* first = static_cast<TBoXKIND*>(Kind(1));
  auto* second = static_cast<TBoXKIND*>(first->PARENTID_XKIND());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->PARENTID_XKIND(), first);
  ASSERT_NE(first->GROUPID_XGROUP(), nullptr);

  const std::string xml = SaveToStream(*first);
  // rfind at position 0 checks that the document starts with this declaration.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << xml;
  // Latin-1 bytes, and a reference for the character the encoding lacks.
  EXPECT_NE(xml.find("\xDCn\xEF"
                     "code &#8364; crate"),
            std::string::npos);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  const pugi::xml_node root = doc.child("BOStream");
  EXPECT_STREQ(root.child_value("Version"), "1.1");
  const pugi::xml_node bo = root.child("BO");
  EXPECT_STREQ(bo.attribute("ClassName").value(), "TBOXKIND");
  EXPECT_STREQ(bo.attribute("TableName").value(), "XKIND");
  EXPECT_EQ(bo.attribute("BOKey").value(), first->BOKey());
  EXPECT_STREQ(bo.child_value("BOKey"), first->BOKey().c_str());

  const pugi::xml_node stamp = bo.child("Fields").find_child_by_attribute("FieldName", "STAMP");
  EXPECT_STREQ(stamp.attribute("DataType").value(), "4");
  EXPECT_STREQ(stamp.child_value("IsNull"), "N");
  // A date-time value is written as the text of its floating value.
  EXPECT_EQ(std::string(stamp.child_value("Value")),
            FloatToStr(first->FieldByName("STAMP").GetAsVariant().AsDateTime().Value));
  const pugi::xml_node photo = bo.child("Fields").find_child_by_attribute("FieldName", "PHOTO");
  EXPECT_STREQ(photo.child_value("Value"), "00FF10");
  EXPECT_STREQ(photo.child_value("DataType"), "5");
  const pugi::xml_node id = bo.child("Fields").find_child_by_attribute("FieldName", "ID");
  EXPECT_STREQ(id.child_value("IsReadOnly"), "Y");

  // The masters in relation order; the cycle back to the first object names it only.
  std::vector<std::string> masters;
  for (pugi::xml_node master : bo.child("Aggregates").children("BO")) {
    masters.push_back(master.attribute("TableName").value());
  }
  // Both masters appear under Aggregates, and each object is written with its fields only once
  // even though the parent chain leads back to the first object.
  EXPECT_EQ(masters, (std::vector<std::string>{"XKIND", "XGROUP"}));
  const std::map<std::string, int> written = WrittenObjects(doc);
  EXPECT_EQ(written.at(first->BOKey()), 1);
  EXPECT_EQ(written.at(second->BOKey()), 1);

  // A new object outside the repository is filled from the stream; its database status stays
  // unknown because the stream says nothing about the row.
  std::unique_ptr<TBusinessObject> copy = TBoXKIND::Class().Create(first->pk(), kAlias);
  LoadFromStream(*copy, xml);
  EXPECT_EQ(copy->DBStatus(), dsUnknown);
  for (std::size_t i = 0; i < first->Fields().size(); ++i) {
    TBOField& original = first->Field(i);
    TBOField& read = copy->Field(i);
    SCOPED_TRACE(original.FieldName());
    EXPECT_EQ(read.isNull(), original.isNull());
    EXPECT_EQ(read.AsString(), original.AsString());
    EXPECT_EQ(read.isReadOnly(), original.isReadOnly());
  }
  // The date-time is compared within a tolerance since its value passes through text.
  EXPECT_NEAR(copy->FieldByName("STAMP").GetAsVariant().AsDateTime().Value,
              first->FieldByName("STAMP").GetAsVariant().AsDateTime().Value, 1e-9);
  // A null value travels as null.
  std::unique_ptr<TBusinessObject> secondCopy = TBoXKIND::Class().Create(second->pk(), kAlias);
  // Row 2 was inserted without AMOUNT, so its copy must read that field as null.
  LoadFromStream(*secondCopy, SaveToStream(*second));
  EXPECT_TRUE(secondCopy->FieldByName("AMOUNT").isNull());
  EXPECT_EQ(secondCopy->FieldByName("NAME").AsString(), "second");
}

TEST_F(BoXml, CollectionWritesEachObjectInOrder) {
  // The map keeps the order of insertion, so row 2 must come before row 1 in the document.
  TBOMap map(false, true);
  map.AddBO(Kind(2), false);
  map.AddBO(Kind(1), false);
  pugi::xml_document doc;
  SerializeXML(map, doc.append_child("Rows"));
  std::vector<std::string> keys;
  for (pugi::xml_node bo : doc.child("Rows").children("BO")) {
    keys.push_back(bo.attribute("BOKey").value());
    EXPECT_TRUE(bo.child("Fields"));
    EXPECT_TRUE(bo.child("Aggregates"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{Kind(2)->BOKey(), Kind(1)->BOKey()}));
}

TEST_F(BoXml, OnlyInitializedFieldsAreWrittenAndRead) {
  // Only the key and NAME of this fresh object are set, so only those two fields are written, and
  // no Aggregates node appears.
  std::unique_ptr<TBusinessObject> partial =
      TBoXKIND::Class().Create(initPkValues(TBoXKIND::Class().PKStructure, {1}), kAlias);
  partial->FieldByName("NAME").SetAsString("renamed");
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("BO");
  SerializeXML(*partial, node, false);
  std::vector<std::string> names;
  for (pugi::xml_node field : node.child("Fields").children("Field")) {
    names.push_back(field.child_value("FieldName"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "NAME"}));
  EXPECT_FALSE(node.child("Aggregates"));

  // Reading the partial node into the stored object changes NAME only, while AMOUNT and PHOTO keep
  // their database values.
  TBusinessObject* stored = Kind(1);
  DeserializeXML(*stored, node);
  EXPECT_EQ(stored->FieldByName("NAME").AsString(), "renamed");
  EXPECT_EQ(stored->FieldByName("AMOUNT").AsString(), "12.5");
  EXPECT_EQ(stored->FieldByName("PHOTO").AsString(), "00FF10");
}

TEST_F(BoXml, OtherStreamVersionIsRefused) {
  TBusinessObject* stored = Kind(1);
  std::string xml = SaveToStream(*stored);
  const std::size_t version = xml.find("<Version>1.1</Version>");
  ASSERT_NE(version, std::string::npos);
  // 22 is the length of "<Version>1.1</Version>", so exactly the version element is replaced.
  xml.replace(version, 22, "<Version>1.0</Version>");
  // Changing the name as well would show any field read before the version check.
  const std::size_t name = xml.find("crate");
  xml.replace(name, 5, "CRATE");

  std::unique_ptr<TBusinessObject> copy = TBoXKIND::Class().Create(stored->pk(), kAlias);
  try {
    LoadFromStream(*copy, xml);
    FAIL() << "a version 1.0 document was read";
  } catch (const EBOException& e) {
    EXPECT_STREQ(e.what(),
                 "This record was created using an incompatible version (1.0) of the stream "
                 "format.  Unfortunately it cannot be reloaded into the 1.1 stream decoder.");
    EXPECT_EQ(e.bo, copy.get());
  }
  // The refusal comes before any field is read, so NAME in the copy is still uninitialized; an
  // empty stream is simply ignored.
  EXPECT_FALSE(copy->FieldByName("NAME").isInitialized());
  EXPECT_NO_THROW(LoadFromStream(*copy, ""));
}

// One mismatching field node: a name for the test case, the node's field name and data type, and
// the expected error text.
struct TMismatch {
  const char* name;
  const char* nodeFieldName;
  const char* nodeDataType;
  const char* message;
};

class BoXmlFieldMismatch : public BoXml, public ::testing::WithParamInterface<TMismatch> {};

TEST_P(BoXmlFieldMismatch, IsRefusedAndTakesTheNodesReadOnlyFlag) {
  const TMismatch& c = GetParam();
  TBusinessObject* stored = Kind(1);
  TBOField& name = stored->FieldByName("NAME");
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Field");
  // The node is written from the real NAME field, then its name, type, read-only flag and value
  // are altered before it is read back.
  SerializeXML(name, node);
  node.child("FieldName").text().set(c.nodeFieldName);
  node.child("DataType").text().set(c.nodeDataType);
  node.child("IsReadOnly").text().set("Y");
  node.child("Value").text().set("changed");
  try {
    DeserializeXML(name, node);
    FAIL() << "the node was read";
  } catch (const EBOException& e) {
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.boField, &name);
    EXPECT_EQ(e.bo, stored);
  }
  // The node's read-only flag is taken even though the read is refused, while the value keeps its
  // database text; the flag is cleared again afterwards.
  EXPECT_TRUE(name.isReadOnly());
  name.SetIsReadOnly(false);
  EXPECT_EQ(name.AsString(), "Ünïcode € crate");
}

// One case names another column and one keeps NAME with a different data type; the lambda uses
// each case's name as its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoXmlFieldMismatch,
    ::testing::Values(
        TMismatch{"OtherColumn", "AMOUNT", "1",
                  "Field deserialization error: Cannot deserialize field : AMOUNT into NAME."},
        TMismatch{"OtherKind", "NAME", "2",
                  "Field deserialization error: DataType mismatch. (Field:NAME)."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
