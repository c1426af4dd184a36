// Definition operations of every workflow-store backend.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "store_backends.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::WorkflowDefinition;

class StoreDefinitions : public StoreConformanceTest {
 protected:
  void SetUp() override {
    StoreConformanceTest::SetUp();
    // A fatal failure or skip in the base SetUp returns from that function only, so control comes
    // back here. Without this check a store would be requested from an environment that cannot
    // provide one.
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = env().store(std::nullopt);
  }
  std::shared_ptr<workflow::WorkflowStore> store_;
};

TEST_P(StoreDefinitions, DefinitionRoundTripsBytesAndSettings) {
  // The explicit length of 15 counts twelve bytes of JSON, the newline, 0x01 and 0xff. As 0xff is
  // not valid UTF-8, the definition's data has to be kept as bytes and not pass through a text
  // conversion.
  auto def = make_definition("etl", 3, std::string("{\"nodes\":[]}\n\x01\xff", 15));
  WF_ASSERT_OK_AND_ASSIGN(auto stored, store_->insert_definition(def));
  EXPECT_EQ(stored, def);
  WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_definition(def.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, def);
  // Settings are also compared with their own equality, which the reader and writer tests use too.
  EXPECT_TRUE(workflow::step_metadata_eq(got->step_metadata, def.step_metadata));
  // An unknown id is a successful call with an empty result, not an error.
  WF_ASSERT_OK_AND_ASSIGN(auto none, store_->get_definition("no-such-definition"));
  EXPECT_FALSE(none.has_value());
}

TEST_P(StoreDefinitions, LookupByNameAndVersion) {
  // Version 3 goes in before version 2, so a lookup that returns the last one inserted would give
  // 2 instead of the highest.
  for (int v : {1, 3, 2}) WF_ASSERT_OK(store_->insert_definition(make_definition("etl", v)));
  // A longer name with a higher version: if a lookup of "etl" matched by prefix, it would find
  // version 9 instead of 3.
  WF_ASSERT_OK(store_->insert_definition(make_definition("etl_2", 9)));
  struct Case {
    const char* name;
    std::optional<std::int32_t> version;
    std::optional<std::int32_t> found;  // the version found
  };
  // In a SQL LIKE pattern the underscore stands for any one character, so "et_" would match "etl"
  // there; it has to find nothing here.
  const std::vector<Case> cases = {
      {"etl", std::nullopt, 3},  // the highest
      {"etl", 2, 2},
      {"etl", 7, std::nullopt},  // not the latest instead
      {"et_", std::nullopt, std::nullopt},  // names match exactly
      {"ETL", std::nullopt, std::nullopt},
      {"etl_2", std::nullopt, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " v" + (c.version ? std::to_string(*c.version) : "-"));
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_definition_by_name(c.name, c.version));
    // Fatal on a mismatch, so *c.found below is read only when the row does name a version.
    ASSERT_EQ(got.has_value(), c.found.has_value());
    if (got) {
      EXPECT_EQ(got->version, *c.found);
      EXPECT_EQ(got->name, c.name);
    }
  }
}

TEST_P(StoreDefinitions, SecondDefinitionOfANameAndVersionGetsTheStoredOne) {
  auto first = make_definition("etl", 1);
  WF_ASSERT_OK(store_->insert_definition(first));
  // Same name and version but another id and other content, so the checks below can tell which of
  // the two was kept.
  auto second = make_definition("etl", 1, R"({"nodes":[{"name":"other"}],"edges":[]})");
  // The second insert succeeds and answers with the stored definition. A caller therefore has to
  // use the returned id, since its own may not exist in the store.
  WF_ASSERT_OK_AND_ASSIGN(auto stored, store_->insert_definition(second));
  // The caller sees the first definition and can tell it apart from its own.
  EXPECT_EQ(stored, first);
  // The id of the second definition must not be stored, not even as another way to reach the
  // first.
  WF_ASSERT_OK_AND_ASSIGN(auto lost, store_->get_definition(second.id));
  EXPECT_FALSE(lost.has_value());
  WF_ASSERT_OK_AND_ASSIGN(auto kept, store_->get_definition_by_name("etl", 1));
  EXPECT_EQ(kept, first);
  // Another version of the name is a definition of its own.
  auto v2 = make_definition("etl", 2);
  WF_ASSERT_OK_AND_ASSIGN(auto stored_v2, store_->insert_definition(v2));
  EXPECT_EQ(stored_v2.id, v2.id);
}

