// The catalogue rules that need no database: product kinds, costs and descriptions, and the
// supplier's texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/language_utils.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

/// An object of table class T that lives outside the repository.
template <typename T>
std::unique_ptr<T> Detached(const std::string& key) {
  return std::make_unique<T>(initPkValues(T::StaticClassInfo().PKStructure, {TPKValue(key)}),
                             "BO_PR");
}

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
  void TearDown() override {
    SetLanguageSettings(nullptr);
    gProductDescMode = "N";
    gDescCaseEnabled = true;
  }
  void Set(TBusinessObject& row, const std::string& column, const std::string& value) {
    row.FieldByName(column).SetAsString(value);
  }
};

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
  EXPECT_EQ(product->getStrValue("VAL_PROD_DESC_1"), "DELUXE CHAIR");
  EXPECT_ANY_THROW(product->getStrValue("val_prod_desc_1"));  // names are compared exactly
}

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

}  // namespace
}  // namespace kestrune
