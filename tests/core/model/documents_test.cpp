// The stored documents of topics, subscriptions, schedules, job errors, dead
// letters, task logs, metrics and replays: layout, round trips, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/model/history_documents.hpp"
#include "kestal/model/metric_documents.hpp"
#include "kestal/model/topic_documents.hpp"

namespace kestal {
namespace {

template <class T>
std::string write(const T& rec) {
  std::string out;
  rec.serialize(out);
  return out;
}

// Writes each record, checks the exact text, reads it back and compares.
template <class T>
void expect_layout_and_round_trip(const std::vector<std::pair<T, std::string>>& cases) {
  // ASSERT_TRUE returns from this helper only. A text that cannot be read skips the remaining
  // cases of this call, while the calling test goes on with its next statement.
  for (const auto& [rec, text] : cases) {
    EXPECT_EQ(write(rec), text);
    auto back = T::deserialize(text);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, rec) << text;
  }
}

// Reads each text; "ok" cases must give the record rewritten as `want`,
// the others must fail with exactly `want`.
template <class T>
void expect_reads(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [text, want] : cases) {
    auto got = T::deserialize(text);
    // Success and failure are compared as one string. A document that is refused by surprise
    // therefore shows its error text in the output, and one accepted by surprise shows the
    // rewritten record.
    EXPECT_EQ(got ? write(*got) : got.error().render(), want) << text;
  }
}

TEST(TopicDocumentTest, LayoutAndRoundTrip) {
  // A retention of 0 and no retention at all are different values and must stay so: the first is
  // written as 0, the second as null. The negative time shows that the sign is kept.
  expect_layout_and_round_trip<TopicEntry>({
      {{"log", std::nullopt, 5}, R"({"mode":"log","retention_ms":null,"created_at":5})"},
      {{"fanout", 0, -1}, R"({"mode":"fanout","retention_ms":0,"created_at":-1})"},
  });
}

TEST(TopicDocumentTest, Reading) {
  // The column in an error is where reading stopped. A missing key is noticed only at the closing
  // brace, so {"mode":"log"} reports column 14, its full length. A repeated key is reported at the
  // end of its second name, column 20, before its value is read. In an object retention_ms may be
  // left out, but the array form needs all three values because created_at comes last.
  expect_reads<TopicEntry>({
      {R"({"created_at":5,"mode":"log"})", R"({"mode":"log","retention_ms":null,"created_at":5})"},
      {R"(["log",null,5])", R"({"mode":"log","retention_ms":null,"created_at":5})"},
      {R"(["log",null])", "invalid length 2, expected struct TopicEntry with 3 elements at line 1 column 12"},
      {R"({"mode":"log"})", "missing field `created_at` at line 1 column 14"},
      {R"({"mode":null,"created_at":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"mode":"log","mode":"log","created_at":1})", "duplicate field `mode` at line 1 column 20"},
      {R"("log")", "invalid type: string \"log\", expected struct TopicEntry at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected struct TopicEntry at line 1 column 2"},
      {"null", "invalid type: null, expected struct TopicEntry at line 1 column 4"},
  });
}

SubEntry full_sub() {
  // Values go by member order, the same order as the written keys. The two flags differ from each
  // other so that exchanging them would change the text.
  return {"t", "s", "task", "q", true, false, "w1", 9, -2, 3, 1000, "log", "c-42"};
}

TEST(SubDocumentTest, LayoutAndRoundTrip) {
  // The list stops after created_at, so the other members show their defaults: no priority,
  // retries, timeout or cursor, and the mode "fanout".
  SubEntry bare{"t", "s", "task", "q", false, true, std::nullopt, 9};
  expect_layout_and_round_trip<SubEntry>({
      {full_sub(),
       R"({"topic":"t","subscription_name":"s","task_name":"task","queue":"q","active":true,"durable":false,)"
       R"("owner_worker_id":"w1","created_at":9,"priority":-2,"max_retries":3,"timeout_ms":1000,"mode":"log",)"
       R"("cursor":"c-42"})"},
      {bare,
       R"({"topic":"t","subscription_name":"s","task_name":"task","queue":"q","active":false,"durable":true,)"
       R"("owner_worker_id":null,"created_at":9,"priority":null,"max_retries":null,"timeout_ms":null,)"
       R"("mode":"fanout","cursor":null})"},
  });
  // to_json() must give the same text as serialize() into an empty string.
  EXPECT_EQ(full_sub().to_json(), write(full_sub()));
}

