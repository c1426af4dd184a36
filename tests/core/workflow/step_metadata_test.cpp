// The step-metadata document: writing, reading both entry forms, the error
// texts of each entry point, and map equality.
#include <gtest/gtest.h>

#include "kestal/workflow/step_metadata.hpp"

namespace kestal::workflow {
namespace {

// Sets the task name and leaves the other fields absent, which makes it the smallest entry the
// reader accepts.
StepMetadata only(std::string task) {
  StepMetadata m;
  m.task_name = std::move(task);
  return m;
}

// Sets each of the fourteen fields, which the equality test depends on when it resets one and
// expects a difference. The numbers are the limits of their types: the lowest and highest 32-bit
// values and the highest 64-bit one, so a narrowing on the way out or back would show.
StepMetadata full() {
  StepMetadata m;
  m.task_name = "t";
  m.queue = "q";
  m.args_template = "a";
  m.kwargs_template = "k";
  m.max_retries = -2147483648;
  m.timeout_ms = 9223372036854775807;
  m.priority = 2147483647;
  m.fan_out = "fo";
  m.fan_in = "fi";
  m.condition = "c";
  m.gate = "g";
  m.sub_workflow = "s";
  m.compensate = "cp";
  m.cache = "ca";
  return m;
}

// The writer puts its text into a string the caller supplies, so each call here starts from an
// empty one.
std::string entry_text(const StepMetadata& m) {
  std::string out;
  write_step_metadata(m, out);
  return out;
}

TEST(StepMetadataWriter, MembersInFieldOrderAbsentOnesLeftOut) {
  EXPECT_EQ(entry_text(only("t")), R"({"task_name":"t"})");
  // An empty string is a value: the member is written as "" and not dropped like an absent one.
  auto empty_queue = only("t");
  empty_queue.queue = "";
  EXPECT_EQ(entry_text(empty_queue), R"({"task_name":"t","queue":""})");
  EXPECT_EQ(entry_text(full()),
            R"({"task_name":"t","queue":"q","args_template":"a","kwargs_template":"k","max_retries":-2147483648,)"
            R"("timeout_ms":9223372036854775807,"priority":2147483647,"fan_out":"fo","fan_in":"fi","condition":"c",)"
            R"("gate":"g","sub_workflow":"s","compensate":"cp","cache":"ca"})");
  EXPECT_EQ(write_step_metadata_map({}), "{}");
  EXPECT_EQ(write_step_metadata_map({{"a\"b\\c\nd\x01", only("t")}}),
            "{\"a\\\"b\\\\c\\nd\\u0001\":{\"task_name\":\"t\"}}");
}

TEST(StepMetadataReader, EveryWrittenMapReadsBack) {
  // Covers the empty map, the type limits from full(), an empty task name, a key that needs
  // escaping and a key with two-byte UTF-8 characters.
  const std::vector<StepMetadataMap> maps = {
      {},
      {{"a", only("t")}},
      {{"a", full()}, {"b", only("")}, {"quote\"back\\slash\nnew", only("x")}, {"\xc3\xa9t\xc3\xa9", only("u")}},
  };
  for (const auto& m : maps) {
    const std::string text = write_step_metadata_map(m);
    SCOPED_TRACE(text);
    auto back = parse_step_metadata(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(step_metadata_eq(*back, m));
  }
}

TEST(StepMetadataReader, AcceptedDocuments) {
  struct Case {
    const char* name;
    const char* text;
    StepMetadataMap expected;
  };
  // Builds the expected entry for both sides of the absent/empty distinction: nullopt for a JSON
  // null, "" for an empty string.
  auto with_queue = [](std::optional<std::string> q) {
    auto m = only("t");
    m.queue = std::move(q);
    return m;
  };
  auto timeout = only("t");
  // One more than the highest 32-bit value, so the timeout has to be read as a 64-bit number. The
  // same number is refused for max_retries in the test below.
  timeout.timeout_ms = 2147483648;
  // In the array form the position names the field: the second element is the queue, and fields
  // past the end of a short array stay absent.
  auto array_two = only("t");
  array_two.queue = "q";
  // Member names match exactly, so both "qeueu" and "Queue" count as unknown and are skipped with
  // whatever is nested in them. A repeated entry name replaces the whole earlier entry, whereas a
  // repeated known member inside one entry is refused, as the next test shows.
  const std::vector<Case> cases = {
      {"empty", " { } ", {}},
      {"null member is absent", R"({"s":{"task_name":"t","queue":null}})", {{"s", with_queue(std::nullopt)}}},
      {"empty text is present", R"({"s":{"task_name":"t","queue":""}})", {{"s", with_queue("")}}},
      {"unknown members are skipped", R"({"s":{"task_name":"t","qeueu":{"deep":[1,2]},"Queue":"x"}})",
       {{"s", only("t")}}},
      {"later entry of a name wins", R"({"s":{"task_name":"a"},"s":{"task_name":"b"}})", {{"s", only("b")}}},
      {"array of one", R"({"s":["t"]})", {{"s", only("t")}}},
      {"short array", R"({"s":["t","q"]})", {{"s", array_two}}},
      {"array with nulls", R"({"s":["t",null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       {{"s", only("t")}}},
      {"64-bit timeout", R"({"s":{"task_name":"t","timeout_ms":2147483648}})", {{"s", timeout}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_step_metadata(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(step_metadata_eq(*got, c.expected));
  }
}

TEST(StepMetadataReader, RefusedDocuments) {
  struct Case {
    const char* text;
    const char* diagnostic_start;  // the reader's own words, before " at line L column C"
  };
  // An entry may be an array but the document itself may not, so "[]" is refused at the top level.
  // Some rows give only the first words of the diagnostic, because the check is a prefix match.
  const std::vector<Case> cases = {
      {R"({"s":{"queue":"q"}})", "missing field `task_name`"},
      {R"({"s":{"task_name":"t","queue":"a","queue":"b"}})", "duplicate field `queue`"},
      {R"({"s":[]})", "invalid length 0, expected struct StepMetadata with 14 elements"},
      {R"({"s":"t"})", "invalid type: string \"t\", expected struct StepMetadata"},
      {R"({"s":{"task_name":"t","max_retries":2147483648}})", "invalid value"},
      {R"({"s":{"task_name":"t","priority":1.5}})", "invalid type"},
      {R"({"s":{"task_name":7}})", "invalid type"},
      {R"({"s":["t",null,null,null,null,null,null,null,null,null,null,null,null,null,null]})", "trailing"},
      {"[]", "invalid type"},
      {R"({"s":{"task_name":"t"}} x)", "trailing characters"},
      {"{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes through both entry points: first the bare reader, whose rendered
    // diagnostic is kept, then the caller-facing one, whose message has to contain that diagnostic
    // unchanged.
    auto raw = read_step_metadata_map(c.text);
    ASSERT_FALSE(raw.has_value());
    const std::string diagnostic = raw.error().render();
    EXPECT_TRUE(diagnostic.starts_with(c.diagnostic_start)) << diagnostic;
    // Even a document that ends too early, such as "{", has to report where the reader stopped.
    EXPECT_TRUE(raw.error().has_position()) << diagnostic;
    // Handed in by a caller, the diagnostic sits inside two layers of text.
    auto parsed = parse_step_metadata(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(parsed.error().message(), "invalid step_metadata: invalid JSON: " + diagnostic);
  }
}

TEST(StepMetadataEquality, EveryFieldCountsAndOrderDoesNot) {
  StepMetadataMap a = {{"x", full()}, {"y", only("t")}};
  // Filled in the reverse order of a, so equality cannot depend on the order of insertion.
  StepMetadataMap b;
  b.emplace("y", only("t"));
  b.emplace("x", full());
  EXPECT_TRUE(step_metadata_eq(a, b));

  // Each field changed on its own makes the maps unequal; empty text differs from absent.
  const std::vector<std::function<void(StepMetadata&)>> changes = {
      [](auto& m) { m.task_name = "T"; },      [](auto& m) { m.queue = ""; },
      [](auto& m) { m.args_template.reset(); }, [](auto& m) { m.kwargs_template = "K"; },
      [](auto& m) { m.max_retries = 0; },       [](auto& m) { m.timeout_ms.reset(); },
      [](auto& m) { m.priority = 1; },          [](auto& m) { m.fan_out = ""; },
      [](auto& m) { m.fan_in.reset(); },        [](auto& m) { m.condition = "C"; },
      [](auto& m) { m.gate.reset(); },          [](auto& m) { m.sub_workflow = ""; },
      [](auto& m) { m.compensate.reset(); },    [](auto& m) { m.cache = "CA"; },
  };
  // One change per field. A field added to the struct needs a value in full(), a change in this
  // list and a new count here; otherwise a comparison that forgets it would go unnoticed.
  ASSERT_EQ(changes.size(), 14U);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy each time, so exactly one field differs and a failure points to that field by
    // its index.
    StepMetadataMap c = a;
    changes[i](c.at("x"));
    // Compared in both directions, since a comparison that treats its two sides differently could
    // pass one way only.
    EXPECT_FALSE(step_metadata_eq(a, c));
    EXPECT_FALSE(step_metadata_eq(c, a));
  }
  StepMetadataMap bigger = a;
  // Each entry of a is also in bigger, so a comparison that only walks a would call them equal;
  // the sizes have to count too.
  bigger.emplace("z", only("t"));
  EXPECT_FALSE(step_metadata_eq(a, bigger));
  EXPECT_FALSE(step_metadata_eq(bigger, a));
  // Same size and same values, with one key differing by case, so neither a size check nor a
  // comparison of values alone is enough.
  StepMetadataMap renamed = {{"x", full()}, {"Y", only("t")}};
  EXPECT_FALSE(step_metadata_eq(a, renamed));
}

}  // namespace
}  // namespace kestal::workflow
