// The Redis backend's own operations: the key layout a stored job leaves, the
// archive and requeue moves, document reads, metrics and replay history, the
// subscription backlog moves, and the operations it does not serve yet.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "../../../core/src/storage/redis/backlog.hpp"
#include "../../../core/src/storage/redis/documents.hpp"
#include "../../../core/src/storage/redis/job_writes.hpp"
#include "../../../core/src/storage/redis/pool.hpp"
#include "job_factory.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"
#include "redis_store_test.hpp"

namespace kestal::storage::redis {
namespace {

using testing::RedisKeySpace;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

NewJob request(std::string queue = "q", std::optional<std::string> ns = std::nullopt) {
  NewJob r;
  r.queue = std::move(queue);
  r.task_name = "task";
  r.payload = {1, 2};
  r.namespace_ = std::move(ns);
  r.timeout_ms = 1000;
  return r;
}

class RedisStorageTest : public RedisStoreTest {
 protected:
  bool member(const std::string& set, const std::string& id) { return raw().integer({"SISMEMBER", set, id}) == 1; }

  Job must_insert(const NewJob& r) {
    auto j = store().insert_job(r);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : Job{};
  }
};

TEST_F(RedisStorageTest, StoredJobLeavesItsDocumentAndIndexes) {
  const Job dep = must_insert(request());
  NewJob r = request("mail", "tenant");
  r.priority = 7;
  r.scheduled_at = 1'700'000'000'000;
  r.debounce_key = "d";
  r.notes = R"({"topic":"orders:eu","subscription":"audit"})";
  r.depends_on = {dep.id};
  // The dependency lives in another namespace: refused first, then accepted
  // from its own namespace.
  ASSERT_FALSE(store().insert_job(r));
  r.namespace_.reset();
  const Job j = must_insert(r);

  EXPECT_EQ(raw().get(keys().job(j.id)), j.to_json());
  EXPECT_TRUE(member(keys().status_set(JobStatus::Pending), j.id));
  EXPECT_EQ(raw().score(keys().queue_pending("mail"), j.id),
            static_cast<double>(queue_score(r.scheduled_at, r.priority)));
  EXPECT_TRUE(member(keys().by_queue("mail"), j.id));
  EXPECT_TRUE(member(keys().by_task("task"), j.id));
  EXPECT_EQ(raw().score(keys().key({"jobs", "all"}), j.id), static_cast<double>(-j.created_at));
  EXPECT_EQ(raw().score(keys().debounce(std::nullopt, "d"), j.id), static_cast<double>(j.created_at));
  EXPECT_EQ(raw().strings({"SMEMBERS", keys().depends_on(j.id)}), std::vector<std::string>{dep.id});
  EXPECT_EQ(raw().strings({"SMEMBERS", keys().dependents(dep.id)}), std::vector<std::string>{j.id});
  EXPECT_EQ(raw().score(space_.prefix() + "sub:pending:9:orders:eu:audit", j.id),
            static_cast<double>(j.created_at));
  EXPECT_FALSE(raw().get(keys().unique(std::nullopt, "")));
}

TEST_F(RedisStorageTest, LargePayloadDocumentsAreWrittenInPiecesAsTheWholeText) {
  // Every byte value (one, two and three digits), around the size at which
  // the document is written in pieces; the stored text is the writer's own,
  // and reads back whole, with small jobs before and after on one handle.
  auto payload_of = [](std::size_t n, std::uint8_t shift) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + shift);
    return b;
  };
  for (const std::size_t n : {kStreamedPayloadMin - 1, kStreamedPayloadMin, kStreamedPayloadMin * 3 + 5}) {
    const Job before = must_insert(request());
    NewJob r = request("q", "tenant \"quoted\" ,\"payload\":[]");
    r.payload = payload_of(n, static_cast<std::uint8_t>(n));
    r.notes = R"({"note":",\"payload\":[]"})";
    const Job j = must_insert(r);
    const Job after = must_insert(request());
    const std::string doc = j.to_json();
    EXPECT_EQ(raw().get(keys().job(j.id)), doc) << n;
    auto got = store().get_job(j.id, j.namespace_);
    ASSERT_TRUE(got && *got) << n;
    EXPECT_EQ((*got)->payload, r.payload) << n;
    EXPECT_EQ((*got)->namespace_, j.namespace_) << n;
    for (const Job* small : {&before, &after}) {
      auto s = store().get_job(small->id, small->namespace_);
      ASSERT_TRUE(s && *s);
      EXPECT_EQ((*s)->payload, small->payload);
    }
    // The document as a word in pieces is exactly the text, with its size.
    const StreamedWord word = streamed_job_document(j);
    std::string pieces;
    ASSERT_TRUE(word.write([&](std::string_view p) {
      pieces.append(p);
      return true;
    }));
    EXPECT_EQ(word.size, doc.size()) << n;
    EXPECT_EQ(pieces, doc) << n;
  }
}