TEST(SubDocumentTest, Reading) {
  const std::string fanout_bare =
      R"({"topic":"t","subscription_name":"s","task_name":"k","queue":"q","active":true,"durable":true,)"
      R"("owner_worker_id":null,"created_at":1,"priority":null,"max_retries":null,"timeout_ms":null,)"
      R"("mode":"fanout","cursor":null})";
  // Three inputs must lead to the same record: an object with eight keys, an array of eight values
  // and an array of all thirteen. Seven values are too few because created_at is the eighth. A
  // fourteenth is reported as trailing characters at column 63, the comma after the thirteenth
  // value, and not as a wrong length. When both queue and durable are missing, the error names
  // queue, which comes first in the record. A missing mode becomes "fanout", but an explicit null
  // mode is refused.
  expect_reads<SubEntry>({
      // The first eight keys only: a fanout subscription without delivery settings.
      {R"({"topic":"t","subscription_name":"s","task_name":"k","queue":"q","active":true,"durable":true,)"
       R"("owner_worker_id":null,"created_at":1})",
       fanout_bare},
      {R"(["t","s","k","q",true,true,null,1])", fanout_bare},
      {R"(["t","s","k","q",true,true,null,1,null,null,null,"fanout",null])", fanout_bare},
      {R"(["t","s","k","q",true,true,null])",
       "invalid length 7, expected struct SubEntry with 13 elements at line 1 column 32"},
      {R"(["t","s","k","q",true,true,null,1,null,null,null,"fanout",null,1])",
       "trailing characters at line 1 column 63"},
      {R"({"topic":"t","subscription_name":"s","task_name":"k","queue":"q","active":true,"created_at":1})",
       "missing field `durable` at line 1 column 94"},
      {R"({"topic":"t","subscription_name":"s","task_name":"k","active":true,"created_at":1})",
       "missing field `queue` at line 1 column 82"},
      {R"({"topic":"t","subscription_name":"s","task_name":"k","queue":"q","active":true,"durable":true,)"
       R"("created_at":1,"priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 130"},
      {R"({"topic":"t","subscription_name":"s","task_name":"k","queue":"q","active":true,"durable":true,)"
       R"("created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 110"},
      {R"({"topic":"t","subscription_name":"s","task_name":"k","queue":"q","active":true,"durable":true,)"
       R"("created_at":1,"mode":null})",
       "invalid type: null, expected a string at line 1 column 120"},
  });
}

TEST(PeriodicDocumentTest, LayoutAndRoundTrip) {
  // The bytes 0 and 255 are the two ends of the range. The empty Bytes must be written as [] and
  // come back as present, unlike the absent values in the next record, which are written as null.
  PeriodicEntry full{"nightly", "report", "0 3 * * *", Bytes{0, 255}, Bytes{}, "q", true, 100, 200,
                     "Europe/Zurich"};
  PeriodicEntry bare{"n", "t", "* * * * *", std::nullopt, std::nullopt, "q", false, std::nullopt, 0, std::nullopt};
  expect_layout_and_round_trip<PeriodicEntry>({
      {full,
       R"({"name":"nightly","task_name":"report","cron_expr":"0 3 * * *","args":[0,255],"kwargs":[],)"
       R"("queue":"q","enabled":true,"last_run":100,"next_run":200,"timezone":"Europe/Zurich"})"},
      {bare,
       R"({"name":"n","task_name":"t","cron_expr":"* * * * *","args":null,"kwargs":null,"queue":"q",)"
       R"("enabled":false,"last_run":null,"next_run":0,"timezone":null})"},
  });
}

TEST(PeriodicDocumentTest, Reading) {
  // Ends with a comma, so each case adds one last key and the closing brace. It is 84 characters
  // long, which is the base for the columns below.
  const std::string head = R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":0,)";
  // A bad number is reported at its last character: after the 84 characters of head come 8 for the
  // key and bracket, so 256 ends at column 95 and -1 at column 94. Whitespace after the closing
  // brace is accepted, anything else there is refused. Unlike a subscription, the array form needs
  // every value: timezone may be missing from an object, yet nine values without it are too few.
  expect_reads<PeriodicEntry>({
      {head + R"("extra":[[[{"a":{"b":[]}}]]]})",
       R"({"name":"n","task_name":"t","cron_expr":"c","args":null,"kwargs":null,"queue":"q","enabled":true,)"
       R"("last_run":null,"next_run":0,"timezone":null})"},
      {head + R"("args":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 95"},
      {head + R"("args":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 94"},
      {head + R"("args":"AP8="})", "invalid type: string \"AP8=\", expected a sequence at line 1 column 97"},
      {R"(["n","t","c",null,null,"q",true,null,0])",
       "invalid length 9, expected struct PeriodicEntry with 10 elements at line 1 column 39"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true})",
       "missing field `next_run` at line 1 column 71"},
      {head + "\"last_run\":1}\n  ",
       R"({"name":"n","task_name":"t","cron_expr":"c","args":null,"kwargs":null,"queue":"q","enabled":true,)"
       R"("last_run":1,"next_run":0,"timezone":null})"},
      {head + "\"last_run\":1} x", "trailing characters at line 1 column 99"},
  });
}

