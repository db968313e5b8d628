// The catalogue rules that need no database: product kinds, costs and descriptions, and the
// supplier's texts.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "bo/class_registry.hpp"
#include "bo/language_utils.hpp"
#include "tables/catalogue/characteristics.hpp"
#include "tables/catalogue/grid.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/purchasing.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/shipping.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/transfers.hpp"
#include "tables/catalogue/units.hpp"
#include "tables/catalogue/work_orders.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

/// An object of table class T that lives outside the repository.
template <typename T>
std::unique_ptr<T> Detached(const std::vector<TPKValue>& key) {
  // Builds the row from the class's own key structure and default alias, outside the repository,
  // so no query can reach a database.
  return std::make_unique<T>(initPkValues(T::StaticClassInfo().PKStructure, key),
                             T::StaticClassInfo().defaultBOAlias());
}

template <typename T>
std::unique_ptr<T> Detached(const std::string& key) {
  // Single-key shorthand that wraps one string in a one-element key vector.
  return Detached<T>(std::vector<TPKValue>{TPKValue(key)});
}

// Language settings with a fixed user language and English as the first-column language. They are
// installed through SetLanguageSettings so that lUnknown resolves to the chosen user language.
class TFixedLanguage final : public ILanguageSettings {
 public:
  explicit TFixedLanguage(TLanguage user) : FUser(user) {}
  TLanguage UserLanguage() const override { return FUser; }
  TLanguage FirstColumnLanguage() const override { return lEnglish; }

 private:
  TLanguage FUser;
};

class CatalogueRules : public ::testing::Test {
 protected:
  // Restores the three globals the description test changes. TearDown runs even after a failed
  // expectation, so later tests always start with mode "N", case changing on and no language
  // settings.
  void TearDown() override {
    SetLanguageSettings(nullptr);
    gProductDescMode = "N";
    gDescCaseEnabled = true;
  }
  // Writes by column name through FieldByName, so a misspelt column shows up in that lookup
  // instead of a typed accessor.
  void Set(TBusinessObject& row, const std::string& column, const std::string& value) {
    row.FieldByName(column).SetAsString(value);
  }
};

/// Whether the registry's factory for `className` makes an object of class T.
template <typename T>
bool MakesRulesClass(const std::string& className) {
  // An unknown name or a class without a factory gives false. Otherwise a key is built from the
  // class's key structure: 1 for each integer field and "K" for each other field. That key, with
  // alias "BO_PR", goes to the factory, and a dynamic_cast then checks the object's real class.
  const TBOClassInfo* cls = FindBOClassByName(className);
  if (cls == nullptr || cls->Factory == nullptr) return false;
  std::vector<TPKValue> key;
  for (TBOFieldType kind : cls->PKStructure.fieldtypes) {
    key.push_back(kind == bftInteger ? TPKValue(1) : TPKValue(std::string("K")));
  }
  const auto object = cls->Factory(initPkValues(cls->PKStructure, key), "BO_PR");
  return dynamic_cast<T*>(object.get()) != nullptr;
}