TEST_F(RedisStorageTest, AStreamedWordThatBreaksOffLeavesTheConnectionBroken) {
  Job j = testing::stored_job("partial", "q", 1);
  j.payload = Bytes(kStreamedPayloadMin, 200);
  StreamedWord word = streamed_job_document(j);
  int calls = 0;
  auto inner = word.write;
  word.write = [&](const StreamedWord::Emit& emit) {
    return inner([&](std::string_view p) { return ++calls < 3 && emit(p); });
  };
  auto url = parse_redis_url(space_.url());
  ASSERT_TRUE(url) << url.error().message();
  auto conn = Connection::open(*url, RedisOptions{});
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string key = keys().job("partial");
  const std::string_view words[] = {"SET", key, ""};
  EXPECT_FALSE((*conn)->send(std::span<const std::string_view>(words), 2, word));
  EXPECT_TRUE((*conn)->broken());
  EXPECT_FALSE(raw().get(key));
}

TEST_F(RedisStorageTest, UniqueKeyPointerFollowsTheActiveHolder) {
  NewJob r = request();
  r.unique_key = "once";
  const Job first = must_insert(r);
  const std::string pointer = keys().unique(std::nullopt, "once");
  EXPECT_EQ(raw().get(pointer), first.id);
  EXPECT_FALSE(store().insert_job(r));

  // Once the holder finished, the key is free again and points at the new job.
  Job done = first;
  done.status = JobStatus::Complete;
  done.completed_at = now_ms();
  ASSERT_TRUE(store().archive_job(done, JobStatus::Pending));
  const Job second = must_insert(r);
  EXPECT_EQ(raw().get(pointer), second.id);

  // Releasing for a job that no longer holds it leaves the pointer alone.
  ASSERT_TRUE(store().release_unique_key(std::nullopt, "once", first.id));
  EXPECT_EQ(raw().get(pointer), second.id);
  ASSERT_TRUE(store().release_unique_key(std::nullopt, "once", second.id));
  EXPECT_FALSE(raw().get(pointer));
}

