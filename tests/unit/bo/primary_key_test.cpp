/*
 * Tests the primary-key helpers: how key values join into the text that identifies a business
 * object, how single values of each column kind become text, and how where clauses are built from
 * a key. They also test how GetBOIndexKey turns a fake row's fields into index text. Structure and
 * Key build a TPrimaryKey from pairs of column name and type, with or without values. The
 * index-key tests run on TFakeRowTest, whose owner counts lock depth, so the ones that read
 * Owner.Sync.Depth also check that every lock taken was released, even when the call throws.
 */
#include "bo/primary_key.hpp"

#include <gtest/gtest.h>

#include "bo/bo_exceptions.hpp"
#include "common/format_settings.hpp"
#include "fake_owner.hpp"

namespace kestrune::test {
namespace {

TPrimaryKey Structure(std::vector<std::pair<std::string, TBOFieldType>> columns) {
  TPrimaryKey key;
  // Sizes the key for the column count before names and types are written by index.
  SetPKLength(key, columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    key.fieldNames[i] = columns[i].first;
    key.fieldtypes[i] = columns[i].second;
  }
  return key;
}

TPrimaryKey Key(std::vector<std::pair<std::string, TBOFieldType>> columns,
                std::vector<std::string> values) {
  TPrimaryKey key = Structure(std::move(columns));
  key.values = std::move(values);
  return key;
}

TEST(PrimaryKeyTest, CsvForms) {
  TPrimaryKey key = Key({{"ORDERID", bftString}, {"LINE", bftInteger}}, {"A1", "3"});
  EXPECT_EQ(PKCount(key), 2u);
  EXPECT_EQ(PKValuesCSV(key), "A1,3");
  EXPECT_EQ(PKFieldNamesCSV(key), "ORDERID, LINE");
  // A key with no columns gives an empty values text.
  EXPECT_EQ(PKValuesCSV(TPrimaryKey{}), "");
}

TEST(PrimaryKeyTest, BOKey) {
  struct Case {
    std::vector<std::string> values;
    const char* table;
    const char* alias;
    const char* boKey;
  };
  // The expected keys show the rules: values are joined with underscores and kept as given, quote
  // included. The table and alias are upper-cased and appended. A key with no values still starts
  // with the separator, as in "_PRKIT_BO_PW".
  const Case cases[] = {
      {{"0123ab"}, "PWORDER", "BO_PW", "0123ab_PWORDER_BO_PW"},
      {{"12", "X7"}, "prkit", "BO_PW", "12_X7_PRKIT_BO_PW"},
      {{"AB"}, "PWORDER", "bo_pw", "AB_PWORDER_BO_PW"},
      {{"O'Neil"}, "PWCUST", "BO_PW", "O'Neil_PWCUST_BO_PW"},
      {{}, "prkit", "BO_PW", "_PRKIT_BO_PW"},
  };
  for (const Case& c : cases) {
    TPrimaryKey key;
    SetPKLength(key, c.values.size());
    key.values = c.values;
    // Names are filled in only so the key has them; "K" appears in none of the expected keys.
    for (auto& name : key.fieldNames) name = "K";
    EXPECT_EQ(getBOKeyFromPK(c.table, key, c.alias), c.boKey);
  }
}

// Keys of several columns whose values join to one text are two rows; the text shown is the
// plain join, and a key that cannot be read two ways is its own identity.
TEST(PrimaryKeyTest, KeysThatJoinAlikeAreTwoObjects) {
  const auto card = [](std::vector<std::string> values) {
    return Key({{"CUSTID", bftString}, {"PAYPROCID", bftString}, {"CARDTYPE", bftString}},
               std::move(values));
  };
  // Joined with underscores, both value lists read "C1_GLOBAL_PAY_VISA", yet getBOKeyFromPK must
  // tell them apart, while BOKeyText gives that same plain join for both.
  const TPrimaryKey a = card({"C1", "GLOBAL_PAY", "VISA"}), b = card({"C1", "GLOBAL", "PAY_VISA"});
  EXPECT_NE(getBOKeyFromPK("PWCUSTOMERPAYPROCCARD", a, "BO_PW"),
            getBOKeyFromPK("PWCUSTOMERPAYPROCCARD", b, "BO_PW"));
  EXPECT_EQ(BOKeyText("PWCUSTOMERPAYPROCCARD", a, "BO_PW"),
            "C1_GLOBAL_PAY_VISA_PWCUSTOMERPAYPROCCARD_BO_PW");
  EXPECT_EQ(BOKeyText("PWCUSTOMERPAYPROCCARD", b, "BO_PW"),
            "C1_GLOBAL_PAY_VISA_PWCUSTOMERPAYPROCCARD_BO_PW");
  const TPrimaryKey single = Key({{"ORDERID", bftString}}, {"O_1\\"});
  // With one column there is no join to confuse, so both functions give the same text even for a
  // value holding an underscore and a backslash.
  EXPECT_EQ(getBOKeyFromPK("PWORDER", single, "BO_PW"), BOKeyText("PWORDER", single, "BO_PW"));
}

TEST(PrimaryKeyTest, BOKeyFailures) {
  // An empty value in a key column fails with the column's name. Once it is filled, an empty table
  // name and then an empty alias each fail in turn.
  TPrimaryKey key = Key({{"ID", bftInteger}}, {""});
  try {
    getBOKeyFromPK("PWORDER", key, "BO_PW");
    FAIL();
  } catch (const EBOInvalidBOKey& e) {
    EXPECT_STREQ(e.what(), "Field: ID must contain a value in call to getBOKeyFromPK.");
  }
  key.values[0] = "1";
  try {
    getBOKeyFromPK("", key, "BO_PW");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Table name must be assigned to build a BOKey.");
  }
  try {
    getBOKeyFromPK("PWORDER", key, "");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "BOAlias must be assigned to build a BOKey.");
  }
}

// A key made from a query row and one made from a caller's typed values give the same text.
TEST(PrimaryKeyTest, OneFormatterForRowsAndTypedValues) {
  const TDateTime withMs = EncodeDateTime(2024, 3, 5, 14, 7, 9, 123);
  const TDateTime midnight = EncodeDate(2024, 3, 5);
  struct Case {
    TBOFieldType kind;
    TPKValue value;
    const char* text;
  };
  // A column kind gives one text whether the value comes typed, as a database value or as text.
  // Integers and floats are normalised (042 gives 42, 1.50 gives 1.5), a date at midnight shows no
  // time, milliseconds show only when not zero, and booleans become Y or N.
  const Case cases[] = {
      {bftString, std::string("O'Neil"), "O'Neil"},
      {bftString, "ab", "ab"},
      {bftInteger, 42, "42"},
      {bftInteger, TDbValue(std::int64_t{42}), "42"},
      {bftInteger, std::string("042"), "42"},
      {bftFloat, 1.50, "1.5"},
      {bftFloat, std::string("1.50"), "1.5"},
      {bftFloat, TDbValue(1.5), "1.5"},
      {bftDateTime, midnight, "03/05/2024"},
      {bftDateTime, TDbValue(midnight), "03/05/2024"},
      {bftDateTime, EncodeDateTime(2024, 3, 5, 14, 7, 9, 0), "03/05/2024 14:07:09"},
      {bftDateTime, withMs, "03/05/2024 14:07:09.123"},
      {bftDateTime, TDbValue(withMs), "03/05/2024 14:07:09.123"},
      {bftDateTime, std::string("03/05/2024 14:07:09.123"), "03/05/2024 14:07:09.123"},
      {bftString, true, "Y"},
      {bftString, false, "N"},
      {bftString, 'x', "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PKValueText(c.kind, c.value), c.text) << c.text;
  // Text that is not a whole number fails instead of being copied into the key.
  EXPECT_THROW(PKValueText(bftInteger, std::string("1 or 1=1")), EConvertError);
}

TEST(PrimaryKeyTest, RowsDifferingOnlyInMillisecondsAreTwoObjects) {
  TPrimaryKey structure = Structure({{"STAMP", bftDateTime}});
  TPrimaryKey a = initPkValues(structure, {EncodeDateTime(2024, 3, 5, 14, 7, 9, 100)});
  TPrimaryKey b = initPkValues(structure, {EncodeDateTime(2024, 3, 5, 14, 7, 9, 200)});
  // The formatter keeps milliseconds, so these keys differ, 100 against 200.
  EXPECT_NE(getBOKeyFromPK("PWLOG", a, "BO_PW"), getBOKeyFromPK("PWLOG", b, "BO_PW"));
}

TEST(PrimaryKeyTest, InitPkValues) {
  TPrimaryKey structure = Structure({{"ID", bftInteger}, {"FLAG", bftString}});
  // Typed values are formatted per column, 7 as "7" and true as "Y", and the field names are
  // copied from the structure.
  TPrimaryKey key = initPkValues(structure, {7, true});
  EXPECT_EQ(key.values, (std::vector<std::string>{"7", "Y"}));
  EXPECT_EQ(key.fieldNames, structure.fieldNames);

  // Kept to show that the failing calls below leave the structure unchanged.
  TPrimaryKey before = structure;
  try {
    initPkValues(structure, {7});
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "PK Structure mismatch in call to initPkValues");
  }
  // A lone value is accepted only for a one-column structure, like the CODE key below; this
  // structure has two columns.
  EXPECT_THROW(initPkValues(structure, std::string("7")), std::logic_error);
  EXPECT_EQ(structure, before);

  TPrimaryKey one = initPkValues(Structure({{"CODE", bftString}}), std::string("A'1"));
  EXPECT_EQ(one.values, (std::vector<std::string>{"A'1"}));
}

TEST(PrimaryKeyTest, WhereClause) {
  struct Case {
    TPrimaryKey key;
    const char* where;
  };
  // Strings are quoted with their quotes doubled, and numbers are normalised and left unquoted.
  // Dates are written in one form whether given in it or as year-month-day, to the second,
  // dropping milliseconds. A blob column gets no value at all.
  const Case cases[] = {
      {Key({{"ORDERID", bftString}, {"LINE", bftInteger}}, {"A'1", "3"}),
       "ORDERID='A''1' and LINE=3"},
      {Key({{"PRICE", bftFloat}}, {"1.50"}), "PRICE=1.5"},
      {Key({{"DATEFIELD", bftDateTime}}, {"03/05/2024"}), "DATEFIELD='03/05/2024'"},
      {Key({{"DATEFIELD", bftDateTime}}, {"2024-03-05"}), "DATEFIELD='03/05/2024'"},
      {Key({{"DATEFIELD", bftDateTime}}, {"03/05/2024 14:07:09"}),
       "DATEFIELD='03/05/2024 14:07:09'"},
      {Key({{"DATEFIELD", bftDateTime}}, {"03/05/2024 14:07:09.123"}),
       "DATEFIELD='03/05/2024 14:07:09'"},
      {Key({{"PICTURE", bftBlob}}, {"x"}), "PICTURE="},
  };
  for (const Case& c : cases) EXPECT_EQ(PKWhereClause(c.key), c.where);
  // Values that do not parse as the column's number type fail instead of reaching the SQL text.
  EXPECT_THROW(PKWhereClause(Key({{"ID", bftInteger}}, {"1 or 1=1"})), EConvertError);
  EXPECT_THROW(PKWhereClause(Key({{"PRICE", bftFloat}}, {"1);drop table x"})), EConvertError);
}

TEST(PrimaryKeyTest, WhereClauseWithBoundValuesKeepsMilliseconds) {
  TPrimaryKey key = Key({{"CODE", bftString}, {"LINE", bftInteger}, {"STAMP", bftDateTime}},
                        {"A'1", "3", "03/05/2024 14:07:09.123"});
  TParams params;
  // Each column gets a placeholder and a typed value named after it, so the stamp keeps the
  // milliseconds that the literal where clause drops.
  EXPECT_EQ(PKWhereClauseParams(key, params), "CODE = ? and LINE = ? and STAMP = ?");
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].Name, "CODE");
  EXPECT_EQ(params[0].Value, TDbValue("A'1"));
  EXPECT_EQ(params[1].Value, TDbValue(3));
  EXPECT_EQ(params[2].Value, TDbValue(EncodeDateTime(2024, 3, 5, 14, 7, 9, 123)));
}

