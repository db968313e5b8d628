// The compact row format on rows of a real Firebird database: what the writer gives for each
// column type, a round trip through a statement, and rows the reader refuses.
#include <gtest/gtest.h>

#include "common/text_utils.hpp"
#include "exchange/compact_row_serializer.hpp"
#include "support/scratch_sql.hpp"

namespace kestrune {
namespace {

using K = TCompactKind;

// Fixture over a scratch database with two tables that share the same fourteen columns in the same
// order. A row read from ALLTYPES can therefore be bound by position into an insert on COPIES.
class CompactRow : public test::TScratchSqlTest {
 protected:
  CompactRow()
      : TScratchSqlTest(
            "compact_row",
            {"create table ALLTYPES (C char(6), V varchar(40), SI smallint, I integer, "
             "BI bigint, N2 numeric(18,2), N4 numeric(9,2), DP double precision, F float, "
             "D date, T time, TS timestamp, TB blob sub_type 1, BB blob sub_type 0)",
             "create table COPIES (C char(6), V varchar(40), SI smallint, I integer, "
             "BI bigint, N2 numeric(18,2), N4 numeric(9,2), DP double precision, F float, "
             "D date, T time, TS timestamp, TB blob sub_type 1, BB blob sub_type 0)"}) {}

  // Serializes only the row the cursor stands on after ExecQuery. Every select below is from
  // rdb$database, which gives a single row, so that row is the whole answer.
  std::string Row(const std::string& select) {
    auto q = Query(select);
    q->ExecQuery();
    return TCompactIBSQLRowSerializer::SerializeRow(*q);
  }
};

TEST_F(CompactRow, WrittenByColumnType) {
  const std::pair<const char*, const char*> cases[] = {
      {"cast('A\"B' as varchar(5)), cast(null as varchar(5)), 3, cast(2.5 as double precision)",
       R"(["A\"B",null,3,2.5])"},
      {"cast('é' as varchar(5))", R"(["\u00E9"])"},
      {"cast('' as varchar(5)), cast('' as char(3))", "[null,null]"},
      {"cast(12.00 as numeric(18,2)), cast(12.50 as numeric(18,2)), cast(-0.50 as numeric(18,2))",
       "[12,12.5,-0.5]"},
      {"cast(12.50 as numeric(9,2)), cast(12 as numeric(9,2))", "[12.5,12]"},
      {"cast(-32768 as smallint), cast(9223372036854775807 as bigint)",
       "[-32768,9223372036854775807]"},
      {"cast(1e20 as double precision), cast(0.1 as double precision)", "[1E20,0.1]"},
      {"cast('2024-03-05 14:07:09' as timestamp), cast('2024-03-05' as date), "
       "cast('14:07:09' as time)",
       R"(["2024-03-05 14:07:09","2024-03-05 00:00:00","1899-12-30 14:07:09"])"},
      {"cast('a/b\\c' || ascii_char(9) || ascii_char(13) || ascii_char(10) || ascii_char(8) || "
       "ascii_char(12) || ascii_char(1) || ascii_char(11) || ascii_char(127) as varchar(20))",
       R"(["a\/b\\c\t\r\n\b\f\u0001\u000B)"
       "\x7f"
       R"("])"},
      {"cast(_utf8 '\xF0\x9F\x98\x80' as varchar(2) character set utf8)", R"(["\uD83D\uDE00"])"},
      {"cast('' as blob sub_type 1), cast(null as blob sub_type 1)", R"(["",null])"},
      {"cast('ab' as char(4))", R"(["ab"])"},
  };
  for (const auto& [select, expected] : cases)
    EXPECT_EQ(Row(std::string("select ") + select + " from rdb$database"), expected) << select;
}

