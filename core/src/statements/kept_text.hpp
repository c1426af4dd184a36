// Statement texts rendered once per shape, for the statements of the job path.
//
// Building a statement's expression tree and rendering it costs far more than
// running a prepared one, and the job path runs a few statements whose text
// depends on a handful of flags only (the dialect, whether a namespace is
// given, the length of an id list...), every value being a bind. Such a
// statement renders its text once per shape, from distinct sample values, and
// keeps it for the life of the process: built under the guard of a
// function-local static and never changed after, it is shared by every thread
// without a lock. A call then only lists its binds, in placeholder order.
//
// A shape is kept only when the binds listed by hand for the sample values are
// exactly those the builder made for them; should the two ever disagree, that
// shape is built and rendered afresh on every call instead.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "kestal/sql/sql.hpp"

namespace kestal::statements::detail {

struct KeptText {
  sql::Statement statement;  // binds empty
  bool kept = false;
};

// `sample` built from sample values, `listed` the binds listed by hand for the same values.
inline KeptText keep_text(Result<sql::Statement> sample, const std::vector<sql::Value>& listed) {
  KeptText k;
  if (!sample) return k;
  k.kept = sample->binds == listed;
  sample->binds.clear();
  k.statement = std::move(*sample);
  return k;
}

// The kept text with this call's binds.
inline sql::Statement with_binds(const KeptText& k, std::vector<sql::Value> binds) {
  return sql::Statement{k.statement.text, std::move(binds), k.statement.cacheable};
}

// The same, its prepared form kept per connection whatever the builder said
// of the statement's kind (it keeps no UPDATE, nor any PostgreSQL INSERT, as
// their texts may follow the values): a kept text is one of a bounded number
// of shapes, so preparing it once spares the server a parse and a plan on
// every run of the statements the job path runs once a job.
inline sql::Statement with_binds_prepared(const KeptText& k, std::vector<sql::Value> binds) {
  return sql::Statement{k.statement.text, std::move(binds), true};
}

// Shapes too many to render all up front (an insert whose text follows which
// of its optional values are given, and how many rows it has): each slot is
// rendered on its first use, checked as keep_text() checks, and published
// once. It is never changed after, and lives as long as the process; a thread
// that loses the race to publish a slot drops its own copy and takes the
// published one. The table itself is zero-initialised storage, so slots never
// used cost nothing.
template <std::size_t N>
class KeptOnFirstUse {
 public:
  static constexpr std::size_t size() { return N; }

  // `make` returns the slot's KeptText (keep_text() of a sample of its shape).
  template <class Make>
  const KeptText& get(std::size_t i, Make make) {
    if (const KeptText* k = slots_[i].load(std::memory_order_acquire)) return *k;
    auto fresh = std::make_unique<const KeptText>(make());
    const KeptText* published = nullptr;
    if (slots_[i].compare_exchange_strong(published, fresh.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      return *fresh.release();
    return *published;
  }

 private:
  std::array<std::atomic<const KeptText*>, N> slots_{};
};

constexpr std::size_t dialect_index(sql::Dialect d) { return d == sql::Dialect::Postgres ? 0 : 1; }

}  // namespace kestal::statements::detail