TEST_P(StoreDefinitions, TakenIdIsRefused) {
  auto first = make_definition("etl", 1);
  WF_ASSERT_OK(store_->insert_definition(first));
  auto clash = make_definition("other", 1);
  // Only the id clashes here; the name differs. Unlike a repeated name and version, this has to be
  // an error, because the stored row belongs to a different definition.
  clash.id = first.id;
  EXPECT_FALSE(store_->insert_definition(clash).has_value());
  // Also checks that the refused insert did not overwrite the row it clashed with.
  WF_ASSERT_OK_AND_ASSIGN(auto kept, store_->get_definition(first.id));
  EXPECT_EQ(kept, first);
}

TEST_P(StoreDefinitions, DefinitionsAreSharedByAllNamespaces) {
  auto def = make_definition("shared", 1);
  // Written through namespace "a" and read through "b", by id and by name; both stores share the
  // environment's database.
  WF_ASSERT_OK(env().store("a")->insert_definition(def));
  WF_ASSERT_OK_AND_ASSIGN(auto by_id, env().store("b")->get_definition(def.id));
  EXPECT_TRUE(by_id.has_value());
  WF_ASSERT_OK_AND_ASSIGN(auto by_name, env().store("b")->get_definition_by_name("shared", std::nullopt));
  EXPECT_TRUE(by_name.has_value());
}

TEST_P(StoreDefinitions, UnreadableStoredSettingsAreASerializationError) {
  auto def = make_definition("broken", 1);
  WF_ASSERT_OK(store_->insert_definition(def));
  // Three ways to be unreadable: text that is not JSON, JSON whose top level is not an object, and
  // an entry without its required task_name. Each poke overwrites the previous text on the same
  // definition.
  for (const char* text : {"not json", "[]", R"({"a":{"queue":"q"}})"}) {
    SCOPED_TRACE(text);
    WF_ASSERT_OK(env().poke_definition_metadata(def.id, text));
    auto got = store_->get_definition(def.id);
    ASSERT_FALSE(got.has_value());
    // Only the start of the message is compared, as the prefix differs between backends and the
    // reader's diagnostic follows it.
    EXPECT_TRUE(got.error().message().starts_with(traits().unreadable_metadata_prefix)) << got.error().message();
    // The lookup by name reads the same stored settings, so it has to fail as well and not return
    // a definition with its settings missing.
    auto by_name = store_->get_definition_by_name("broken", 1);
    ASSERT_FALSE(by_name.has_value());
  }
}

// Two first submissions of one definition at the same moment: both get the
// same stored definition, and only one row exists.
TEST_P(StoreDefinitions, ConcurrentFirstInsertsBothSucceedWithOneDefinition) {
  // One round may happen to run the two inserts one after the other, so the race is repeated. The
  // round number is used as the version, which gives each round a pair of name and version that is
  // not stored yet.
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    std::barrier start(2);
    // The slots start empty because a Result exists only once its insert has returned. Each thread
    // writes its own slot, and both are read only after the joins.
    std::array<std::optional<Result<WorkflowDefinition>>, 2> results;
    std::array<WorkflowDefinition, 2> mine = {make_definition("raced", round), make_definition("raced", round)};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        auto own = env().store(std::nullopt);  // each submitter on its own handle and connection
        // Waits after the store has been made, so the time spent on setup does not pull the two
        // inserts apart.
        start.arrive_and_wait();
        results[t] = own->insert_definition(mine[t]);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(results[0]->has_value()) << results[0]->error().message();
    ASSERT_TRUE(results[1]->has_value()) << results[1]->error().message();
    // The first star opens the optional and the second the Result, whose success was asserted just
    // above.
    const auto& a = **results[0];
    const auto& b = **results[1];
    EXPECT_EQ(a.id, b.id);
    EXPECT_TRUE(a.id == mine[0].id || a.id == mine[1].id);
    // Either thread may win, so the loser is worked out from the id both got back: if that is
    // mine[0].id, then mine[1].id must not be stored.
    const std::string& loser = a.id == mine[0].id ? mine[1].id : mine[0].id;
    WF_ASSERT_OK_AND_ASSIGN(auto gone, store_->get_definition(loser));
    EXPECT_FALSE(gone.has_value());
  }
}

TEST_P(StoreDefinitions, MigrateOnACurrentStoreAppliesNothing) {
  // The environment has already prepared its storage by the time SetUp hands out store_, so a
  // migrate() from here has nothing left to apply on any backend.
  WF_ASSERT_OK_AND_ASSIGN(auto applied, store_->migrate());
  EXPECT_TRUE(applied.empty());
}

// Runs each test above once per entry of store_backends(), so a new backend is covered without a
// change in this suite.
KESTAL_ALL_STORE_BACKENDS(StoreDefinitions);

}  // namespace
}  // namespace kestal::testing