TEST_F(CompactRow, EveryColumnTypeRoundTripsThroughAStatement) {
  // One placeholder per column of ALLTYPES, fourteen in all, matching the values array below.
  auto ins = Query("insert into ALLTYPES values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  TBytes bytes;
  // Every byte value from 0 to 255 appears once, so the binary blob carries bytes that are neither
  // text nor printable.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  // The bigint 9007199254740993 is 2^53 + 1, the first integer a double cannot hold. It survives
  // only if the bigint is never carried through a floating-point value.
  const TDbValue values[] = {"abc",
                             "été \"/\\\r\n\t",
                             -12,
                             123456,
                             std::int64_t{9007199254740993},
                             123.45,
                             -7.5,
                             2.5e-7,
                             1.5,
                             EncodeDate(2024, 2, 29),
                             EncodeTime(13, 45, 56, 0),
                             EncodeDateTime(2024, 2, 29, 13, 45, 56, 0),
                             "text blob é",
                             bytes};
  for (int i = 0; i < 14; ++i) ins->Param(i) = values[i];
  ins->ExecQuery();
  // A second row of nulls but its SMALLINT.
  for (int i = 0; i < 14; ++i) ins->Param(i) = TDbValue();
  // The null row has SI 1 and the full row has -12. So "order by SI desc" puts the null row first
  // in both the source and the copy, and the two reads line up.
  ins->Param(2) = 1;
  ins->ExecQuery();

  auto rows = Query("select * from ALLTYPES order by SI desc");
  rows->ExecQuery();
  std::vector<TCompactKind> kinds;
  std::vector<int> positions;
  // Kinds come from each field's SQL type and scale. Positions is the identity, so value i fills
  // parameter i of the copy.
  for (int i = 0; i < rows->FieldCount(); ++i) {
    kinds.push_back(TCompactIBSQLRowSerializer::KindOfSqlType(rows->Field(i).SqlType(),
                                                              rows->Field(i).SqlScale()));
    positions.push_back(i);
  }
  // numeric(18,2) is classed as an integer kind and numeric(9,2) as a float kind, because their
  // SQL types differ while their scale is the same.
  EXPECT_EQ(kinds, (std::vector<K>{K::ckText, K::ckText, K::ckInteger, K::ckInteger, K::ckInteger,
                                   K::ckInteger, K::ckFloat, K::ckFloat, K::ckFloat, K::ckDateTime,
                                   K::ckDateTime, K::ckDateTime, K::ckBlob, K::ckBlob}));
  // As the pull takes them from a table class: a scaled number is a float field, a text blob a
  // text field.
  kinds[5] = K::ckFloat;
  kinds[12] = K::ckText;
  // Each source row's own values, kept to compare against what comes back from COPIES.
  std::vector<std::vector<TDbValue>> original;
  auto copy = Query("insert into COPIES values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (; !rows->Eof(); rows->Next()) {
    std::vector<TDbValue> row;
    for (int i = 0; i < rows->FieldCount(); ++i) row.push_back(rows->Field(i).AsValue());
    original.push_back(row);
    const std::string compact = TCompactIBSQLRowSerializer::SerializeRow(*rows);
    // Every byte must be printable ASCII or 127. Non-ASCII text and the binary blob can only pass
    // as escapes inside the compact text.
    for (unsigned char c : compact) ASSERT_TRUE(c >= 32 && c <= 127) << compact;
    // The compact text is read straight into the insert's parameters, using the pull's kinds
    // rather than the columns' own.
    TCompactIBSQLRowSerializer::DeserializeRow(compact, *copy, kinds, positions);
    copy->ExecQuery();
  }
  // The source cursor is closed once both rows have been copied, before COPIES is read.
  rows->Close();
  ASSERT_EQ(original.size(), 2u);
  auto back = Query("select * from COPIES order by SI desc");
  back->ExecQuery();
  for (const auto& row : original) {
    ASSERT_FALSE(back->Eof());
    // Each column of each copied row must equal the value read from the source; the field name
    // labels a mismatch.
    for (int i = 0; i < back->FieldCount(); ++i)
      EXPECT_EQ(back->Field(i).AsValue(), row[i]) << back->Field(i).Name();
    back->Next();
  }
}

// The insert's parameters are V, I, TS, DP and C, in that order. Each value's kind is taken by its
// index in the row, and parameter p takes value positions[p].
TEST_F(CompactRow, ReadByPositionAndKind) {
  auto ins = Query("insert into ALLTYPES (V, I, TS, DP, C) values (?, ?, ?, ?, ?)");
  const std::vector<K> kinds{K::ckInteger, K::ckFloat, K::ckText, K::ckDateTime, K::ckNone};
  ins->Param(4) = "keep";
  // Traced: parameter 0 takes value 2, the escaped text. Parameter 1 takes value 0, the integer 7.
  // Parameter 2 takes value 3, an empty text read as a date-time. Parameter 3 takes value 1, the
  // quoted "2.5" read as a float. Parameter 4 takes value 4, whose kind is ckNone. Spaces around a
  // comma are allowed.
  TCompactIBSQLRowSerializer::DeserializeRow(R"([7,"2.5","\u00E9\/",""  ,  "x"])", *ins, kinds,
                                             {2, 0, 3, 1, 4});
  EXPECT_EQ(ins->Param(0), TDbValue("é/"));
  EXPECT_EQ(ins->Param(1), TDbValue(std::int64_t{7}));
  // An empty text for a date-time kind gives the zero TDateTime, not null.
  EXPECT_EQ(ins->Param(2), TDbValue(TDateTime()));
  EXPECT_EQ(ins->Param(3), TDbValue(2.5));
  // A value of kind ckNone leaves its parameter as it was, so "keep" stays.
  EXPECT_EQ(ins->Param(4), TDbValue("keep"));
  // A null does set its parameter to null, even for the ckNone value, as parameter 4 shows below.
  TCompactIBSQLRowSerializer::DeserializeRow(R"([null,null,null,"2024-03-05 14:07:09",null])", *ins,
                                             kinds, {2, 0, 3, 1, 4});
  EXPECT_TRUE(ins->Param(0).IsNull());
  EXPECT_TRUE(ins->Param(4).IsNull());
  EXPECT_EQ(ins->Param(2), TDbValue(EncodeDateTime(2024, 3, 5, 14, 7, 9, 0)));
}

// Each row here is refused: not JSON; an object; too few values for position 1; a fraction, a
// non-numeric text or a boolean for the integer; a number for the text; an integer past the int64
// range; invalid UTF-8 in a text; and an empty row.
TEST_F(CompactRow, MalformedRowsRaise) {
  auto ins = Query("insert into ALLTYPES (V, I) values (?, ?)");
  const std::vector<K> kinds{K::ckText, K::ckInteger};
  const char* rows[] = {
      "not json",      R"({"a":1})",
      R"(["x"])",      R"(["x",2.5])",
      R"([3,4])",      R"(["x","12a"])",
      R"(["x",true])", R"(["x",99999999999999999999])",
      "[\"\xC3\", 1]", "",
  };
  for (const char* row : rows)
    EXPECT_THROW(TCompactIBSQLRowSerializer::DeserializeRow(row, *ins, kinds, {0, 1}),
                 std::invalid_argument)
        << row;
  // A month of 13 does not read as a date-time.
  auto ts = Query("insert into ALLTYPES (TS) values (?)");
  EXPECT_THROW(TCompactIBSQLRowSerializer::DeserializeRow(R"(["2024-13-05 00:00:00"])", *ts,
                                                          {K::ckDateTime}, {0}),
               std::invalid_argument);
  // Two values against one position is more values than fields.
  EXPECT_THROW(TCompactIBSQLRowSerializer::DeserializeRow(R"(["x",1])", *ins, kinds, {0}),
               std::invalid_argument);
  // A long row from the head office is clipped in the error, with its size: the row to its first
  // 100 bytes, a value that does not read to 4 KB.
  const std::string big(1 << 20, '7');
  // The first row is a bare text rather than an array, and the second lacks a value for position
  // 1. In the third, the integer value is a megabyte of digits ending in a letter, so its error
  // may quote up to kOutsideTextBytes of it.
  const std::pair<std::string, size_t> longRows[] = {
      {"\"" + big + "\"", 200},
      {"[\"" + big + "\"]", 200},
      {"[\"x\",\"" + big + "a\"]", kOutsideTextBytes + 200}};
  for (const auto& [row, most] : longRows) {
    try {
      TCompactIBSQLRowSerializer::DeserializeRow(row, *ins, kinds, {0, 1});
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_LT(text.size(), most) << text.substr(0, 100);
      // Each clipped text is followed by its size in bytes, as the " bytes)" ending shows.
      EXPECT_NE(text.find(" bytes)"), std::string::npos) << text.substr(0, 100);
    }
  }
  // Nested values are refused before anything walks them, however deep; brackets inside a text
  // are text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Three rows nest an array or object, one of them 100000 brackets deep. The last has brackets
  // only inside a text, which is read and lands in parameter 0.
  const std::pair<std::string, bool> nested[] = {
      {R"(["x",[1]])", true}, {R"([{"a":"x"},1])", true}, {deep, true}, {R"(["[{x",1])", false}};
  for (const auto& [row, refused] : nested) {
    SCOPED_TRACE(row.substr(0, 20));
    try {
      TCompactIBSQLRowSerializer::DeserializeRow(row, *ins, kinds, {0, 1});
      EXPECT_FALSE(refused);
      EXPECT_EQ(ins->Param(0), TDbValue("[{x"));
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(refused);
      const std::string text = e.what();
      EXPECT_TRUE(
          text.starts_with("The compact row nests arrays or objects, which no column "
                           "holds: "))
          << text;
      // The refusal stays short however large the nesting.
      EXPECT_LT(text.size(), 200u);
    }
  }
  // The row is clipped in the error at a character, never within one.
  try {
    // The row is 104 bytes: three for the opening brackets and quote, 96 x, two for the é in
    // UTF-8, and three closing. A cut at 100 bytes would fall between the é's two bytes, so the
    // quoted row stops after the 96 x.
    TCompactIBSQLRowSerializer::DeserializeRow("[[\"" + std::string(96, 'x') + "\u00e9\"]]", *ins,
                                               kinds, {0, 1});
    ADD_FAILURE() << "read";
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(std::string(96, 'x') + "... (104 bytes)"))
        << e.what();
  }
}

// A row holds a value per field at most: one of more values is refused on its text, before a
// value of it is made, however long it is.
TEST_F(CompactRow, ARowOfMoreValuesThanFieldsIsRefusedBeforeItIsParsed) {
  auto ins = Query("insert into ALLTYPES (V, I) values (?, ?)");
  const std::vector<K> kinds{K::ckText, K::ckInteger};
  // About ten million empty texts, some thirty million bytes, then the integer. It has far too
  // many values and is refused by counting on the text alone.
  std::string huge = "[";
  for (int i = 0; i < 10'000'000; ++i) huge += "\"\",";
  huge += "1]";
  // Commas inside a text are not counted: "x," is one value, and "a,b" as a third value still
  // makes three.
  const std::pair<std::string, bool> rows[] = {
      {R"(["x",1])", false},  {R"(["x"])", false},        {R"(["x",1,null])", true},
      {R"(["x,",1])", false}, {R"(["x",1,"a,b"])", true}, {huge, true},
  };
  for (const auto& [row, refused] : rows) {
    SCOPED_TRACE(row.substr(0, 20));
    try {
      // Positions {0,0} give two fields, both read from value 0. So ["x"] is enough, and a third
      // value in a row is one too many.
      TCompactIBSQLRowSerializer::DeserializeRow(row, *ins, kinds, {0, 0});
      EXPECT_FALSE(refused);
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(refused) << e.what();
      const std::string text = e.what();
      // The message names the field count taken from positions, here 2.
      EXPECT_TRUE(text.starts_with("The compact row holds more values than its 2 fields: "))
          << text;
      EXPECT_LT(text.size(), 200u);
    }
  }
}

}  // namespace
}  // namespace kestrune
