// The catalogue tables' generated pattern as the exchange jobs rely on it, without a database:
// key order and kinds, field kinds and flags, the change marker, lookups by class name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/bo_field.hpp"
#include "bo/business_object.hpp"
#include "bo/class_registry.hpp"
#include "common/text_utils.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

/// The registered class of a table, as the pull finds it.
const TBOClassInfo& Registered(const std::string& table) {
  // Class names are "TBO" followed by the table name. PullFindsClassesAndColumns shows the lookup
  // also accepts a lowercase "tbo" prefix.
  return *FindBOClassByName("TBO" + table);
}

/// A new object of the table's registered class, keyed with placeholder values.
std::unique_ptr<TBusinessObject> NewObject(const std::string& table) {
  const TBOClassInfo& cls = Registered(table);
  std::vector<TPKValue> key;
  // Placeholder key values: "K" for string kinds and 1 for every other kind, including float keys.
  for (TBOFieldType kind : cls.PKStructure.fieldtypes) {
    key.push_back(kind == bftString ? TPKValue(std::string("K")) : TPKValue(1));
  }
  // The factory builds the object under the class's default alias. The unique_ptr frees it when
  // the caller's expression or scope ends.
  return cls.Factory(initPkValues(cls.PKStructure, key), cls.defaultBOAlias());
}

class CatalogueSchema : public ::testing::Test {
 protected:
  // Classes are registered before each test, since every test looks them up by name.
  void SetUp() override { RegisterTableClasses(); }
};

TEST_F(CatalogueSchema, KeyOrderAndKinds) {
  struct TCase {
    const char* table;
    std::vector<std::string> names;
    std::vector<TBOFieldType> kinds;
  };
  // Covers string, integer and float key columns, multi-column keys, and a single integer key.
  // Names and kinds are listed in the expected key order.
  const TCase cases[] = {
      {"PRPRICING_OPTION_OFFSETS", {"MST_PRODUCTID", "PRICEKEY"}, {bftString, bftString}},
      {"PRPRICELISTRESSREQ", {"PRICELISTID", "RESSREQID"}, {bftString, bftInteger}},
      {"PRRULESETRULES", {"RULESETID", "PROMORULEID"}, {bftString, bftInteger}},
      {"PRTAXDEFTAXES", {"TAXDEFID", "APPLYORDER"}, {bftString, bftInteger}},
      {"PRTAXCLASSDEFBYZONE",
       {"TAXCLASSID", "CUSTTAXZONEID", "BRANCHTAXZONEID"},
       {bftString, bftString, bftString}},
      {"PRSHIPPINGCHARGESSCALE", {"CHARGEID", "MINVALUE"}, {bftString, bftFloat}},
      {"PRCAMPAIGNRULESETS", {"CAMPAIGNRULESETSID"}, {bftInteger}},
  };
  for (const TCase& c : cases) {
    const TPrimaryKey& key = Registered(c.table).PKStructure;
    // Names and kinds are checked separately. Streaming the table name identifies the failing case
    // in the message.
    EXPECT_EQ(key.fieldNames, c.names) << c.table;
    EXPECT_EQ(key.fieldtypes, c.kinds) << c.table;
  }
  // A key built from the values keeps their order.
  const TPrimaryKey built =
      initPkValues(Registered("PRPRICING_OPTION_OFFSETS").PKStructure,
                   {TPKValue(std::string("P1")), TPKValue(std::string("K1"))});
  EXPECT_EQ(built.values, (std::vector<std::string>{"P1", "K1"}));
}

TEST_F(CatalogueSchema, FieldKindsAndFlags) {
  const auto priceList = NewObject("PRPRICELIST");
  // PUBLICNOTES is a blob field object, and its field info says bftBlob; the database test
  // round-trips binary data through it.
  EXPECT_NE(dynamic_cast<TBOBlobField*>(&priceList->FieldByName("PUBLICNOTES")), nullptr);
  EXPECT_EQ(Registered("PRPRICELIST").FindFieldInfo("PUBLICNOTES")->BoFieldType(), bftBlob);

  const auto rule = NewObject("PRPROMORULE");
  TBOField& script = rule->FieldByName("RULESCRIPT");
  // RULESCRIPT is a string field object that still reports isBlob.
  EXPECT_NE(dynamic_cast<TBOStringField*>(&script), nullptr);
  EXPECT_TRUE(script.isBlob());
  // Size reports 8 for this field, yet the database test stores 300 characters in it, so Size does
  // not cap the text here.
  EXPECT_EQ(Registered("PRPROMORULE").FindFieldInfo("RULESCRIPT")->Size(), 8);

  const auto lookup = NewObject("PRCLKVALS");
  // Only the first caption is required.
  EXPECT_TRUE(lookup->FieldByName("CAPTION_1").isRequired());
  EXPECT_FALSE(lookup->FieldByName("CAPTION_2").isRequired());

  // hasField matches names regardless of case: lowercase, mixed and uppercase all resolve.
  for (const char* name : {"caption_1", "Caption_2", "LKVAL_ID"}) {
    EXPECT_TRUE(Registered("PRCLKVALS").hasField(name)) << name;
  }
  // A name with no matching field gives false.
  EXPECT_FALSE(Registered("PRCLKVALS").hasField("CAPTION_3"));
}

