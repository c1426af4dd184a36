/*
 * Holds job results between attempts to deliver them, each with a failure count and a due time.
 * keep stores a result, due lists those ready for another try, failed_again or postpone moves the
 * time back, and forget drops it. Batches being answered are marked separately, and holds looks at
 * both. One mutex guards it all.
 */
#include "kestal/scheduler/kept_results.hpp"

#include <algorithm>

namespace kestal::scheduler {

namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{3000};

}  // namespace

std::chrono::milliseconds kept_write_pause(std::uint32_t failures, std::uint64_t draw) {
  // 100 ms after the first failure, doubling: 3 s is reached after six.
  std::int64_t span = kFirstPause.count();
  // Stops once the longest pause is reached, so a large count cannot overflow the span.
  for (std::uint32_t i = 1; i < failures && span < kLongestPause.count(); ++i) span *= 2;
  span = std::min<std::int64_t>(span, kLongestPause.count());
  // The draw picks from the upper half, so that retries spread out: the third failure has a span
  // of 400 and pauses 200 to 400 ms.
  const std::int64_t half = span / 2;
  const auto spread = static_cast<std::uint64_t>(span - half) + 1;
  return std::chrono::milliseconds(half + static_cast<std::int64_t>(draw % spread));
}

void KeptResults::keep(JobResult result, std::optional<Attempt> attempt, KeptClock::time_point now,
                       std::uint64_t draw) {
  // Copied first, because the result is moved on the next line.
  const std::string id = job_id_of(result);
  KeptResult k{std::move(result), std::move(attempt), 1, now + kept_write_pause(1, draw)};
  std::lock_guard lock(mu_);
  // One attempt gives one result; a second one for the same job replaces it.
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const KeptResult& e) { return job_id_of(e.result) == id; });
  if (it != kept_.end())
    *it = std::move(k);
  else
    kept_.push_back(std::move(k));
}

// Returns copies, earliest due first. The entries stay kept until forget or clear, so the caller
// can work on them without the lock.
std::vector<KeptResult> KeptResults::due(KeptClock::time_point now) const {
  std::vector<KeptResult> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& k : kept_)
      if (k.due <= now) out.push_back(k);
  }
  std::stable_sort(out.begin(), out.end(), [](const KeptResult& a, const KeptResult& b) { return a.due < b.due; });
  return out;
}

void KeptResults::failed_again(std::string_view job_id, KeptClock::time_point now, std::uint64_t draw) {
  std::lock_guard lock(mu_);
  for (auto& k : kept_) {
    if (job_id_of(k.result) != job_id) continue;
    if (k.failures < UINT32_MAX) ++k.failures;
    k.due = now + kept_write_pause(k.failures, draw);
    return;
  }
}

void KeptResults::postpone(std::string_view job_id, KeptClock::time_point at) {
  std::lock_guard lock(mu_);
  for (auto& k : kept_) {
    if (job_id_of(k.result) != job_id) continue;
    // Only ever moves the time later: an entry already due after `at` keeps its time.
    k.due = std::max(k.due, at);
    return;
  }
}

void KeptResults::forget(std::string_view job_id) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const KeptResult& k) { return job_id_of(k.result) == job_id; });
}

// Hands back the ids it dropped. Marks set by answering stay.
std::vector<std::string> KeptResults::clear() {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(kept_.size());
  for (const auto& k : kept_) ids.push_back(job_id_of(k.result));
  kept_.clear();
  return ids;
}

void KeptResults::answering(const std::vector<JobResult>& batch) {
  std::lock_guard lock(mu_);
  for (const auto& r : batch) answering_.insert(job_id_of(r));
}

// Takes the batch earlier given to answering; results without a mark are skipped.
void KeptResults::answered(const std::vector<JobResult>& batch) {
  std::lock_guard lock(mu_);
  for (const auto& r : batch)
    if (auto it = answering_.find(job_id_of(r)); it != answering_.end()) answering_.erase(it);
}

bool KeptResults::holds(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  // A job being answered counts as held even with no kept result, whereas jobs and size look at
  // kept results alone.
  if (answering_.contains(std::string(job_id))) return true;
  return std::any_of(kept_.begin(), kept_.end(), [&](const KeptResult& k) { return job_id_of(k.result) == job_id; });
}

std::vector<std::string> KeptResults::jobs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(kept_.size());
  for (const auto& k : kept_) ids.push_back(job_id_of(k.result));
  return ids;
}

std::size_t KeptResults::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

// Entries are not stored by due time, so all are scanned. Empty when nothing is kept.
std::optional<KeptClock::time_point> KeptResults::next_due() const {
  std::lock_guard lock(mu_);
  std::optional<KeptClock::time_point> first;
  for (const auto& k : kept_)
    if (!first || k.due < *first) first = k.due;
  return first;
}

}  // namespace kestal::scheduler
