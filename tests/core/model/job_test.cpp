/*
 * Covers a job from creation to storage: the status codes and names, what Job::create takes from a
 * NewJob and what it sets itself, and the JSON document in its object and array forms. full_job()
 * and empty_job() give fixed records, so their text can be compared exactly, while created jobs
 * have a fresh id and time and are checked by range or round trip. The accepted and refused
 * documents are built from kRequired, the smallest set of keys that can be read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/common/clock.hpp"
#include "kestal/model/job.hpp"
#include "kestal/model/error.hpp"

namespace kestal {
namespace {

TEST(JobStatusTest, CodesNamesAndLookup) {
  // The codes run from 0 to 5, and the statuses from Complete (2) upwards are terminal.
  // Renumbering would change the meaning of codes already in use, so the numbers are fixed here
  // along with the names.
  const std::vector<std::tuple<JobStatus, int, std::string, bool>> table = {
      {JobStatus::Pending, 0, "Pending", false},   {JobStatus::Running, 1, "Running", false},
      {JobStatus::Complete, 2, "Complete", true},  {JobStatus::Failed, 3, "Failed", true},
      {JobStatus::Dead, 4, "Dead", true},          {JobStatus::Cancelled, 5, "Cancelled", true},
  };
  for (const auto& [status, code, name, terminal] : table) {
    EXPECT_EQ(job_status_code(status), code);
    EXPECT_EQ(job_status_name(status), name);
    EXPECT_EQ(is_terminal(status), terminal) << name;
    EXPECT_EQ(job_status_from_code(code), status);
    auto by_name = job_status_from_name(name);
    ASSERT_TRUE(by_name) << name;
    EXPECT_EQ(*by_name, status);
    // In a document a status is its quoted name, not its code.
    std::string out;
    write_value(out, status);
    EXPECT_EQ(out, "\"" + name + "\"");
  }
  // Codes just outside the range give no status instead of an unchecked cast to the enum.
  EXPECT_EQ(job_status_from_code(6), std::nullopt);
  EXPECT_EQ(job_status_from_code(-1), std::nullopt);
  // The lookup is case-sensitive, and the error lists the accepted names.
  auto lower = job_status_from_name("pending");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().render(),
            "unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, `Dead`, "
            "`Cancelled`");
}

NewJob sample_options() {
  NewJob o;
  o.expires_at = 9'000;
  o.result_ttl_ms = 60'000;
  o.queue = "emails";
  o.task_name = "send";
  o.payload = {1, 2, 255};
  o.depends_on = {"dep-1"};
  o.unique_key = "u";
  o.metadata = R"({"a":1})";
  o.notes = R"({"topic":"t","subscription":"s"})";
  o.namespace_ = "ns";
  o.debounce_key = "d";
  o.scheduled_at = 1'234;
  o.timeout_ms = 300'000;
  o.priority = -3;
  o.max_retries = 7;
  return o;
}

TEST(JobTest, CreateCopiesOptionsAndStartsPending) {
  // The clock is read on both sides of the call, since the creation time cannot be known exactly
  // but must lie between the two.
  const auto before = now_ms();
  const Job job = Job::create(sample_options());
  const auto after = now_ms();

  EXPECT_EQ(job.id.size(), 36u);
  // A UUID in text form has 32 hex digits and four hyphens, 36 characters. Eight digits, a hyphen,
  // four digits and another hyphen fill the indexes 0 to 13, which puts the version at 14.
  EXPECT_EQ(job.id[14], '7');  // version nibble
  EXPECT_GE(job.created_at, before);
  EXPECT_LE(job.created_at, after);
  EXPECT_EQ(job.queue, "emails");
  EXPECT_EQ(job.task_name, "send");
  EXPECT_EQ(job.payload, (Bytes{1, 2, 255}));
  EXPECT_EQ(job.status, JobStatus::Pending);
  EXPECT_EQ(job.priority, -3);
  // The scheduled time lies far in the past and is still copied as given, not moved up to the
  // creation time.
  EXPECT_EQ(job.scheduled_at, 1'234);
  EXPECT_EQ(job.retry_count, 0);
  EXPECT_EQ(job.max_retries, 7);
  EXPECT_EQ(job.timeout_ms, 300'000);
  EXPECT_EQ(job.unique_key, "u");
  EXPECT_EQ(job.metadata, R"({"a":1})");
  EXPECT_EQ(job.notes, R"({"topic":"t","subscription":"s"})");
  EXPECT_EQ(job.expires_at, 9'000);
  EXPECT_EQ(job.result_ttl_ms, 60'000);
  EXPECT_EQ(job.namespace_, "ns");
  EXPECT_EQ(job.debounce_key, "d");
  // The job itself carries only this flag, derived from whether depends_on has entries. The second
  // half of the test clears the list and expects false.
  EXPECT_TRUE(job.has_deps);
  EXPECT_FALSE(job.cancel_requested);
  // None of these five may hold a value in a new job, and one that does makes the whole expression
  // true.
  EXPECT_FALSE(job.started_at || job.completed_at || job.result || job.error || job.progress);

  auto no_deps = sample_options();
  no_deps.depends_on.clear();
  EXPECT_FALSE(Job::create(std::move(no_deps)).has_deps);
}

TEST(JobTest, IdsOfJobsMadeBackToBackIncrease) {
  std::vector<Job> jobs;
  // Many of these jobs can fall in the same millisecond, so the time in the id is not enough to
  // order them. The ids are compared as strings, and each must be greater than the one before.
  for (int i = 0; i < 50; ++i) jobs.push_back(Job::create(NewJob{}));
  for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_LT(jobs[i - 1].id, jobs[i].id);
}

// Fills all 25 fields, using different small numbers for the times and counters so that two
// exchanged fields are noticed. The quote in task_name and the newline in error need escaping.
Job full_job() {
  Job j;
  j.id = "0190a0b0-0000-7000-8000-000000000001";
  j.queue = "q";
  j.task_name = "t\"x";
  j.payload = {0, 255};
  j.status = JobStatus::Running;
  j.priority = -1;
  j.created_at = 1;
  j.scheduled_at = 2;
  j.started_at = 3;
  j.completed_at = 4;
  j.retry_count = 5;
  j.max_retries = 6;
  // An empty result is a result: it is written as [] and must not come back as null.
  j.result = Bytes{};
  j.error = "boom\n";
  j.timeout_ms = 7;
  j.unique_key = "u";
  j.progress = 50;
  j.metadata = "{}";
  j.notes = R"({"topic":"t"})";
  j.cancel_requested = true;
  j.expires_at = 8;
  j.result_ttl_ms = 9;
  j.namespace_ = "ns";
  j.has_deps = true;
  j.debounce_key = "d";
  return j;
}

// Equals what a document with only the required keys reads as, which LenientReading relies on.
Job empty_job() {
  Job j;
  j.id = "i";
  j.queue = "q";
  j.task_name = "t";
  return j;
}

TEST(JobTest, DocumentLayout) {
  EXPECT_EQ(full_job().to_json(),
            R"({"id":"0190a0b0-0000-7000-8000-000000000001","queue":"q","task_name":"t\"x","payload":[0,255],)"
            R"("status":"Running","priority":-1,"created_at":1,"scheduled_at":2,"started_at":3,"completed_at":4,)"
            R"("retry_count":5,"max_retries":6,"result":[],"error":"boom\n","timeout_ms":7,"unique_key":"u",)"
            R"("progress":50,"metadata":"{}","notes":"{\"topic\":\"t\"}","cancel_requested":true,"expires_at":8,)"
            R"("result_ttl_ms":9,"namespace":"ns","has_deps":true,"debounce_key":"d"})");
  EXPECT_EQ(empty_job().to_json(),
            R"({"id":"i","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,"created_at":0,)"
            R"("scheduled_at":0,"started_at":null,"completed_at":null,"retry_count":0,"max_retries":0,"result":null,)"
            R"("error":null,"timeout_ms":0,"unique_key":null,"progress":null,"metadata":null,"notes":null,)"
            R"("cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"namespace":null,"has_deps":false,)"
            R"("debounce_key":null})");
}

TEST(JobTest, RoundTrip) {
  // The created job has no predictable text, so only its round trip is checked. The two fixed ones
  // also have their layout pinned above.
  for (const Job& job : {full_job(), empty_job(), Job::create(sample_options())}) {
    std::string text;
    job.serialize(text);
    auto back = Job::deserialize(text);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, job) << text;
  }
}

// The required keys of a job document, with values.
const std::string kRequired =
    R"("id":"i","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,"created_at":0,)"
    R"("scheduled_at":0,"retry_count":0,"max_retries":0,"timeout_ms":0,"cancel_requested":false)";

TEST(JobTest, LenientReading) {
  // Only the required keys: every optional field empty, has_deps false.
  auto minimal = Job::deserialize("{" + kRequired + "}");
  ASSERT_TRUE(minimal) << minimal.error().render();
  EXPECT_EQ(*minimal, empty_job());

  // An unknown key (a "topic" column of another backend) is skipped and lost on rewrite.
  auto extra = Job::deserialize(R"({"topic":{"nested":[1,2,{"x":null}]},)" + kRequired + "}");
  ASSERT_TRUE(extra) << extra.error().render();
  // Nothing else in this document contains the word "topic", so finding it would mean that the
  // unknown key was kept.
  EXPECT_EQ(extra->to_json().find("topic"), std::string::npos);

  // A null result is no result; an empty payload array is an empty payload.
  auto null_result = Job::deserialize("{" + kRequired + R"(,"result":null,"progress":null})");
  ASSERT_TRUE(null_result) << null_result.error().render();
  EXPECT_EQ(null_result->result, std::nullopt);
  EXPECT_TRUE(null_result->payload.empty());
}

TEST(JobTest, StatusObjectFormAndWhitespace) {
  std::string text = "{" + kRequired + "}";
  // "Pending" with its quotes is nine characters long. A status may also be an object whose single
  // key names it, with null as the value, and blanks are allowed inside and around it.
  text.replace(text.find(R"("Pending")"), 9, R"( { "Dead" : null } )");
  auto job = Job::deserialize(" \t" + text + "\r\n");
  ASSERT_TRUE(job) << job.error().render();
  EXPECT_EQ(job->status, JobStatus::Dead);
}

TEST(JobTest, ArrayForm) {
  // The 25 values by position: read back as the object form would.
  const Job j = full_job();
  std::string text = j.to_json();
  std::string arr = "[";
  json::Reader r(text);
  ASSERT_TRUE(r.begin_object());
  // Builds the array from the object text, so the order of the values is the written key order and
  // not a second list kept by hand. An empty key marks the end of the object.
  for (bool first = true;; first = false) {
    auto key = r.next_key();
    ASSERT_TRUE(key);
    if (!*key) break;
    // Returns the value's raw text, which is copied over untouched, nested arrays and escapes
    // included.
    auto raw = r.skip_value();
    ASSERT_TRUE(raw);
    if (!first) arr += ",";
    arr += *raw;
  }
  // The string is left without its closing bracket so that the shortened version below can be cut
  // from it as well.
  auto back = Job::deserialize(arr + "]");
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, j);

  // One value short: refused.
  const auto cut = arr.rfind(',');
  auto short_arr = Job::deserialize(arr.substr(0, cut) + "]");
  ASSERT_FALSE(short_arr);
  EXPECT_EQ(short_arr.error().message, "invalid length 24, expected struct Job with 25 elements");
}

TEST(JobTest, RefusedDocuments) {
  // Edits the first match in an otherwise valid document, and an empty replacement removes the
  // text. The text to replace must occur, because std::string::replace throws when find() returns
  // npos.
  auto with = [](std::string_view replace, std::string_view by) {
    std::string t = "{" + kRequired + "}";
    t.replace(t.find(replace), replace.size(), by);
    return t;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The unedited document is 187 characters long, which explains the columns. Removing
  // cancel_requested with its comma takes away 25, so the missing key is reported at the closing
  // brace, column 162, and removing queue takes 12 and gives 175. In the trailing case a space
  // follows at 188 and the second object starts at 189. Values are not converted: a status code, a
  // 1 for a boolean and a null for a counter are all refused.
  const std::vector<Case> cases = {
      {with(R"(,"cancel_requested":false)", ""), "missing field `cancel_requested` at line 1 column 162"},
      {with(R"("queue":"q",)", ""), "missing field `queue` at line 1 column 175"},
      {with(R"("payload":[])", R"("payload":[256])"), "invalid value: integer `256`, expected u8 at line 1 column 52"},
      {with(R"("payload":[])", R"("payload":"AAE=")"),
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 54"},
      {with(R"("status":"Pending")", R"("status":"pending")"),
       "unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, `Dead`, "
       "`Cancelled` at line 1 column 69"},
      {with(R"("status":"Pending")", R"("status":0)"),
       "invalid type: integer `0`, expected variant identifier at line 1 column 61"},
      {with(R"("priority":0)", R"("priority":2147483648)"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 91"},
      {with(R"("created_at":0)", R"("created_at":1.5)"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 99"},
      {with(R"("retry_count":0)", R"("retry_count":null)"),
       "invalid type: null, expected i32 at line 1 column 133"},
      {with(R"("id":"i")", R"("id":"i","id":"j")"), "duplicate field `id` at line 1 column 14"},
      {"{" + kRequired + R"(,"has_deps":1})", "invalid type: integer `1`, expected a boolean at line 1 column 199"},
      {"{" + kRequired + "} {}", "trailing characters at line 1 column 189"},
      {"\"job\"", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
      {"null", "invalid type: null, expected struct Job at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = Job::deserialize(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().render(), c.message) << c.text;
    // Turning the parse error into a CoreError must keep the position and add only the "json
    // error: " prefix.
    EXPECT_EQ(json::into_core_error(got.error()).message(), "json error: " + c.message);
  }
}

}  // namespace
}  // namespace kestal