TEST_F(CatalogueSchema, OnlyPicturesCarryTheChangeMarkerAmongProductTables) {
  for (const char* table : {"PRDEPARTEMENTS",
                            "PRPMERCHDEPT",
                            "PRPCLASS",
                            "PRPSUBCLASS",
                            "PRTAXCLASS",
                            "PRPSEASON",
                            "PRBRAND",
                            "PRSUPPLIER",
                            "PRSUPPBRDROP",
                            "PRPRODUCT",
                            "PRPRODBYBRANCH",
                            "PRSKU",
                            "PRSKUCODE",
                            "PRSKUBYBRANCH",
                            "PRSBBMINMAX",
                            "PRKIT",
                            "PRDUMMYSKU",
                            "PRALSOPURCHASED",
                            "PRSUPPPROD",
                            "PRWARRANTYCODE",
                            "PRTICKETFORMATS",
                            "PRPCARACTGROUP",
                            "PRPCARACT",
                            "PRPCARACTELEMENTS",
                            "PRPCARACTPREPOST",
                            "PRPCARACTVALUE",
                            "PRCLKVALS",
                            "PRPCTEMPLATE",
                            "PRPCTEMPLATEKIND",
                            "PRPCTEMPLATECARACTS",
                            "PRPCTEMPLCARACTPREPOST",
                            "PRSCARACT",
                            "PRSCARACTELEMENTS",
                            "PRPRODUCTADMISSIBLESCARACT",
                            "PRSCARACTVALUE",
                            "PRDIM",
                            "PRELECLASS",
                            "PRELEM",
                            "PRDIMELEM",
                            "PRELEMLKVAL",
                            "PRSUPPLIERCOLORS",
                            "PRPRODNOTE",
                            "PRMNNOTES",
                            "PRMNNOTELINKS",
                            "PRMNSEGMENT",
                            "PRMNSEGMENTLINKS",
                            "PRDOC",
                            "PRPRODDOC",
                            "PRUPLTYPE",
                            "PRUSERPRODUCTLH",
                            "PRPRODUPL"}) {
    // None of these product tables has a change-marker field; getOpTypeField returns nullptr for
    // each.
    EXPECT_EQ(NewObject(table)->getOpTypeField(), nullptr) << table;
  }
  const auto picture = NewObject("PICTURE");
  // PICTURE is the one table here with the marker.
  ASSERT_NE(picture->getOpTypeField(), nullptr);
  // The marker is the same field object as OPTYPE, not a copy.
  EXPECT_EQ(picture->getOpTypeField(), &picture->FieldByName("OPTYPE"));
}

// The pull finds a table's class by "TBO" and the table name in any case, then types each
// pulled column by its field info.
TEST_F(CatalogueSchema, PullFindsClassesAndColumns) {
  for (const char* table :
       {"PRPRICING", "PRDISCOUNTTYPE", "PRPROMORULE", "PRRULESET", "PRRULESETRULES", "PRCAMPAIGN",
        "PRCAMPAIGNRULESETS", "PRBRANCHCAMPAIGNS", "PRUPD_INVBOBRSUMM_LOG"}) {
    // Looks up with a lowercase "tbo" prefix to show the lookup ignores case.
    const TBOClassInfo* cls = FindBOClassByName("tbo" + std::string(table));
    ASSERT_NE(cls, nullptr) << table;
    // tableName still gives the table name in its declared uppercase form.
    EXPECT_EQ(cls->tableName(), table);
    // Scans every declaration and keeps those whose table name matches the current case.
    for (const TTableDecl* decl : AllTableDecls()) {
      if (decl->table != std::string(table)) continue;
      for (std::size_t i = 0; i < decl->columns.size(); ++i) {
        // Columns are found by lowercase name.
        const TBOFieldInfo* info = cls->FindFieldInfo(LowerCase(decl->columns[i].name));
        ASSERT_NE(info, nullptr) << table << "." << decl->columns[i].name;
        // The field's index in the object must equal the column's position in the declaration, so
        // pulled values can be typed by position.
        EXPECT_EQ(info->FieldIndexInBo(), static_cast<std::int32_t>(i));
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