TEST_F(RedisStorageTest, ArchiveMoveTable) {
  struct Case {
    const char* name;
    JobStatus previous;
    JobStatus final_status;
    std::optional<std::int64_t> completed_at;
    std::optional<std::int64_t> result_ttl_ms;
    bool leaves_queue_index;    // the id leaves queue:<q>:pending
    std::optional<std::int64_t> expiry;  // score in archived:expiry
  };
  const std::vector<Case> cases = {
      {"pending cancelled", JobStatus::Pending, JobStatus::Cancelled, 5000, std::nullopt, true, std::nullopt},
      {"running completed", JobStatus::Running, JobStatus::Complete, 5000, 100, false, 5100},
      {"running failed, ttl overflows", JobStatus::Running, JobStatus::Failed, 5000, kMax, false, std::nullopt},
      {"running dead", JobStatus::Running, JobStatus::Dead, 5000, 0, false, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewJob r = request();
    r.debounce_key = "deb";
    r.notes = R"({"topic":"t","subscription":"s"})";
    Job j = must_insert(r);
    if (c.previous == JobStatus::Running) {
      // As a claim leaves it: Running, still listed in the queue index by
      // this test, so that the move can be seen to leave it alone.
      raw().cmd({"SMOVE", keys().status_set(JobStatus::Pending), keys().status_set(JobStatus::Running), j.id});
      raw().cmd({"SET", keys().key({"exec_claim", j.id}), "w:1.2"});
      raw().cmd({"ZADD", keys().key({"exec_claims", "by_time"}), "1", j.id});
      raw().cmd({"SADD", keys().subscription_backlog("running", "t", "s"), j.id});
    }
    j.status = c.final_status;
    j.completed_at = c.completed_at;
    j.result_ttl_ms = c.result_ttl_ms;
    ASSERT_TRUE(store().archive_job(j, c.previous));

    EXPECT_FALSE(raw().get(keys().job(j.id)));
    EXPECT_FALSE(member(keys().status_set(c.previous), j.id));
    EXPECT_FALSE(member(keys().by_queue("q"), j.id));
    EXPECT_FALSE(member(keys().by_task("task"), j.id));
    EXPECT_FALSE(raw().score(keys().key({"jobs", "all"}), j.id));
    EXPECT_EQ(!raw().score(keys().queue_pending("q"), j.id).has_value(), c.leaves_queue_index);
    EXPECT_FALSE(raw().score(keys().debounce(std::nullopt, "deb"), j.id));
    EXPECT_FALSE(raw().get(keys().key({"exec_claim", j.id})));
    EXPECT_FALSE(raw().score(keys().key({"exec_claims", "by_time"}), j.id));

    EXPECT_EQ(raw().get(keys().archived(j.id)), j.to_json());
    EXPECT_TRUE(member(keys().archived_status_set(c.final_status), j.id));
    EXPECT_TRUE(member(keys().archived_by_queue("q"), j.id));
    EXPECT_EQ(raw().score(keys().key({"archived", "all"}), j.id), 5000.0);
    const auto expiry = raw().score(keys().key({"archived", "expiry"}), j.id);
    EXPECT_EQ(expiry.has_value(), c.expiry.has_value());
    if (c.expiry && expiry) {
      EXPECT_EQ(*expiry, static_cast<double>(*c.expiry));
    }

    EXPECT_FALSE(raw().score(keys().subscription_backlog("pending", "t", "s"), j.id));
    EXPECT_FALSE(member(keys().subscription_backlog("running", "t", "s"), j.id));
    EXPECT_EQ(member(keys().subscription_backlog("dead", "t", "s"), j.id), c.final_status == JobStatus::Dead);
  }
}

TEST_F(RedisStorageTest, ArchiveWithoutCompletionTimeUsesTheTimeOfTheMove) {
  Job j = must_insert(request());
  j.status = JobStatus::Cancelled;
  const std::int64_t before = now_ms();
  ASSERT_TRUE(store().archive_job(j, JobStatus::Pending));
  const std::int64_t after = now_ms();
  const auto score = raw().score(keys().key({"archived", "all"}), j.id);
  ASSERT_TRUE(score);
  EXPECT_GE(*score, static_cast<double>(before));
  EXPECT_LE(*score, static_cast<double>(after));
}

TEST_F(RedisStorageTest, ArchivedDocumentsComeBackWithoutDebounceKey) {
  NewJob r = request("q", "n");
  r.debounce_key = "deb";
  Job j = must_insert(r);
  j.status = JobStatus::Complete;
  j.completed_at = 10;
  ASSERT_TRUE(store().archive_job(j, JobStatus::Pending));
  Job want = j;
  want.debounce_key.reset();
  auto archived = store().load_archived_job(j.id);
  ASSERT_TRUE(archived) << archived.error().message();
  ASSERT_TRUE(*archived);
  EXPECT_EQ(**archived, want);
  auto got = store().get_job(j.id, "n");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, want);
  auto live = store().load_job(j.id);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_FALSE(*live);
}