TEST(JobErrorDocumentTest, LayoutRoundTripAndReading) {
  // The quotes inside the error text must be escaped on writing and restored on reading. The
  // second record shows that empty strings are stored as such and not as null.
  expect_layout_and_round_trip<JobError>({
      {{"e1", "j1", 2, "boom \"x\"", 77}, R"({"id":"e1","job_id":"j1","attempt":2,"error":"boom \"x\"","failed_at":77})"},
      {{"", "", 0, "", 0}, R"({"id":"","job_id":"","attempt":0,"error":"","failed_at":0})"},
  });
  // With both job_id and error missing, the message names job_id, the earlier of the two. Unknown
  // keys are skipped together with what is nested in them and do not appear when the record is
  // written again.
  expect_reads<JobError>({
      {R"({"id":"e","job_id":"j","error":"x","failed_at":1})", "missing field `attempt` at line 1 column 49"},
      {R"({"id":"e","attempt":1,"failed_at":1})", "missing field `job_id` at line 1 column 36"},
      {R"({"id":"e","job_id":"j","attempt":1,"error":"x","failed_at":1,"more":{"a":{"b":[1,2]}}})",
       R"({"id":"e","job_id":"j","attempt":1,"error":"x","failed_at":1})"},
      {R"({"id":"e","job_id":"j","attempt":1,"error":"x","error":"y","failed_at":1})",
       "duplicate field `error` at line 1 column 54"},
      {R"(["e","j",1,"x",1])", R"({"id":"e","job_id":"j","attempt":1,"error":"x","failed_at":1})"},
      {R"(["e","j",1,"x"])", "invalid length 4, expected struct JobError with 5 elements at line 1 column 15"},
  });
}

// Sets every one of the 19 fields to something other than its default, so a field that is
// forgotten in writing or reading makes the round trip fail.
DeadJobEntry full_dead() {
  DeadJobEntry d;
  d.id = "d1";
  d.original_job_id = "j1";
  d.queue = "q";
  d.task_name = "t";
  d.payload = {0, 127, 255};
  d.error = "shed: codel";
  d.retry_count = 3;
  d.failed_at = 10;
  // This is a string that happens to hold JSON. It is written as an escaped string and not as a
  // nested object, and the same holds for notes and job_metadata.
  d.metadata = R"({"__shed":true})";
  d.notes = "{}";
  d.priority = 1;
  d.max_retries = 5;
  d.timeout_ms = 300;
  d.result_ttl_ms = 60;
  // The member has a trailing underscore because namespace is a C++ keyword. The stored key is
  // plain "namespace".
  d.namespace_ = "ns";
  d.dlq_retry_count = 2;
  d.shed = true;
  d.origin_job_id = "o1";
  d.job_metadata = R"({"a":1})";
  return d;
}

TEST(DeadJobDocumentTest, LayoutAndRoundTrip) {
  // Only the four names are set, so the expected text lists the defaults of all the other fields.
  // An empty payload is written as [], while an absent error is null.
  DeadJobEntry bare;
  bare.id = "d";
  bare.original_job_id = "j";
  bare.queue = "q";
  bare.task_name = "t";
  expect_layout_and_round_trip<DeadJobEntry>({
      {full_dead(),
       R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[0,127,255],)"
       R"("error":"shed: codel","retry_count":3,"failed_at":10,"metadata":"{\"__shed\":true}","notes":"{}",)"
       R"("priority":1,"max_retries":5,"timeout_ms":300,"result_ttl_ms":60,"namespace":"ns",)"
       R"("dlq_retry_count":2,"shed":true,"origin_job_id":"o1","job_metadata":"{\"a\":1}"})"},
      {bare,
       R"({"id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[],"error":null,)"
       R"("retry_count":0,"failed_at":0,"metadata":null,"notes":null,"priority":0,"max_retries":0,)"
       R"("timeout_ms":0,"result_ttl_ms":null,"namespace":null,"dlq_retry_count":0,"shed":false,)"
       R"("origin_job_id":null,"job_metadata":null})"},
  });
}