TEST(PrimaryKeyTest, QuotedSQLStr) {
  EXPECT_EQ(QuotedSQLStr("O'Neil"), "'O''Neil'");
  // Each quote is doubled and the whole is wrapped in quotes, so two quotes become six characters
  // and an empty text becomes just the pair.
  EXPECT_EQ(QuotedSQLStr("''"), "''''''");
  EXPECT_EQ(QuotedSQLStr(""), "''");
}

using IndexKeyTest = TFakeRowTest;

TEST_F(IndexKeyTest, IntegerPartsWrapAroundIn32Bits) {
  struct Case {
    int value;
    const char* part;
  };
  // The rows show the integer shifted by 2000000000 and written as ten digits, with a minus when
  // negative: -2000000005 gives -5. 147483648 plus 2000000000 passes the 32-bit maximum and wraps
  // to -2147483648.
  const Case cases[] = {
      {5, "2000000005"},         {-2000000000, "0000000000"}, {-2000000005, "-0000000005"},
      {147483647, "2147483647"}, {147483648, "-2147483648"},
  };
  for (const Case& c : cases) {
    Id.SetAsInteger(c.value);
    EXPECT_EQ(GetBOIndexKey(Owner, "ID"), c.part) << c.value;
  }
}

TEST_F(IndexKeyTest, PartsJoinedInListOrder) {
  Id.SetAsInteger(5);
  Code.SetAsString("AB");
  Amount.SetAsFloat(1.5);
  When.SetAsDateTime(TDateTime(45356.5));
  // Parts follow the order of the list, ignore spaces after commas and are joined with
  // underscores.
  EXPECT_EQ(GetBOIndexKey(Owner, "ID,CODE"), "2000000005_AB");
  EXPECT_EQ(GetBOIndexKey(Owner, "CODE, ID"), "AB_2000000005");
  // Float and date-time parts are fifteen digits wide.
  EXPECT_EQ(GetBOIndexKey(Owner, "AMOUNT"), "000002001500000");
  EXPECT_EQ(GetBOIndexKey(Owner, "WHEN"), "000045356500000");
  // Zero after the calls means the key builder released every lock it took.
  EXPECT_EQ(Owner.Sync.Depth, 0);
}

TEST_F(IndexKeyTest, Failures) {
  try {
    // The error names the missing field and carries the owner's business object.
    GetBOIndexKey(Owner, "ID,NOPE");
    FAIL();
  } catch (const EBONotFound& e) {
    EXPECT_STREQ(e.what(), "Field not found: NOPE");
    EXPECT_EQ(e.bo, Owner.AsBusinessObject());
  }
  try {
    // A blob column has no index form, so it fails with a type error.
    GetBOIndexKey(Owner, "DATA");
    FAIL();
  } catch (const EBOException& e) {
    EXPECT_STREQ(e.what(), "Unsupported Field Type in GetBOIndexKey.");
  }
  EXPECT_EQ(Owner.Sync.Depth, 0);
}

}  // namespace
}  // namespace kestrune::test
