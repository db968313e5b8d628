/*
 * Compile-time checks pin each generated table class to its base class and the exact return types
 * of its field, master, detail and OPTYPE accessors. Runtime tests then switch the database off,
 * register every table class and create objects through each class's info, looked up by a name
 * that ignores case. They check the dynamic type, field count, OPTYPE presence, field lookup and
 * master lookups on null relation columns. DynamicClassName demangles the dynamic type for
 * comparison, and Make downcasts a created object to the class a test expects.
 */
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "bo/check_bo_columns.hpp"
#include "bo/class_registry.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// The accessors' types are part of what the generator promises: checked where they are used.
template <typename T>
T& An();

static_assert(std::is_base_of_v<TBasePWORDER, TBoPWORDER>);
static_assert(std::is_base_of_v<TBusinessObject, TBasePWORDER>);
static_assert(std::is_base_of_v<TBasePWORDERDETAIL, TBOPWOrderDetail>);
static_assert(std::is_base_of_v<TBasePRBIN, TBOPRBin>);

static_assert(
    std::is_same_v<decltype(An<TBoPWAGENTSTATUS>().AGENTSTATUSID_Field()), TBOStringField&>);
static_assert(std::is_same_v<decltype(An<TBoPWAGENTSTATUS>().DETAIL_Field()), TBOStringField&>);
static_assert(
    std::is_same_v<decltype(An<TBoPWAGENTSTATUS>().LASTSTATUSDATETIME_Field()), TBODateTimeField&>);
static_assert(std::is_same_v<decltype(An<TBoPWAGENTSTATUS>().CDS__Field()), TBODateTimeField&>);
static_assert(std::is_same_v<decltype(An<TBoPWSTATIONLOG>().RESULTCODE_Field()), TBOIntegerField&>);
static_assert(std::is_same_v<decltype(An<TBoPRWARRPRICE>().FROMPRICE_Field()), TBOFloatField&>);
static_assert(std::is_same_v<decltype(An<TBoBOPROCESS>().DESCRIPTION_Field()), TBOBlobField&>);
// A text blob declared with the unknown kind is a plain string field.
static_assert(std::is_same_v<decltype(An<TBoPWREPAIRHEADER>().PROBLEM_Field()), TBOStringField&>);

// Master accessors give the master's class, a table related to itself included; detail
// accessors give maps.
static_assert(
    std::is_same_v<decltype(An<TBoPWMSG>().PARENTMSGID_PWMSG(anfNothing, afNothing)), TBoPWMSG*>);
static_assert(std::is_same_v<decltype(An<TBoPWMSG>().PWMSGTO_Map()), TBOMap*>);
static_assert(
    std::is_same_v<decltype(An<TBOPWOrderDetail>().ORDERID_PWORDER(anfNothing, afNothing)),
                   TBoPWORDER*>);
static_assert(
    std::is_same_v<decltype(An<TBoPRSERIALNUM>().BINID_PRBIN(anfNothing, afNothing)), TBOPRBin*>);

// getOpTypeField is the generated class's own only where the table has OPTYPE.
static_assert(std::is_same_v<decltype(An<TBoPWMSG>().getOpTypeField()), TBOStringField*>);
static_assert(std::is_same_v<decltype(An<TBoPWAGENTSTATUS>().getOpTypeField()), TBOField*>);

std::string DynamicClassName(const TBusinessObject& bo) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free releases it. A nonzero status
  // means it failed, and the mangled name is returned in its place.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(bo).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 ? name.get() : typeid(bo).name();
}

class TableClasses : public ::testing::Test {
 protected:
  // Objects are made without a database: no column check, no lazy read.
  void SetUp() override {
    // This stays off for the whole test and TearDown turns it back on, so no object made here
    // checks columns or reads lazily.
    gDatabaseEnabled = false;
    RegisterTableClasses();
  }
  void TearDown() override { gDatabaseEnabled = true; }

  template <typename T>
  static std::unique_ptr<T> Make(const std::string& className, const std::string& keyValue) {
    const TBOClassInfo* cls = FindBOClassByName(className);
    EXPECT_NE(cls, nullptr) << className;
    // The key text goes through initPkValues against the class's key structure, and the object is
    // created under the class's default alias.
    std::unique_ptr<TBusinessObject> bo =
        cls->Create(initPkValues(cls->PKStructure, keyValue), cls->defaultBOAlias());
    EXPECT_NE(dynamic_cast<T*>(bo.get()), nullptr) << DynamicClassName(*bo);
    // Ownership moves from the base pointer into a pointer of the requested type. The dynamic_cast
    // check above is what shows the static_cast is the right type.
    return std::unique_ptr<T>(static_cast<T*>(bo.release()));
  }
};