TEST(DeadJobDocumentTest, Reading) {
  // The first fourteen keys of the record without braces. They are the ones the test supplies in
  // full, and the five that follow are filled in on reading, as the text in as_read shows.
  const std::string first14 =
      R"("id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[1],"error":null,)"
      R"("retry_count":0,"failed_at":0,"metadata":null,"notes":null,"priority":0,"max_retries":0,)"
      R"("timeout_ms":0,"result_ttl_ms":null)";
  const std::string as_read = "{" + first14 +
                              R"(,"namespace":null,"dlq_retry_count":0,"shed":false,"origin_job_id":null,)"
                              R"("job_metadata":null})";
  std::string no_timeout = "{" + first14 + "}";
  // The key, the colon, the 0 and the comma make 15 characters. Taking the comma along keeps the
  // rest valid JSON, so the only fault left is the missing key.
  no_timeout.replace(no_timeout.find(R"("timeout_ms":0,)"), 15, "");
  // Fourteen array values are accepted and thirteen are not, although the message speaks of 19
  // elements: that number is the size of the whole record, not the smallest length that can be
  // read.
  expect_reads<DeadJobEntry>({
      {"{" + first14 + "}", as_read},
      {R"(["d","j","q","t",[1],null,0,0,null,null,0,0,0,null])", as_read},
      {R"(["d","j","q","t",[1],null,0,0,null,null,0,0,0])",
       "invalid length 13, expected struct DeadJobEntry with 19 elements at line 1 column 46"},
      {no_timeout, "missing field `timeout_ms` at line 1 column 196"},
      {"null", "invalid type: null, expected struct DeadJobEntry at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected struct DeadJobEntry at line 1 column 3"},
      {R"("d")", "invalid type: string \"d\", expected struct DeadJobEntry at line 1 column 3"},
  });
  // Each entry replaces the three characters [1] of the payload, which occur once in the text. An
  // element must be an integer from 0 to 255, and a string is not taken in place of the array.
  // Only the refusal is checked here, not its wording.
  for (const std::string bad : {"[256]", "[-1]", "[1.5]", R"("AQ==")"}) {
    std::string text = "{" + first14 + "}";
    text.replace(text.find("[1]"), 3, bad);
    EXPECT_FALSE(DeadJobEntry::deserialize(text)) << bad;
  }
}