TEST_F(CatalogueRules, RegistryMakesTheRulesClasses) {
  // Classes are registered first. The names mix lower case with "TBoPRPRODUCT", so lookup by name
  // does not depend on case.
  RegisterTableClasses();
  EXPECT_TRUE(MakesRulesClass<TBoPRSKU>("tboprsku"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPRODUCT>("TBoPRPRODUCT"));
  EXPECT_TRUE(MakesRulesClass<TBoPRUNITOFMEASURE>("tboprunitofmeasure"));
  EXPECT_TRUE(MakesRulesClass<TBoPRSUPPLIER>("tboprsupplier"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPMERCHDEPT>("tboprpmerchdept"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPCLASS>("tboprpclass"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPSUBCLASS>("tboprpsubclass"));
  EXPECT_TRUE(MakesRulesClass<TBoPRBRAND>("tboprbrand"));
  EXPECT_TRUE(MakesRulesClass<TBoPRSCARACTELEMENTS>("tboprscaractelements"));
  EXPECT_TRUE(MakesRulesClass<TBoPRDIMELEM>("tboprdimelem"));
  EXPECT_TRUE(MakesRulesClass<TBoPRSUPPPROD>("tboprsuppprod"));
  EXPECT_TRUE(MakesRulesClass<TBoPWPO>("tbopwpo"));
  EXPECT_TRUE(MakesRulesClass<TBoPWPOREC>("tbopwporec"));
  EXPECT_TRUE(MakesRulesClass<TBoPWPORECDET>("tbopwporecdet"));
  EXPECT_TRUE(MakesRulesClass<TBoPWRTV>("tbopwrtv"));
  EXPECT_TRUE(MakesRulesClass<TBoPWPODETAILBYBRANCH>("tbopwpodetailbybranch"));
  EXPECT_TRUE(MakesRulesClass<TBoPRBOMTEMPLDETS>("tboprbomtempldets"));
  EXPECT_TRUE(MakesRulesClass<TBoPWLOGO_WORKORDER>("tbopwlogo_workorder"));
  EXPECT_TRUE(MakesRulesClass<TBoPWTRANSFER>("tbopwtransfer"));
  EXPECT_TRUE(MakesRulesClass<TBoPWTRDET>("tbopwtrdet"));
  EXPECT_TRUE(MakesRulesClass<TBoPWTRREPHDR>("tbopwtrrephdr"));
  EXPECT_TRUE(MakesRulesClass<TBoPROD_ZONE>("tboprod_zone"));
  EXPECT_TRUE(MakesRulesClass<TBoPRCARRIERSERVICE>("tboprcarrierservice"));
  EXPECT_TRUE(MakesRulesClass<TBoPWMANIFEST>("tbopwmanifest"));
  EXPECT_TRUE(MakesRulesClass<TBoPICTURE>("tbopicture"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPCARACTVALUE>("tboprpcaractvalue"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPCARACT>("tboprpcaract"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPCTEMPLATE>("tboprpctemplate"));
  EXPECT_TRUE(MakesRulesClass<TBoPRPCTEMPLATECARACTS>("tboprpctemplatecaracts"));
}

// The cases give these rules. BMKS "K" is a plain kit only with EXPLODEKITATSALE "Y"; "", "N" or
// "A" make an assembly kit, and "A" does so even without "K". BMKS "S" marks a serial product, and
// GIFTCERTFLAG "C" counts as a gift certificate only on such a product. ENFORCESERIAL "S" with a
// BOM template is a serial BOM kit.
TEST_F(CatalogueRules, ProductKinds) {
  struct Case {
    std::string bmks, explode, giftCert, enforce, bomTemplate;
    bool kit, assemblyKit, bomKit, giftCertificate, serial;
  };
  const std::vector<Case> cases = {
      {"K", "Y", "", "", "", true, false, false, false, false},
      {"K", "", "", "", "", false, true, false, false, false},
      {"K", "N", "", "", "", false, true, false, false, false},
      {"", "A", "", "", "", false, true, false, false, false},
      {"S", "", "C", "", "", false, false, false, true, true},
      {"S", "", "", "", "", false, false, false, false, true},
      {"", "", "", "S", "B1", false, false, true, false, true},
      {"", "", "C", "N", "", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    auto product = Detached<TBoPRPRODUCT>("P1");
    Set(*product, "BMKS", c.bmks);
    Set(*product, "EXPLODEKITATSALE", c.explode);
    Set(*product, "GIFTCERTFLAG", c.giftCert);
    Set(*product, "ENFORCESERIAL", c.enforce);
    Set(*product, "BOMTEMPLATEID", c.bomTemplate);
    SCOPED_TRACE(c.bmks + "/" + c.explode + "/" + c.giftCert + "/" + c.enforce);
    EXPECT_EQ(product->isKit(), c.kit);
    EXPECT_EQ(product->isAssemblyKit(), c.assemblyKit);
    EXPECT_EQ(product->isBomKit(), c.bomKit);
    EXPECT_EQ(product->isGiftCertificate(), c.giftCertificate);
    EXPECT_EQ(product->isSerialNumberProduct(), c.serial);
  }
  auto product = Detached<TBoPRPRODUCT>("P2");
  Set(*product, "SHIPALONE", "Y");
  Set(*product, "WARRANTYCODE", "CLY");
  EXPECT_TRUE(product->isShipAlone());
  EXPECT_TRUE(product->isEligibleForClydeWarranty());
  EXPECT_EQ(product->getBrand(), nullptr);  // no BRANDID: no query either, there is no database
}

// The last getCost argument is the fallback. Lowest cost takes the smaller of landed 4.2 and
// average 3.9, so 3.9. When every cost is tiny (0.00005) or the commission cost is 0.000001, the
// fallback 9.5 is returned. Highest cost with all zeros returns 0, not the fallback.
TEST_F(CatalogueRules, Cost) {
  struct Case {
    TCPLCostMethod method;
    double commission, landed, average, expected;
  };
  const std::vector<Case> cases = {
      {cmLowestCost, 0, 4.2, 3.9, 3.9},
      {cmLowestCost, 0.00005, 0.00005, 0.00005, 9.5},
      {cmCommissionnableCost, 0.000001, 4.2, 3.9, 9.5},
      {cmCommissionnableCost, 2.5, 4.2, 3.9, 2.5},
      {cmHighestCost, 2.5, 4.2, 3.9, 4.2},
      {cmHighestCost, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto product = Detached<TBoPRPRODUCT>("P1");
    product->COMMCOST_Field().SetAsFloat(c.commission);
    product->LASTLANDEDCOST_Field().SetAsFloat(c.landed);
    product->AVGCOST_Field().SetAsFloat(c.average);
    EXPECT_DOUBLE_EQ(product->getCost(c.method, 9.5), c.expected)
        << c.method << " " << c.commission;
  }
}

// Mode "N", and any unknown mode, uses CAPTION_1, or CAPTION_2 for French. Case change gives title
// case in English and sentence case in French. "Y" uses the invoice text in title case, and "U"
// uses it unchanged despite the flag. "PC" gives the product code, and "SPC" falls back to it when
// DEFSUPPPRODID is empty. "S" and "E" give empty text.
TEST_F(CatalogueRules, DescriptionByModeCaseAndLanguage) {
  auto product = Detached<TBoPRPRODUCT>("P1");
  Set(*product, "CAPTION_1", "DELUXE CHAIR");
  Set(*product, "CAPTION_2", "CHAISE DE LUXE");
  Set(*product, "PRODUCTCODE", "A100");
  Set(*product, "DEFSUPPPRODID", "");
  Set(*product, "DESCONINVOICE", "INVOICE TEXT");
  struct Case {
    std::string mode;
    bool changeCase;
    TLanguage language;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"N", false, lUnknown, "DELUXE CHAIR"},
      {"N", true, lUnknown, "Deluxe Chair"},
      {"N", true, lFrench, "Chaise de luxe"},
      {"N", false, lFrench, "CHAISE DE LUXE"},
      {"other", true, lEnglish, "Deluxe Chair"},
      {"Y", true, lUnknown, "Invoice Text"},
      {"U", true, lUnknown, "INVOICE TEXT"},
      {"PC", true, lUnknown, "A100"},
      {"S", true, lUnknown, ""},
      {"SPC", true, lUnknown, "A100"},
      {"E", true, lUnknown, ""},
  };
  for (const Case& c : cases) {
    gProductDescMode = c.mode;
    EXPECT_EQ(product->getDesc(c.changeCase, c.language), c.expected) << c.mode << c.language;
  }
  gProductDescMode = "N";
  // With gDescCaseEnabled off, the changeCase argument has no effect.
  gDescCaseEnabled = false;
  EXPECT_EQ(product->getDesc(true, lUnknown), "DELUXE CHAIR");
  gDescCaseEnabled = true;
  // A French reader: the user's language gives CAPTION_2 in sentence case.
  SetLanguageSettings(std::make_shared<TFixedLanguage>(lFrench));
  EXPECT_EQ(product->getDesc(true, lUnknown), "Chaise de luxe");
  EXPECT_EQ(product->getDesc(true, lEnglish), "Deluxe Chair");
  SetLanguageSettings(nullptr);
  // An empty CAPTION_2 asked for in French stays empty.
  Set(*product, "CAPTION_2", "");
  EXPECT_EQ(product->getDesc(true, lFrench), "");
  // Mode "Y" without invoice text falls back to the captions.
  Set(*product, "DESCONINVOICE", "");
  gProductDescMode = "Y";
  EXPECT_EQ(product->getDesc(false, lUnknown), "DELUXE CHAIR");
  gProductDescMode = "N";
  // The named value returns CAPTION_1 as stored, with no case change.
  EXPECT_EQ(product->getStrValue("VAL_PROD_DESC_1"), "DELUXE CHAIR");
  EXPECT_ANY_THROW(product->getStrValue("val_prod_desc_1"));  // names are compared exactly
}

// The supplier name is title-cased with "of" kept lower. An empty address gives an empty one-line
// text. A nine-digit ZIP is split 12345-6789, and the phone is written "(217) 555". The multi-line
// form puts street, city line and phone on separate lines, joined by the separator given.
TEST_F(CatalogueRules, SupplierTexts) {
  auto supplier = Detached<TBoPRSUPPLIER>("S1");
  Set(*supplier, "SUPPNAME", "ACME TOOLS OF CANADA");
  EXPECT_EQ(supplier->getStrValue("VAL_SUPP_NAME"), "Acme Tools of Canada");
  EXPECT_EQ(supplier->getAddressOnOneLine(), "");
  Set(*supplier, "ADDRLINE1", "12 main st");
  Set(*supplier, "CITY", "springfield");
  Set(*supplier, "STATEPROV", "IL");
  Set(*supplier, "ZIPCODE", "123456789");
  Set(*supplier, "AREACODE", "217");
  Set(*supplier, "PRIMARYTEL", "555");
  EXPECT_EQ(supplier->getStrValue("VAL_SUPP_ADDRESS_ONE_LINE"),
            "12 Main St, Springfield, IL 12345-6789, Tel: (217) 555");
  EXPECT_EQ(supplier->getAddressOnMultipleLines("\n"),
            "12 Main St\nSpringfield, IL 12345-6789\nTel: (217) 555");
}

// getSuppProdId returns SUPPPRODID until SUPPPRODID_EXT is non-empty. From then on the extended
// column wins and is returned whole, here all 64 characters.
TEST_F(CatalogueRules, SupplierProductCode) {
  TBoPRSUPPPROD code(initPkValues(TBoPRSUPPPROD::StaticClassInfo().PKStructure,
                                  {TPKValue(std::string("P1")), TPKValue(std::string("S1")),
                                   TPKValue(std::string("X-1"))}),
                     "BO_PR");
  code.SUPPPRODID_Field().SetAsString("X-1");
  EXPECT_EQ(code.getSuppProdId(), "X-1");
  code.SUPPPRODID_EXT_Field().SetAsString(std::string(64, 'E'));
  EXPECT_EQ(code.getSuppProdId(), std::string(64, 'E'));
}

// Editing a quantity raises MARKED to "3" from empty, null or "2", leaves "3" as it is, and keeps
// "5" and "1" unchanged.
TEST_F(CatalogueRules, ReceiptMarks) {
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"", "3"}, {"2", "3"}, {"3", "3"}, {"5", "5"}, {"1", "1"}}) {
    auto receipt = Detached<TBoPWPOREC>("R1");
    Set(*receipt, "MARKED", before);
    receipt->NotifyQtyEdited();
    EXPECT_EQ(receipt->MARKED_Field().AsString(), after) << before;
  }
  auto nullMarked = Detached<TBoPWPOREC>("R2");
  nullMarked->MARKED_Field().Clear();
  nullMarked->NotifyQtyEdited();
  EXPECT_EQ(nullMarked->MARKED_Field().AsString(), "3");

  // Without an order in memory only the completion counts.
  auto completed = Detached<TBoPWPOREC>("R3");
  Set(*completed, "MARKED", "5");
  EXPECT_TRUE(completed->isCompleted());
  EXPECT_FALSE(completed->isEditable());
  auto open = Detached<TBoPWPOREC>("R4");
  Set(*open, "MARKED", "1");
  EXPECT_TRUE(open->isEditable());
  EXPECT_FALSE(open->isReturnPoRec());
  Set(*open, "INVOICED", "Y");
  EXPECT_TRUE(open->isInvoiced());
}

TEST_F(CatalogueRules, ReceiptLineTexts) {
  auto line = Detached<TBoPWPORECDET>({TPKValue(std::string("R1")), TPKValue(std::string("S1"))});
  // The absolute-quantity text for INT_MIN is 2147483648, so the text does not wrap to a negative
  // number. A null quantity reads "0".
  line->QTY_Field().SetAsInteger(-4);
  EXPECT_EQ(line->getStrValue("VAL_PRD_ABS_QTY"), "4");
  line->QTY_Field().SetAsInteger(INT_MIN);
  EXPECT_EQ(line->getStrValue("VAL_PRD_ABS_QTY"), "2147483648");
  line->QTY_Field().Clear();
  EXPECT_EQ(line->getStrValue("VAL_PRD_ABS_QTY"), "0");
  // No SKU row is loaded, so both description lines are empty. SKUID comes from the second key
  // part, "S1".
  EXPECT_EQ(line->getStrValue("VAL_PRD_PRODDESC_LINE1"), "");
  EXPECT_EQ(line->getStrValue("VAL_PRD_PRODCODES_LINE2"), "");
  EXPECT_EQ(line->getStrValue("SKUID"), "S1");
}

TEST_F(CatalogueRules, ReturnsAndOrders) {
  // A new return-to-vendor row is editable until PROCESSFLAG is "P". Its receipt map starts empty
  // and does not own its objects.
  auto rtv = Detached<TBoPWRTV>(std::vector<TPKValue>{TPKValue(1)});
  EXPECT_TRUE(rtv->isEditable());
  EXPECT_EQ(rtv->PoRecMap().count(), 0u);
  EXPECT_FALSE(rtv->PoRecMap().OwnsObjects());
  Set(*rtv, "PROCESSFLAG", "P");
  EXPECT_FALSE(rtv->isEditable());

  auto order = Detached<TBoPWPO>("PO1");
  std::string reason = "old";
  // canAddPoRec empties the reason string it is given, here "old", when it allows a receipt.
  EXPECT_TRUE(order->canAddPoRec(reason));
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(order->isReturnPo());  // empty type: no lookup
}

TEST_F(CatalogueRules, WorkOrderStates) {
  struct Case {
    std::string type, status;
    bool deletable, editableQty;
  };
  // Only a request ("REQ", compared with exact case) in status "O" can be deleted. Quantities can
  // be edited unless the status is "C" or "G" or the type is "SBO". For example, "REQ"/"X" allows
  // editing but not deletion.
  const std::vector<Case> cases = {
      {"REQ", "O", true, true},  {"REQ", "C", false, false}, {"REQ", "G", false, false},
      {"REQ", "X", false, true}, {"SBO", "O", false, false}, {"SBO", "C", false, false},
      {"OTH", "O", false, true}, {"OTH", "G", false, false}, {"req", "O", false, true},
  };
  for (const Case& c : cases) {
    auto order = Detached<TBoPWLOGO_WORKORDER>("W1");
    Set(*order, "WO_TYPE", c.type);
    Set(*order, "PRSTATUS", c.status);
    SCOPED_TRACE(c.type + "/" + c.status);
    EXPECT_EQ(order->isRequest(), c.type == "REQ");
    EXPECT_EQ(order->isSalesBo(), c.type == "SBO");
    EXPECT_EQ(order->isOpen(), c.status == "O");
    EXPECT_EQ(order->isCompletedButNotGivenToCustomer(), c.status == "C");
    EXPECT_EQ(order->isGivenToCustomer(), c.status == "G");
    EXPECT_EQ(order->isCompletedOrGivenToCustomer(), c.status == "C" || c.status == "G");
    EXPECT_EQ(order->canBeDeleted(), c.deletable);
    EXPECT_EQ(order->canEditQty(), c.editableQty);
  }
  auto order = Detached<TBoPWLOGO_WORKORDER>("W2");
  EXPECT_EQ(order->finalSku(), nullptr);  // empty id: no lookup
}

TEST_F(CatalogueRules, LevelOnePrices) {
  struct Case {
    double percentage, kitValue, price;
  };
  for (const Case& c : std::vector<Case>{
           {33.333333333, 100, 33.33}, {50, 0.03, 0.02}, {50, -0.03, -0.02}, {0, 100, 0}}) {
    auto line =
        Detached<TBoPRBOMTEMPLDETS>({TPKValue(std::string("T1")), TPKValue(std::int32_t{1})});
    line->ATYPEPERC_Field().SetAsFloat(c.percentage);
    // tempKitValue is a plain member set directly; the price reads it rather than a kit row.
    line->tempKitValue = c.kitValue;
    EXPECT_TRUE(line->isLevel1());
    EXPECT_DOUBLE_EQ(line->getPrice(), c.price) << c.percentage << " of " << c.kitValue;
  }
  auto line = Detached<TBoPRBOMTEMPLDETS>({TPKValue(std::string("T1")), TPKValue(std::int32_t{2})});
  line->ATYPEPERC_Field().Clear();
  line->tempKitValue = 100;
  EXPECT_DOUBLE_EQ(line->getPrice(), 0);  // a null percentage counts as 0
  // A detached line has no parent detail.
  EXPECT_EQ(line->getParentDet(), nullptr);
}

}  // namespace
}  // namespace kestrune