TEST_F(TableClasses, EveryClassRegistersAndMakesObjectsOfItself) {
  int withOpType = 0;
  for (const TTableDecl* decl : AllTableDecls()) {
    // Each table's class is looked up as "tbo" plus the table name, in lower case. Both lookups
    // must give the same class info.
    const TBOClassInfo* cls = FindBOClassByName(std::string("tbo") + decl->table);
    ASSERT_NE(cls, nullptr) << decl->table;
    EXPECT_EQ(cls, TableClassInfo(decl->table));
    // The object is made from the bare key structure, and its field count must equal the table's
    // declared column count.
    std::unique_ptr<TBusinessObject> bo = cls->Create(cls->PKStructure, cls->defaultBOAlias());
    EXPECT_EQ(DynamicClassName(*bo), "kestrune::" + cls->ClassName());
    EXPECT_EQ(&bo->ClassInfo(), cls);
    EXPECT_EQ(bo->Fields().size(), decl->columns.size());
    EXPECT_EQ(bo->getOpTypeField() != nullptr, cls->HasOpType()) << decl->table;
    withOpType += cls->HasOpType() ? 1 : 0;
  }
  // These totals are pinned, so adding or removing a table or an OPTYPE column changes them and
  // fails here.
  EXPECT_EQ(withOpType, 51);
  EXPECT_EQ(RegisteredBOClasses().size(), 265u);
}

TEST_F(TableClasses, OrderFoundByNameInAnyCase) {
  // The all-lower-case name finds TBoPWORDER. The key column is filled from the given value and
  // cannot be changed afterwards.
  auto order = Make<TBoPWORDER>("tbopworder", "O1");
  EXPECT_EQ(order->tableName(), "PWORDER");
  EXPECT_EQ(order->BOAlias(), "BO_PW");
  EXPECT_EQ(order->ORDERID_Field().AsString(), "O1");
  EXPECT_TRUE(order->ORDERID_Field().isReadOnly());
  EXPECT_EQ(order->getOpTypeField(), &order->OPTYPE_Field());
}

TEST_F(TableClasses, DescriptionWithoutAClassMakesNoObject) {
  TBOClassInfo bare("TBOBARE", "BARE", "BO_PW");
  // A class info built directly has no object factory behind it, so Create throws logic_error
  // instead of returning an object.
  EXPECT_THROW(bare.Create(bare.PKStructure, "BO_PW"), std::logic_error);
}

TEST_F(TableClasses, FieldAccessorsReachTheirOwnColumns) {
  auto status = Make<TBoPWAGENTSTATUS>("TBoPWAGENTSTATUS", "KS_STAT_POLL");
  const std::pair<TBOField*, const char*> fields[] = {
      {&status->AGENTSTATUSID_Field(), "AGENTSTATUSID"},
      {&status->STATUSCODE_Field(), "STATUSCODE"},
      {&status->SUMMARYLINE_Field(), "SUMMARYLINE"},
      {&status->DETAIL_Field(), "DETAIL"},
      {&status->LASTSTATUSDATETIME_Field(), "LASTSTATUSDATETIME"},
      {&status->CDS__Field(), "CDS_"}};
  for (const auto& [field, name] : fields) {
    EXPECT_EQ(field->FieldName(), name);
    // Each accessor returns the very field object that a lookup by column name finds, not a copy.
    EXPECT_EQ(field, status->FindField(name));
  }
  EXPECT_TRUE(status->AGENTSTATUSID_Field().isRequired());
  EXPECT_TRUE(status->DETAIL_Field().isBlob());
  EXPECT_FALSE(status->SUMMARYLINE_Field().isBlob());
  EXPECT_EQ(status->getOpTypeField(), nullptr);

  auto message = Make<TBoPWMSG>("TBOPWMSG", "M1");
  EXPECT_EQ(message->MSGBODY_Field().FieldName(), "MSGBODY");
  // These indexes pin the column order of the generated class.
  EXPECT_EQ(message->MSGBODY_Field().FieldIndex(), 2u);
  EXPECT_EQ(message->SENDERVUSERTYPE_Field().FieldIndex(), 9u);
  EXPECT_EQ(message->getOpTypeField()->FieldName(), "OPTYPE");
}

// A master is looked up only when every column of the relation has a value.
TEST_F(TableClasses, MasterWithANullColumnIsNoneWithoutALookup) {
  auto detail = Make<TBOPWOrderDetail>("TBOPWORDERDETAIL", "D1");
  // With every relation column empty, each master accessor returns null even under anfError, so it
  // raises no error.
  EXPECT_EQ(detail->ORDERID_PWORDER(anfError, afNothing), nullptr);
  EXPECT_EQ(detail->GIFTREGISTERID_PWGIFTREGISTER(anfError, afNothing), nullptr);
  EXPECT_EQ(detail->INVDELID_PWINVDELSLIP(anfError, afNothing), nullptr);
  EXPECT_EQ(detail->REPAIRHEADERID_PWREPAIRHEADER(anfError, afNothing), nullptr);

  auto product = Make<TBoPRPRODUCT>("TBoPRPRODUCT", "P1");
  product->PCLASSID_Field().SetAsString("C1");
  // With PCLASSID set but PSUBCLASSID empty, the two-column relation is still incomplete, so the
  // result is null.
  EXPECT_EQ(product->PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfError, afNothing), nullptr);
}

}  // namespace
}  // namespace kestrune