TEST(LogDocumentTest, LayoutRoundTripAndReading) {
  // The tab in the message has to be written as an escape, since JSON strings may not hold raw
  // control characters. An empty message stays "" and is distinct from the null of an absent
  // extra.
  expect_layout_and_round_trip<LogEntry>({
      {{"l1", "j1", "t", "warning", "disk\tfull", R"({"k":1})", 5, "ns"},
       R"({"id":"l1","job_id":"j1","task_name":"t","level":"warning","message":"disk\tfull",)"
       R"("extra":"{\"k\":1}","logged_at":5,"namespace":"ns"})"},
      {{"l", "j", "t", "info", "", std::nullopt, 0, std::nullopt},
       R"({"id":"l","job_id":"j","task_name":"t","level":"info","message":"","extra":null,"logged_at":0,)"
       R"("namespace":null})"},
  });
  // Five keys without braces and with a comma at the end. The cases add the rest, and as_read is
  // the text that the three accepted ones lead to.
  const std::string head = R"("id":"l","job_id":"j","task_name":"t","level":"info","message":"m",)";
  const std::string as_read = "{" + head + R"("extra":null,"logged_at":1,"namespace":null})";
  // Both extra and namespace may be missing from an object. An array may leave off namespace, the
  // eighth value, but six values end before logged_at and are refused. The two large integers lie
  // one step outside the signed 64-bit range on either side and must be refused, not wrapped
  // around. Their columns, 99 and 100, differ by the minus sign.
  expect_reads<LogEntry>({
      {"{" + head + R"("extra":null,"logged_at":1})", as_read},
      {"{" + head + R"("logged_at":1})", as_read},
      {R"(["l","j","t","info","m",null,1])", as_read},
      {R"(["l","j","t","info","m",null])",
       "invalid length 6, expected struct LogEntry with 8 elements at line 1 column 29"},
      {"{" + head + R"("logged_at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 83"},
      {"{" + head + R"("logged_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 99"},
      {"{" + head + R"("logged_at":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 100"},
      {R"({"id":"l","job_id":"j","task_name":"t","level":null,"message":"m","logged_at":1})",
       "invalid type: null, expected a string at line 1 column 51"},
  });
}

TEST(MetricDocumentTest, LayoutRoundTripAndReading) {
  // The negative wall time shows that the field is signed and is stored as given, without being
  // raised to 0.
  expect_layout_and_round_trip<MetricEntry>({
      {{"m1", "t", "j", -5, 4096, true, 7, "ns"},
       R"({"id":"m1","task_name":"t","job_id":"j","wall_time_ns":-5,"memory_bytes":4096,"succeeded":true,)"
       R"("recorded_at":7,"namespace":"ns"})"},
      {{"m", "t", "j", 0, 0, false, 0, std::nullopt},
       R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":0,"memory_bytes":0,"succeeded":false,)"
       R"("recorded_at":0,"namespace":null})"},
  });
  const std::string as_read =
      R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":2,"succeeded":true,)"
      R"("recorded_at":3,"namespace":null})";
  // A missing succeeded is refused and not read as false, so a success flag is never made up on
  // reading. Leaving off namespace is fine in both forms: seven array values are enough, six are
  // not. An empty array is still taken as the array form and fails for its length, while a bare
  // boolean fails for its type.
  expect_reads<MetricEntry>({
      {R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":2,"succeeded":true,"recorded_at":3})",
       as_read},
      {R"(["m","t","j",1,2,true,3])", as_read},
      {R"(["m","t","j",1,2,true])", "invalid length 6, expected struct MetricEntry with 8 elements at line 1 column 22"},
      {R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"succeeded":true,"recorded_at":3})",
       "missing field `memory_bytes` at line 1 column 89"},
      {R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":2,"recorded_at":3})",
       "missing field `succeeded` at line 1 column 89"},
      {"[]", "invalid length 0, expected struct MetricEntry with 8 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct MetricEntry at line 1 column 4"},
  });
}

TEST(ReplayDocumentTest, LayoutRoundTripAndReading) {
  // The result and error fields are filled in different combinations, so exchanging an original
  // field with its replay counterpart would change the text. The second record keeps an empty
  // result apart from an absent one: [] for Bytes{} and null for no value.
  expect_layout_and_round_trip<ReplayHistoryEntry>({
      {{"r1", "o", "n", 9, Bytes{104, 105}, std::nullopt, "was bad", std::nullopt},
       R"({"id":"r1","original_job_id":"o","replay_job_id":"n","replayed_at":9,"original_result":[104,105],)"
       R"("replay_result":null,"original_error":"was bad","replay_error":null})"},
      {{"r", "o", "n", 0, Bytes{}, Bytes{1}, std::nullopt, "e"},
       R"({"id":"r","original_job_id":"o","replay_job_id":"n","replayed_at":0,"original_result":[],)"
       R"("replay_result":[1],"original_error":null,"replay_error":"e"})"},
  });
  // The four required keys without braces or a final comma, so a case that adds a key starts with
  // the comma itself.
  const std::string head = R"("id":"r","original_job_id":"o","replay_job_id":"n","replayed_at":1)";
  const std::string as_read =
      "{" + head + R"(,"original_result":null,"replay_result":null,"original_error":null,"replay_error":null})";
  // An object may omit all four result and error fields, but an array must spell them out, with
  // nulls if need be: seven values are refused even though the eighth could be null. Neither a
  // string for a byte array nor a number for an error text is converted.
  expect_reads<ReplayHistoryEntry>({
      {"{" + head + "}", as_read},
      {R"(["r","o","n",1,null,null,null,null])", as_read},
      {R"(["r","o","n",1,null,null,null])",
       "invalid length 7, expected struct ReplayHistoryEntry with 8 elements at line 1 column 30"},
      {"{" + head + R"(,"original_result":"aGk="})",
       "invalid type: string \"aGk=\", expected a sequence at line 1 column 92"},
      {"{" + head + R"(,"original_error":5})", "invalid type: integer `5`, expected a string at line 1 column 86"},
      {R"({"id":"r","original_job_id":"o","replay_job_id":"n"})", "missing field `replayed_at` at line 1 column 52"},
  });
}

}  // namespace
}  // namespace kestal