TEST_F(RedisStorageTest, RequiredJobsAreLiveAndVisible) {
  const Job j = must_insert(request("q", "n"));
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> ns;
    bool found;
  };
  for (const Case& c : {Case{"live", j.id, std::nullopt, true}, Case{"its namespace", j.id, "n", true},
                        Case{"another namespace", j.id, "m", false}, Case{"missing", "nope", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    auto got = store().require_visible_job(c.id, c.ns);
    ASSERT_EQ(got.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(got.error().kind(), CoreError::Kind::JobNotFound);
      EXPECT_EQ(got.error().text(), c.id);
    }
  }
  auto missing = store().require_live_job("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::JobNotFound);
}

TEST_F(RedisStorageTest, UnreadableDocumentIsAJsonError) {
  const std::string bad = new_uuid();
  raw().cmd({"SET", keys().job(bad), "{not json"});
  auto got = store().get_job(bad, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Json);
  NewJob r = request();
  r.depends_on = {bad};
  auto refused = store().insert_job(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Json);
}

// Every key of the test's prefix with its type and content (DUMP), to tell
// whether anything changed.
std::map<std::string, std::string> key_space(testing::RawRedis& raw, const std::string& prefix) {
  std::map<std::string, std::string> out;
  std::string cursor = "0";
  do {
    auto r = raw.cmd({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    if (r.elements.size() != 2) return out;
    cursor = r.elements[0].text;
    for (const auto& k : r.elements[1].elements) {
      out[k.text] = raw.cmd({"TYPE", k.text}).text + " " + raw.cmd({"DUMP", k.text}).text;
    }
  } while (cursor != "0");
  return out;
}

// An id that is no job's (another key of a job, a name of the layout, a
// pattern, text with CRLF, an id of the wrong form) reads as a job that is
// not there, in every operation that takes one, and changes no key.
TEST_F(RedisStorageTest, AnIdThatIsNoJobsNamesNoKey) {
  const Job parent = must_insert(request());
  NewJob r = request();
  r.depends_on = {parent.id};
  const Job child = must_insert(r);
  const Job cancelled = must_insert(request());
  // The shared indexes of finished jobs and dead letters exist.
  ASSERT_TRUE(store().cancel_job(cancelled.id, std::nullopt).value_or(false));
  raw().cmd({"ZADD", keys().key({"dlq", "all"}), "1", "entry"});
  std::string upper = parent.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> foreign = {
      parent.id + ":dependents", child.id + ":depends_on", parent.id + ":", "all", "expiry", "status:5",
      parent.id + "*", "*", parent.id + "\r\nDEL " + keys().job(parent.id) + "\r\n", upper, "",
      parent.id.substr(1), parent.id + "0"};
  const auto before = key_space(raw(), space_.prefix());
  const Attempt attempt{"w", 0, std::nullopt};
  const auto missing = [](const auto& got, CoreError::Kind kind) {
    return !got && got.error().kind() == kind;
  };
  for (const auto& id : foreign) {
    SCOPED_TRACE(::testing::PrintToString(id));
    auto job = store().get_job(id, std::nullopt);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_FALSE(*job);
    auto in_ns = store().get_job(id, std::string("n"));
    ASSERT_TRUE(in_ns) << in_ns.error().message();
    EXPECT_FALSE(*in_ns);
    EXPECT_EQ(store().cancel_job(id, std::nullopt), false);
    EXPECT_EQ(store().request_cancel(id, std::nullopt), false);
    EXPECT_EQ(store().is_cancel_requested(id, std::nullopt), false);
    EXPECT_EQ(store().is_cancel_requested(id, std::string("n")), false);
    EXPECT_TRUE(missing(store().update_progress(id, 5, std::nullopt), CoreError::Kind::JobNotFound));
    EXPECT_EQ(store().get_dependencies(id, std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(store().get_dependents(id, std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(store().requeue_job(id, 0), false);
    EXPECT_TRUE(missing(store().complete_job(id, std::nullopt, std::nullopt, std::nullopt),
                        CoreError::Kind::JobNotFound));
    EXPECT_TRUE(missing(store().complete_job(id, std::nullopt, std::nullopt, attempt), CoreError::Kind::ClaimLost));
    EXPECT_TRUE(store().mark_cancelled(id, std::nullopt, std::nullopt));
    auto claimed = store().claim_execution(id, "w");
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_FALSE(*claimed);
    EXPECT_EQ(store().check_fence(id, attempt, std::nullopt), true);
    EXPECT_TRUE(store().clear_execution_claim(id, std::nullopt));
    EXPECT_EQ(store().load_steps(id, std::nullopt), std::vector<StoredStep>{});
    EXPECT_TRUE(missing(store().retry_dead(id, std::nullopt), CoreError::Kind::JobNotFound));
    EXPECT_EQ(store().delete_dead(id, std::nullopt), false);
    NewJob waits = request();
    waits.depends_on = {id};
    EXPECT_TRUE(missing(store().insert_job(waits), CoreError::Kind::DependencyNotFound));
  }
  EXPECT_EQ(key_space(raw(), space_.prefix()), before);
  // Claims of a batch: only the real job's is taken.
  const std::vector<std::string> batch = {foreign[0], parent.id, foreign[3]};
  auto claims = store().claim_executions(batch, "w");
  ASSERT_TRUE(claims) << claims.error().message();
  ASSERT_EQ(claims->size(), 3u);
  EXPECT_FALSE((*claims)[0]);
  EXPECT_TRUE((*claims)[1]);
  EXPECT_FALSE((*claims)[2]);
}

TEST_F(RedisStorageTest, RequeueMovesARunningJobBack) {
  NewJob r = request();
  r.notes = R"({"topic":"t","subscription":"s"})";
  Job j = must_insert(r);
  raw().cmd({"SMOVE", keys().status_set(JobStatus::Pending), keys().status_set(JobStatus::Running), j.id});
  raw().cmd({"ZREM", keys().queue_pending("q"), j.id});
  raw().cmd({"SET", keys().key({"exec_claim", j.id}), "w:1.2"});
  raw().cmd({"ZADD", keys().key({"exec_claims", "by_time"}), "1", j.id});
  raw().cmd({"SADD", keys().subscription_backlog("running", "t", "s"), j.id});
  j.scheduled_at = 99'000;
  j.retry_count = 1;
  ASSERT_TRUE(store().requeue_job(j, JobStatus::Running, true));
  EXPECT_EQ(raw().get(keys().job(j.id)), j.to_json());
  EXPECT_TRUE(member(keys().status_set(JobStatus::Pending), j.id));
  EXPECT_FALSE(member(keys().status_set(JobStatus::Running), j.id));
  EXPECT_EQ(raw().score(keys().queue_pending("q"), j.id), static_cast<double>(queue_score(99'000, 0)));
  EXPECT_FALSE(raw().get(keys().key({"exec_claim", j.id})));
  EXPECT_FALSE(member(keys().subscription_backlog("running", "t", "s"), j.id));
  EXPECT_TRUE(raw().score(keys().subscription_backlog("pending", "t", "s"), j.id));
}

TEST_F(RedisStorageTest, DeletingAnArchivedJobRemovesItsKeysAndReleasesItsKey) {
  const Job dep = must_insert(request());
  NewJob r = request();
  r.unique_key = "u";
  r.depends_on = {dep.id};
  Job j = must_insert(r);
  j.status = JobStatus::Complete;
  j.completed_at = 10;
  j.result_ttl_ms = 5;
  ASSERT_TRUE(store().archive_job(j, JobStatus::Pending));
  raw().cmd({"RPUSH", keys().key({"job_errors", j.id}), "{}"});
  ASSERT_TRUE(store().delete_archived_job(j, false));
  EXPECT_FALSE(raw().get(keys().archived(j.id)));
  EXPECT_FALSE(member(keys().archived_status_set(JobStatus::Complete), j.id));
  EXPECT_FALSE(member(keys().archived_by_queue("q"), j.id));
  EXPECT_FALSE(raw().score(keys().key({"archived", "all"}), j.id));
  EXPECT_FALSE(raw().score(keys().key({"archived", "expiry"}), j.id));
  EXPECT_EQ(raw().integer({"EXISTS", keys().depends_on(j.id)}), 0);
  EXPECT_FALSE(raw().get(keys().unique(std::nullopt, "u")));
  EXPECT_EQ(raw().integer({"LLEN", keys().key({"job_errors", j.id})}), 1);
  ASSERT_TRUE(store().delete_archived_job(j, true));
  EXPECT_EQ(raw().integer({"LLEN", keys().key({"job_errors", j.id})}), 0);
}

TEST_F(RedisStorageTest, BacklogMovesByStatus) {
  auto u = parse_redis_url(space_.url());
  ASSERT_TRUE(u);
  ConnectionPool pool(*u, RedisOptions{});
  auto conn = pool.acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  Job j = testing::stored_job("d1", "q", 1234);
  j.notes = R"({"subscription":"s","topic":"t","other":1})";
  const std::string pending = keys().subscription_backlog("pending", "t", "s");
  const std::string running = keys().subscription_backlog("running", "t", "s");
  const std::string dead = keys().subscription_backlog("dead", "t", "s");
  struct Step {
    JobStatus status;
    bool in_pending, in_running, in_dead;
  };
  for (const Step& s : {Step{JobStatus::Pending, true, false, false}, Step{JobStatus::Running, false, true, false},
                        Step{JobStatus::Pending, true, false, false}, Step{JobStatus::Running, false, true, false},
                        Step{JobStatus::Dead, false, false, true}, Step{JobStatus::Complete, false, false, true}}) {
    SCOPED_TRACE(job_status_name(s.status));
    reindex_subscription_backlog(**conn, keys(), j, s.status);
    EXPECT_EQ(raw().score(pending, "d1").has_value(), s.in_pending);
    if (s.in_pending) {
      EXPECT_EQ(*raw().score(pending, "d1"), 1234.0);
    }
    EXPECT_EQ(member(running, "d1"), s.in_running);
    EXPECT_EQ(member(dead, "d1"), s.in_dead);
  }
  std::vector<Command> cmds;
  remove_dead_backlog_entry(cmds, keys(), j.notes, "d1");
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_TRUE((*conn)->pipeline(cmds));
  EXPECT_FALSE(member(dead, "d1"));

  // Notes that do not name both as texts, in an object, give no moves; the
  // metadata is never read for them.
  for (const char* notes : {"", "[]", "not json", R"({"topic":"t"})", R"({"topic":"t","subscription":3})",
                            R"({"topic":null,"subscription":"s"})"}) {
    SCOPED_TRACE(notes);
    Job other = j;
    other.notes = *notes ? std::optional<std::string>(notes) : std::nullopt;
    other.metadata = R"({"topic":"t","subscription":"s"})";
    std::vector<Command> none;
    for (auto st : {JobStatus::Pending, JobStatus::Running, JobStatus::Dead, JobStatus::Complete})
      queue_subscription_backlog_moves(none, keys(), other, st);
    remove_dead_backlog_entry(none, keys(), other.notes, "d1");
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(RedisStorageTest, ReferencesInsideOneBatch) {
  // The ids of a batch are known only inside the store, so the check is
  // driven directly with the batch's id -> namespace map.
  struct Case {
    const char* name;
    std::optional<std::string> ns0, ns1;
    bool forward;  // job 0 waits for job 1; otherwise job 1 for job 0
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"backward", std::nullopt, std::nullopt, false, true},
      {"forward", std::nullopt, std::nullopt, true, true},
      {"backward, same namespace", "n", "n", false, true},
      {"forward, same namespace", "n", "n", true, true},
      {"backward, other namespace", "n", "m", false, false},
      {"forward, namespace and none", std::nullopt, "m", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job> jobs = {testing::stored_job(new_uuid(), "q", 1), testing::stored_job(new_uuid(), "q", 1)};
    jobs[0].namespace_ = c.ns0;
    jobs[1].namespace_ = c.ns1;
    std::vector<std::string> none, to0 = {jobs[0].id}, to1 = {jobs[1].id};
    const std::vector<const std::vector<std::string>*> deps =
        c.forward ? std::vector<const std::vector<std::string>*>{&to1, &none}
                  : std::vector<const std::vector<std::string>*>{&none, &to0};
    BatchNamespaces batch;
    for (const auto& j : jobs) batch.emplace(j.id, j.namespace_);
    const Job* sent[] = {&jobs[0], &jobs[1]};
    auto r = check_batch_dependencies(sent, deps, batch);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound);
    }
  }
}

// A key the batch writes that holds another type would fail a write half
// way; the batch checks every such key before writing and stores nothing,
// whether it takes one script call or several, wherever the key falls.
TEST_F(RedisStorageTest, ABatchMeetingAKeyOfAnotherTypeStoresNothing) {
  const Job dep = must_insert(request("seed"));
  const std::int64_t seeded = raw().integer({"SCARD", keys().status_set(JobStatus::Pending)});
  constexpr std::size_t kSeveralCalls = 3 * RedisStorage::kBatchChunk + 7;
  struct Case {
    const char* name;
    std::size_t size;  // the last request alone meets the broken key
    std::string broken;
  };
  const std::vector<Case> cases = {
      {"one call, the last job's queue", 3, keys().queue_pending("odd")},
      {"several calls, the last job's queue", kSeveralCalls, keys().queue_pending("odd")},
      {"several calls, the last job's queue set", kSeveralCalls, keys().by_queue("odd")},
      {"several calls, the last job's task", kSeveralCalls, keys().by_task("odd")},
      {"several calls, the dependency's dependents", kSeveralCalls, keys().dependents(dep.id)},
      {"several calls, the subscription's backlog", kSeveralCalls, keys().subscription_backlog("pending", "t", "s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewJob> batch(c.size, request("bulk"));
    NewJob& odd = batch.back();
    odd.queue = "odd";
    odd.task_name = "odd";
    odd.depends_on = {dep.id};
    odd.notes = R"({"topic":"t","subscription":"s"})";
    space_.break_key(c.broken);
    auto r = store().enqueue_batch(batch);
    ASSERT_FALSE(r) << "stored a batch over a key of another type";
    EXPECT_NE(r.error().message().find(c.broken), std::string::npos) << r.error().message();
    EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), seeded);
    EXPECT_EQ(raw().integer({"ZCARD", keys().key({"jobs", "all"})}), seeded);
    EXPECT_EQ(raw().integer({"ZCARD", keys().queue_pending("bulk")}), 0);
    EXPECT_EQ(raw().strings({"KEYS", space_.prefix() + "batch:*"}), std::vector<std::string>{});
    space_.heal_key(c.broken);
  }
  // Mended, the same batch is stored whole; its marker is left as its
  // receipt, named after its first job, for a while (two waits of its answer
  // and a margin: no more than about a minute and a quarter by default).
  std::vector<NewJob> batch(kSeveralCalls, request("bulk"));
  batch.back().depends_on = {dep.id};
  auto r = store().enqueue_batch(batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(raw().integer({"ZCARD", keys().queue_pending("bulk")}), static_cast<std::int64_t>(kSeveralCalls));
  const std::string receipt = keys().key({"batch", r->front().id});
  EXPECT_EQ(raw().strings({"KEYS", space_.prefix() + "batch:*"}), std::vector<std::string>{receipt});
  EXPECT_EQ(raw().get(receipt), "stored");
  const std::int64_t ttl = raw().integer({"PTTL", receipt});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 75000);
}

// A batch of several calls whose last job waits on a job that ended: the
// store checks the dependencies of every call before any call writes, and
// stores nothing; the same batch waiting on a Pending job is stored whole,
// with its edges. In a unique batch an entry whose key is held answers the
// holder whatever it waits on.
TEST_F(RedisStorageTest, ABatchOfSeveralCallsChecksEveryDependencyBeforeItWrites) {
  NewJob seed = request("seed");
  seed.unique_key = "held";
  auto holder = store().enqueue_unique(seed);
  ASSERT_TRUE(holder) << holder.error().message();
  const Job waiting_on = must_insert(request("seed"));
  const Job ended = must_insert(request("seed"));
  auto cancelled = store().cancel_job(ended.id, std::nullopt);
  ASSERT_TRUE(cancelled && *cancelled);
  constexpr std::size_t kSize = 2 * RedisStorage::kBatchChunk + 7;
  struct Case {
    const char* name;
    bool unique;
    const Job* dependency;  // of the last entry
    bool last_held;         // the last entry's key is held
    bool stored;
  };
  const std::vector<Case> cases = {
      {"plain, on an ended job", false, &ended, false, false},
      {"plain, on a Pending job", false, &waiting_on, false, true},
      {"unique, on an ended job", true, &ended, false, false},
      {"unique, on an ended job, the key held", true, &ended, true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "bulk" + std::to_string(round++);
    std::vector<NewJob> batch(kSize, request(queue));
    if (c.unique)
      for (std::size_t i = 0; i < kSize; ++i) batch[i].unique_key = queue + "-" + std::to_string(i);
    batch.back().depends_on = {c.dependency->id};
    if (c.last_held) batch.back().unique_key = "held";
    auto r = c.unique ? store().enqueue_unique_batch(batch) : store().enqueue_batch(batch);
    const std::int64_t in_queue = raw().integer({"ZCARD", keys().queue_pending(queue)});
    if (!c.stored) {
      ASSERT_FALSE(r) << "stored a batch waiting on an ended job";
      EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound) << r.error().message();
      EXPECT_EQ(in_queue, 0) << "a refused batch left jobs";
      EXPECT_EQ(raw().strings({"SMEMBERS", keys().dependents(c.dependency->id)}), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), kSize);
    if (c.last_held) {
      EXPECT_EQ(r->back().id, holder->job.id);
      EXPECT_EQ(in_queue, static_cast<std::int64_t>(kSize - 1));
    } else {
      EXPECT_EQ(in_queue, static_cast<std::int64_t>(kSize));
      EXPECT_EQ(raw().strings({"SMEMBERS", keys().depends_on(r->back().id)}),
                std::vector<std::string>{c.dependency->id});
      EXPECT_EQ(raw().strings({"SMEMBERS", keys().dependents(c.dependency->id)}),
                std::vector<std::string>{r->back().id});
    }
  }
}

// A unique batch larger than one script call goes as a transaction of short
// calls: every entry's key is looked at before any call writes, so a key of
// another type met in a late call stores nothing; and each entry answers as
// in one call: the active holder of its key, the job of an earlier entry
// with the same key (in another call), or its new job, with dependencies of
// new jobs checked first wherever they fall.
TEST_F(RedisStorageTest, AUniqueBatchOfSeveralCallsIsStoredWholeOrNotAtAll) {
  NewJob seed = request("seed");
  seed.unique_key = "held";
  auto holder = store().enqueue_unique(seed);
  ASSERT_TRUE(holder) << holder.error().message();
  const Job dep = must_insert(request("seed"));
  const std::int64_t seeded = raw().integer({"SCARD", keys().status_set(JobStatus::Pending)});
  constexpr std::size_t kSize = 2 * RedisStorage::kBatchChunk + 7;
  std::vector<NewJob> batch(kSize, request("bulk"));
  for (std::size_t i = 0; i < kSize; ++i) batch[i].unique_key = "k" + std::to_string(i);
  constexpr std::size_t kSame = RedisStorage::kBatchChunk + 3, kHeld = kSize - 2, kOdd = kSize - 1;
  batch[kSame].unique_key = "k1";  // an entry of the first call's
  batch[kHeld].unique_key = "held";
  batch[kOdd].queue = "odd";
  batch[kOdd].task_name = "odd";
  batch[kOdd].depends_on = {dep.id};

  for (const auto& broken : {keys().by_task("odd"), keys().queue_pending("odd")}) {
    SCOPED_TRACE(broken);
    space_.break_key(broken);
    auto r = store().enqueue_unique_batch(batch);
    ASSERT_FALSE(r) << "stored a unique batch over a key of another type";
    EXPECT_NE(r.error().message().find(broken), std::string::npos) << r.error().message();
    EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), seeded);
    EXPECT_EQ(raw().integer({"ZCARD", keys().queue_pending("bulk")}), 0);
    EXPECT_FALSE(raw().get(keys().unique(std::nullopt, "k0")));
    EXPECT_EQ(raw().strings({"KEYS", space_.prefix() + "batch:*"}), std::vector<std::string>{});
    space_.heal_key(broken);
  }

  auto first = store().enqueue_unique_batch(batch);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), kSize);
  EXPECT_EQ((*first)[kHeld].id, holder->job.id);
  EXPECT_EQ((*first)[kSame].id, (*first)[1].id);
  std::set<std::string> fresh;
  for (std::size_t i = 0; i < kSize; ++i)
    if (i != kHeld && i != kSame) fresh.insert((*first)[i].id);
  EXPECT_EQ(fresh.size(), kSize - 2) << "two new entries share a job";
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}),
            seeded + static_cast<std::int64_t>(kSize - 2));
  EXPECT_EQ(raw().get(keys().unique(std::nullopt, "k1")), (*first)[1].id);
  EXPECT_EQ(raw().strings({"SMEMBERS", keys().depends_on((*first)[kOdd].id)}), std::vector<std::string>{dep.id});
  // The batch's receipt, named after its first job, names the one job that
  // its key's holder answered for.
  const std::string receipt = keys().key({"batch", (*first)[0].id});
  EXPECT_EQ(raw().strings({"KEYS", space_.prefix() + "batch:*"}), std::vector<std::string>{receipt});
  const std::string held = raw().get(receipt).value_or("");
  EXPECT_TRUE(held.starts_with("stored ") && held.ends_with(":" + holder->job.id)) << held;
  EXPECT_EQ(std::count(held.begin(), held.end(), ' '), 1) << held;

  // Sent again, every entry answers the job that now holds its key.
  auto again = store().enqueue_unique_batch(batch);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), kSize);
  for (std::size_t i = 0; i < kSize; ++i) EXPECT_EQ((*again)[i].id, (*first)[i].id) << i;
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}),
            seeded + static_cast<std::int64_t>(kSize - 2));
  // Its receipt gathers the entries of all its calls: each entry sent (the
  // one that shares an earlier entry's key is not) with the job that held
  // its key, once each.
  std::vector<std::string> receipts = raw().strings({"KEYS", space_.prefix() + "batch:*"});
  std::erase(receipts, receipt);
  ASSERT_EQ(receipts.size(), 1u);
  const std::string all = raw().get(receipts.front()).value_or("");
  ASSERT_TRUE(all.starts_with("stored ")) << all.substr(0, 80);
  std::multiset<std::string> holders;
  for (std::size_t at = 7, end; at <= all.size(); at = end + 1) {
    end = std::min(all.find(' ', at), all.size());
    const std::string entry = all.substr(at, end - at);
    const auto colon = entry.find(':');
    ASSERT_NE(colon, std::string::npos) << "entry \"" << entry << "\" at " << at;
    holders.insert(entry.substr(colon + 1));
  }
  std::multiset<std::string> expected;
  for (std::size_t i = 0; i < kSize; ++i)
    if (i != kSame) expected.insert((*first)[i].id);
  EXPECT_EQ(holders, expected);
}

TEST_F(RedisStorageTest, ConcurrentEnqueuesOnOneHandle) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!store().insert_job(request())) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), kThreads * kEach);
}

TEST_F(RedisStorageTest, EmptyWalksNeverReachTheBackend) {
  // Walks that never reach the backend answer as the walk would.
  auto none = store().dequeue(std::vector<std::string>{}, 0, std::nullopt, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  auto empty = store().enqueue_unique_batch(std::vector<NewJob>{});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kestal::storage::redis
