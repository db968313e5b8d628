// The rules-class pattern: the factory and the typed lookups give the hand-written class, and
// the helpers a rules class keeps its neighbours and request records with.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_list.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "bo/language_utils.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/owned_slot.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

template <typename T>
std::unique_ptr<T> MakeRow(const std::vector<TPKValue>& key, const std::string& alias = "BO_PW") {
  return std::make_unique<T>(initPkValues(T::StaticClassInfo().PKStructure, key), alias);
}

TEST(RulesPattern, FactoryGivesTheRulesClass) {
  RegisterTableClasses();
  const TBOClassInfo* info = FindBOClassByName("TBoPWMSG");
  ASSERT_NE(info, nullptr);
  const std::unique_ptr<TBusinessObject> made =
      info->Create(initPkValues(info->PKStructure, std::vector<TPKValue>{"M1"}), "BO_PW");
  EXPECT_NE(dynamic_cast<TBoPWMSG*>(made.get()), nullptr);
  // A plain table keeps its generated class.
  const TBOClassInfo* plain = FindBOClassByName("TBoPWAGENTSTATUS");
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(dynamic_cast<TBoPWAGENTSTATUS*>(
                plain->Create(initPkValues(plain->PKStructure, std::vector<TPKValue>{"S"}), "BO_PW")
                    .get()),
            nullptr);
}

// A message and an agent request with the same key text are two entries; a freed one leaves.
TEST(RulesPattern, ListKeepsRowsOfTwoTablesAndDropsAFreedOne) {
  auto message = MakeRow<TBoPWMSG>({"K1"});
  auto request = MakeRow<TBoPWAGENTREQUEST>({"K1"});
  TBOList list;
  EXPECT_TRUE(list.AddBO(message.get()));
  EXPECT_TRUE(list.AddBO(request.get()));
  EXPECT_FALSE(list.AddBO(message.get()));
  EXPECT_FALSE(list.AddBO(nullptr));
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(list.indexOf(request.get()), 1);

  message.reset();
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.getItem(0), request.get());
  list.RemoveBO(request.get());
  EXPECT_EQ(list.count(), 0u);
}

// The list may go first: it stops listening, so the row's later end calls nobody.
TEST(RulesPattern, ListFreedBeforeItsRows) {
  auto message = MakeRow<TBoPWMSG>({"K1"});
  {
    TBOList list;
    list.AddBO(message.get());
  }
  message.reset();
}

TEST(RulesPattern, SlotMadeOnceAndFreedWithItsOwner) {
  struct TRequest {
    std::string id;
  };
  auto message = MakeRow<TBoPWMSG>({"M1"});
  TRequest* request = message->getManageMessageInput<TRequest>();
  request->id = "M1";
  EXPECT_EQ(message->getManageMessageInput<TRequest>(), request);
  EXPECT_THROW(message->getManageMessageInput<int>(), std::logic_error);

  EXPECT_EQ(message->aggObjectToReleaseAtFreeIfSet().find<TRequest>(), nullptr);
  message->aggObjectToReleaseAtFreeIfSet().set(std::make_unique<TRequest>(TRequest{"record"}));
  EXPECT_EQ(message->aggObjectToReleaseAtFreeIfSet().find<TRequest>()->id, "record");
  // Freed with the message: LeakSanitizer reports a slot that is not.
  message.reset();
}

TEST(RulesPattern, FixedTextsAreEnglish) {
  EXPECT_EQ(TranslateBOText("Available", "Disponible"), "Available");
}

class RulesPatternDb : public test::TStoreDatabasesTest {};

// After a job drops the table, the cache looks the object up again instead of dangling.
TEST_F(RulesPatternDb, CacheRefForgetsAnObjectTheRepositoryFrees) {
  pw().Exec({"INSERT INTO PWMSG (MSGID, SUBJECT) VALUES ('M1', 'count')"});
  TBOCacheRef<TBoPWMSG> cache;
  EXPECT_FALSE(cache.LookedUp());
  int lookups = 0;
  const auto lookup = [&] {
    ++lookups;
    return TBoPWMSG::getInstance("M1", anfNilIfNotInDb, afNothing);
  };
  TBoPWMSG* first = cache.getOrLookup(lookup);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.getOrLookup(lookup), first);
  EXPECT_EQ(lookups, 1);

  gBORepository.RemoveFromMemoryAllBOForTable("PWMSG");
  EXPECT_FALSE(cache.LookedUp());
  EXPECT_EQ(cache.get(), nullptr);
  TBoPWMSG* again = cache.getOrLookup(lookup);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->SUBJECT_Field().AsString(), "count");
  EXPECT_EQ(lookups, 2);

  // "None" is a stored answer too.
  cache.set(nullptr);
  EXPECT_TRUE(cache.LookedUp());
  EXPECT_EQ(cache.getOrLookup(lookup), nullptr);
  EXPECT_EQ(lookups, 2);
}

// The generated accessors answer with the rules class.
TEST_F(RulesPatternDb, AccessorsGiveTheRulesClass) {
  pw().Exec(
      {"INSERT INTO PWMSG (MSGID) VALUES ('M1')",
       "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) VALUES ('E', 'U1', 'M1', 2)"});
  TBoPWMSGTO* recipient = TBoPWMSGTO::getInstance("E", "U1", "M1", anfLoadFromDB, afNothing);
  ASSERT_NE(recipient, nullptr);
  TBoPWMSG* message = recipient->MSGID_PWMSG(anfLoadFromDB, afNothing);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->getStatus(), msReadyToSend);
}

}  // namespace
}  // namespace kestrune
