// Answers at the size cap read under a ceiling on the heap: each is refused or read within 256 MB,
// its own text included; a pulled row's blob decoded into its statement within the 224 MB an
// answer and its reading may take. This program counts every allocation, operator new's and
// pugixml's, and fails one that would pass the ceiling.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <pugixml.hpp>
#include <string>

#include "exchange/compact_row_serializer.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/soap_envelope.hpp"
#include "exchange/soap_transport.hpp"
#include "support/pull_answers.hpp"
#include "support/scratch_sql.hpp"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gCeiling{std::numeric_limits<std::size_t>::max()};

void* countedAllocate(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const std::size_t size = malloc_usable_size(p);
  if (gLive.fetch_add(size) + size > gCeiling) {
    gLive -= size;
    std::free(p);
    return nullptr;
  }
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  gLive -= malloc_usable_size(p);
  std::free(p);
}

const bool kPugixmlCounted =
    (pugi::set_memory_management_functions(countedAllocate, countedFree), true);

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = countedAllocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace kestrune::soap {
namespace {

constexpr std::size_t kMaxAnswerMemory = std::size_t{256} << 20;

using test::PullAnswer;

// `part` repeated to fill an answer of `bytes`, between `open` and `close`; `prolog` goes after
// the XML declaration.
std::string filled(std::size_t bytes, const std::string& open, const std::string& part,
                   const std::string& close, const std::string& prolog = "") {
  const std::size_t room = bytes - PullAnswer(open + close).size() - prolog.size();
  std::string answer = PullAnswer(open + test::Repeated(part, room / part.size()) + close);
  answer.insert(answer.find("?>") + 2, prolog);
  return answer;
}

std::string atTheCap(const std::string& open, const std::string& part, const std::string& close,
                     const std::string& prolog = "") {
  return filled(gHttpLimits.maxAnswerBytes, open, part, close, prolog);
}

// The text in UTF-16, low byte first after its mark; '@' stands for U+4E22, whose low byte is a
// quote's.
std::string utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  out.reserve(2 * ascii.size() + 2);
  for (char c : ascii) out += c == '@' ? std::string("\x22\x4E") : std::string{c, '\0'};
  return out;
}

const std::string kRows = "<PRTableResultArray><item><RawValuesArray>";
const std::string kRowsEnd = "</RawValuesArray></item></PRTableResultArray>";

struct TCapCase {
  const char* name;
  std::string (*body)();
  // The least number of rows read, or 0 when the answer is to be refused.
  std::size_t rows;
};

TEST(AnswerMemory, AnAnswerAtTheCapIsRefusedOrReadWithin256MB) {
  ASSERT_TRUE(kPugixmlCounted);
  const TCapCase cases[] = {
      {"empty elements", [] { return atTheCap("", "<a/>", ""); }, 0},
      {"empty attributes", [] { return atTheCap("<a", R"( a="")", "/>"); }, 0},
      {"empty rows", [] { return atTheCap(kRows, "<item/>", kRowsEnd); }, 0},
      // Empty elements after what would hide them from a count that does not follow the markup
      // as the parser does: a quote in a processing instruction, in a document type, in a name.
      {"empty elements after a processing instruction",
       [] { return atTheCap("<?pi > <z q=' ?>", "<a/>", ""); }, 0},
      {"empty elements after a document type",
       [] { return atTheCap("", "<a/>", "", R"(<!DOCTYPE d "> <z q='">)"); }, 0},
      {"empty elements in UTF-16",
       [] { return utf16(filled(gHttpLimits.maxAnswerBytes / 2 - 1, "<@/>", "<a/>", "")); }, 0},
      // A 16 MB text copied into each row.
      {"shared text",
       [] {
         return PullAnswer(kRows + test::Repeated(R"(<item href="#t"/>)", 100) + kRowsEnd,
                           R"(<t id="t">)" + std::string(16 << 20, 'x') + "</t>");
       },
       0},
      // A 30 MB text and a piece after it, copied into five rows: read, each copy made at its
      // size (grown piece by piece, the last copy would take three times its size).
      {"shared text of two pieces",
       [] {
         return PullAnswer(kRows + test::Repeated(R"(<item href="#t"/>)", 5) + kRowsEnd,
                           R"(<t id="t">)" + std::string(30 << 20, 'x') + "<![CDATA[y]]></t>");
       },
       5},
      // Rows of some 270 bytes.
      {"rows",
       [] {
         const std::string columns =
             R"("P000123","A row of the price list of the branch",12,"2024-03-05 10:11:12",1.5,)";
         return atTheCap(
             kRows,
             R"(<item xsi:type="xsd:string">[)" + columns + columns + columns + "null]</item>",
             kRowsEnd);
       },
       120000},
  };
  for (const TCapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = gLive;
    const std::string body = c.body();
    hoapi::TPRTablesUpdateOutput out;
    gCeiling = before + kMaxAnswerMemory;
    try {
      const bool read = ReadResponse(200, body, "PRTablesUpdateResponse",
                                     TypeOf<hoapi::TPRTablesUpdateOutput>(), &out);
      gCeiling = std::numeric_limits<std::size_t>::max();
      EXPECT_TRUE(read);
      EXPECT_NE(c.rows, 0u) << "read";
      if (read && c.rows != 0) {
        EXPECT_GE(out.PRTableResultArray.at(0).RawValuesArray.size(), c.rows);
      }
    } catch (const std::bad_alloc&) {
      gCeiling = std::numeric_limits<std::size_t>::max();
      ADD_FAILURE() << "reading it took more than 256 MB";
    } catch (const ESoapTransportError& e) {
      gCeiling = std::numeric_limits<std::size_t>::max();
      ADD_FAILURE() << e.what();
    } catch (const ESoapError& e) {
      gCeiling = std::numeric_limits<std::size_t>::max();
      EXPECT_EQ(c.rows, 0u) << e.what();
      const std::string text = e.what();
      EXPECT_TRUE(text.find("more than 192 MB") != std::string::npos ||
                  text.find("costs more than its size allows") != std::string::npos)
          << text;
    }
  }
}

// A pulled row of one blob of 30 MB, almost all plain bytes, read into an insert's parameter:
// within 224 MB with the row's own text, and a character beyond a byte at its end refused with
// the value clipped in the error.
class RowMemory : public test::TScratchSqlTest {
 protected:
  RowMemory() : TScratchSqlTest("row_memory", {"create table BLOBS (B blob sub_type 0)"}) {}
};

TEST_F(RowMemory, ABlobOf30MBIsDecodedWithin224MB) {
  constexpr std::size_t kMaxRowMemory = std::size_t{224} << 20;
  auto insert = Query("insert into BLOBS values (?)");
  for (const char* last : {R"(\u00E9)", R"(\u0100)"}) {
    SCOPED_TRACE(last);
    const std::size_t before = gLive;
    gCeiling = before + kMaxRowMemory;
    try {
      const std::string row = "[\"" + std::string(30 << 20, 'x') + last + "\"]";
      TCompactIBSQLRowSerializer::DeserializeRow(row, *insert, {TCompactKind::ckBlob}, {0});
      gCeiling = std::numeric_limits<std::size_t>::max();
      EXPECT_EQ(std::string(last), R"(\u00E9)");
      EXPECT_EQ(insert->Param(0).AsBytes().size(), (std::size_t{30} << 20) + 1);
    } catch (const std::bad_alloc&) {
      gCeiling = std::numeric_limits<std::size_t>::max();
      ADD_FAILURE() << "decoding it took more than 224 MB";
    } catch (const std::invalid_argument& e) {
      gCeiling = std::numeric_limits<std::size_t>::max();
      EXPECT_EQ(std::string(last), R"(\u0100)");
      EXPECT_NE(std::string(e.what()).find("holds a character beyond a byte"), std::string::npos);
      EXPECT_LT(std::string(e.what()).size(), 400u) << std::string(e.what()).substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace kestrune::soap
