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

constexpr std::size_t dialect_index(sql::Dialect d) { return d == sql::Dialect::Postgres ? 0 : 1; }

}  // namespace kestal::statements::detail
