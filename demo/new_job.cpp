// Opens (and migrates) the default SQLite database, makes a new job, stores it,
// reads it back and prints its JSON document and the job counts per status.
#include <cstdio>
#include <filesystem>
#include <string>

#include "kestal/common/clock.hpp"
#include "kestal/model/job.hpp"
#include "kestal/rules/fanout.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"
#include "kestal/storage/sqlite/storage.hpp"

namespace {

// Sends one job through the storage layer and back. Each storage call returns a result that is
// checked before the next step uses it; the first failure goes through fail, which prints the
// message to stderr and gives main its exit code 1.
int fail(const kestal::CoreError& e) {
  std::fprintf(stderr, "demo failed: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestal;
  const std::string path = argc > 1 ? argv[1] : ".kestal/kestal.db";
  // SQLite creates a missing database file but not the directories above it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());

  auto storage = storage::SqliteStorage::open(path, storage::SqliteStorage::kPoolSize, /*auto_migrate=*/true);
  if (!storage) return fail(storage.error());
  auto conn = storage->conn();
  if (!conn) return fail(conn.error());
  // Works on the connection that conn holds; conn is declared first and so outlives it.
  storage::sql_common::SqlConn c(**conn);

  NewJob options;
  options.queue = "default";
  options.task_name = "demo.hello";
  options.payload = {'h', 'i'};
  options.metadata = R"({"source":"demo"})";
  options.scheduled_at = now_ms();
  options.timeout_ms = 300'000;
  options.max_retries = 3;
  // options is moved from here; everything below uses the job.
  Job job = Job::create(std::move(options));

  auto insert = statements::insert_job(c.dialect(), statements::new_job_row(job, topic_subscription_of(job.notes)));
  if (auto done = c.execute(insert); !done) return fail(done.error());

  auto stored = storage::sql_common::get_job(c, job.id, std::nullopt);
  // Two layers to check: the outer result holds a query error, the inner one is empty when the
  // query worked but found no job with this id.
  if (!stored) return fail(stored.error());
  if (!*stored) {
    std::fprintf(stderr, "demo failed: job %s was not stored\n", job.id.c_str());
    return 1;
  }
  std::printf("stored in %s:\n%s\n", path.c_str(), (*stored)->to_json().c_str());

  auto counts = storage::sql_common::job_stats(c, std::nullopt);
  if (!counts) return fail(counts.error());
  std::printf("jobs by status:");
  // A count's position is the numeric value of its JobStatus, so the index is cast back to get the
  // label. The temporary std::string lives until printf returns.
  for (std::size_t i = 0; i < counts->size(); ++i)
    std::printf(" %s=%lld", std::string(job_status_name(static_cast<JobStatus>(i))).c_str(),
                static_cast<long long>((*counts)[i]));
  std::printf("\n");
  return 0;
}
