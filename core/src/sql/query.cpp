/*
 * Holds the statement builders and the rendering of inserts, updates, deletes and unions. Setters
 * only collect state and return the builder for chaining; SQL appears at render, when a Renderer
 * gathers text and binds together. Inserts differ most by dialect: PostgreSQL puts all rows in one
 * statement and writes DEFAULT for an absent cell, while SQLite gets one statement per row that
 * leaves the absent columns out. An absent cell thus means "not given", which is different from
 * NULL.
 */
#include "kestal/sql/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "render.hpp"

namespace kestal::sql {

// Repeated where calls narrow the condition instead of replacing it: a, b and c end up as (a AND
// b) AND c.
void and_where(std::optional<Expr>& where, Expr p) {
  if (where)
    where = and_(std::move(*where), std::move(p));
  else
    where = std::move(p);
}

// ---- Select

Select::Select(std::string table, std::vector<Expr> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {}
Select& Select::alias(std::string a) {
  alias_ = std::move(a);
  return *this;
}
Select& Select::distinct() {
  distinct_ = true;
  return *this;
}
// There is room for one join; a second call replaces the first.
Select& Select::left_join(std::string other, Expr on) {
  join_table_ = std::move(other);
  join_on_ = std::move(on);
  return *this;
}
// Replaces the whole column list, unlike where, which adds to what is there.
Select& Select::columns(std::vector<Expr> c) {
  columns_ = std::move(c);
  return *this;
}
Select& Select::where(Expr p) {
  and_where(where_, std::move(p));
  return *this;
}
Select& Select::group_by(std::vector<Expr> g) {
  group_by_ = std::move(g);
  return *this;
}
Select& Select::order_by(std::vector<OrderTerm> o) {
  order_by_ = std::move(o);
  return *this;
}
Select& Select::limit(std::int64_t n) {
  limit_ = n;
  return *this;
}
Select& Select::offset(std::int64_t n) {
  offset_ = n;
  return *this;
}
Select& Select::bounds_unseen_by_planner() {
  bounds_unseen_ = true;
  return *this;
}
Select& Select::lock(Lock l) {
  lock_ = l;
  return *this;
}

Statement Select::render(Dialect d) const {
  Renderer r(d, Renderer::Style::Query);
  r.select(*this);
  return std::move(r).finish();
}

namespace {

void write_union(Renderer& r, const std::vector<Select>& arms, const std::vector<OrderTerm>& order,
                 std::int64_t limit, std::optional<std::int64_t> offset) {
  const Dialect d = r.dialect();
  // PostgreSQL plans an arm without a limit for all its rows (a small
  // table's whole scan and sort beats its index then); with the rows the
  // union can take from it as its limit, it reads the arm's index and stops.
  // SQLite merges only arms it can flatten, which a limit forbids.
  const std::int64_t page = std::max<std::int64_t>(limit, 0);
  // Negative limits and offsets count as 0 in this sum.
  const std::int64_t skip = std::max<std::int64_t>(offset.value_or(0), 0);
  // One arm may supply all the skipped rows as well as the page, so a limit of 20 at offset 40
  // takes up to 60 rows from each. The comparison comes before the addition because page + skip
  // could overflow; the sum then stops at INT64_MAX.
  const std::int64_t taken = skip > INT64_MAX - page ? INT64_MAX : page + skip;
  for (std::size_t i = 0; i < arms.size(); ++i) {
    r.raw(i ? " UNION ALL SELECT * FROM (" : "SELECT * FROM (");
    if (d == Dialect::Postgres) {
      // Works on a copy, since the limit must not reach the caller's arms.
      Select arm = arms[i];
      arm.limit(taken);
      r.select(arm);
    } else {
      r.select(arms[i]);
    }
    r.raw(") AS ");
    r.ident(fmt::format("arm_{}", i + 1));
  }
  // The order has to be stated for the merged rows, because UNION ALL does not promise to keep the
  // order of its arms.
  r.order_limit(order, limit, offset, true);
}

}  // namespace

Statement union_all(const std::vector<Select>& arms, const std::vector<OrderTerm>& order, std::int64_t limit,
                    std::optional<std::int64_t> offset, Dialect d) {
  Renderer r(d, Renderer::Style::Query);
  write_union(r, arms, order, limit, offset);
  return std::move(r).finish();
}

// Goes through the same write_union as union_all, which keeps these values in step with the
// placeholders in that text. Both calls need the same arms, order, limit, offset and dialect.
std::vector<Value> union_all_binds(const std::vector<Select>& arms, const std::vector<OrderTerm>& order,
                                   std::int64_t limit, std::optional<std::int64_t> offset, Dialect d) {
  Renderer r = Renderer::binds_only(d);
  write_union(r, arms, order, limit, offset);
  return std::move(r).finish().binds;
}

// ---- Insert

Insert::Insert(std::string table, std::vector<std::string> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {}
Insert::Insert(std::string table, std::initializer_list<std::string_view> columns)
    : Insert(std::move(table), std::span<const std::string_view>(columns.begin(), columns.size())) {}
Insert::Insert(std::string table, std::span<const std::string_view> columns)
    : table_(std::move(table)), columns_(columns.begin(), columns.end()) {}

// The row's length is not checked here; a mismatch surfaces as an error at render.
Insert& Insert::values(std::vector<Cell> row) {
  rows_.push_back(std::move(row));
  return *this;
}
// On SQLite this turns the insert into REPLACE INTO and drops any conflict clause. PostgreSQL
// ignores it and uses the conflict clause.
Insert& Insert::replace_on_sqlite() {
  replace_on_sqlite_ = true;
  return *this;
}
Insert& Insert::on_conflict_do_nothing(std::vector<std::string> targets) {
  conflict_ = Conflict::DoNothing;
  targets_ = std::move(targets);
  return *this;
}
Insert& Insert::on_conflict_do_update(std::vector<std::string> targets, std::vector<Assignment> set) {
  conflict_ = Conflict::DoUpdate;
  targets_ = std::move(targets);
  conflict_set_ = std::move(set);
  return *this;
}
Insert& Insert::on_conflict_do_update_columns(std::vector<std::string> targets,
                                              std::vector<std::string> columns) {
  conflict_ = Conflict::DoUpdateColumns;
  targets_ = std::move(targets);
  conflict_columns_ = std::move(columns);
  return *this;
}
Insert& Insert::returning(std::vector<Expr> cols) {
  returning_ = std::move(cols);
  return *this;
}

Result<void> Renderer::check_insert(const Insert& ins) {
  for (const auto& row : ins.rows_) {
    // insert_one uses a cell's position to index the columns, so a longer row would read past
    // their end.
    if (row.size() != ins.columns_.size())
      return std::unexpected(CoreError::storage(fmt::format("insert into {}: a row has {} values for {} columns",
                                                            ins.table_, row.size(), ins.columns_.size())));
  }
  if (ins.conflict_ == Insert::Conflict::DoUpdateColumns) {
    // The update takes its new values from one row's cells; with several rows there would be no
    // single source for them.
    if (ins.rows_.size() > 1)
      return std::unexpected(CoreError::storage(
          fmt::format("insert into {}: an update from the row's values needs a single row", ins.table_)));
    for (const auto& c : ins.conflict_columns_) {
      // Renderer::conflict looks up the same name and indexes the row with the result, so an
      // unknown name has to be stopped here.
      if (std::find(ins.columns_.begin(), ins.columns_.end(), c) == ins.columns_.end())
        return std::unexpected(
            CoreError::storage(fmt::format("insert into {}: {} is not an inserted column", ins.table_, c)));
    }
  }
  return {};
}

// The conflict clause. `row` is the single row whose cells an update-from-row
// binds again.
void Renderer::conflict(const Insert& ins, const std::vector<Cell>* row) {
  if (ins.conflict_ == Insert::Conflict::None) return;
  // REPLACE INTO already settles what happens on a conflict.
  if (!postgres() && ins.replace_on_sqlite_) return;
  raw(" ON CONFLICT");
  // Without targets DO NOTHING covers any conflict, but PostgreSQL demands a target for DO UPDATE.
  if (!ins.targets_.empty()) {
    raw(" (");
    join(ins.targets_, [&](const std::string& t) { ident(t); });
    raw(")");
  }
  std::vector<Assignment> set;
  if (ins.conflict_ == Insert::Conflict::DoUpdate) {
    set = ins.conflict_set_;
  } else if (ins.conflict_ == Insert::Conflict::DoUpdateColumns && row) {
    for (const auto& c : ins.conflict_columns_) {
      const auto at = std::find(ins.columns_.begin(), ins.columns_.end(), c) - ins.columns_.begin();
      const Cell& cell = (*row)[static_cast<std::size_t>(at)];
      // The cell's value is bound a second time: inserting id 1 and name "a" with an update of
      // name binds 1, "a" and "a" again. An absent cell becomes an assignment without a value.
      set.push_back({c, cell ? std::optional<Expr>(Expr(*cell)) : std::nullopt});
    }
  }
  // The action may turn into DO NOTHING, so the prepared form is not kept.
  if (ins.conflict_ != Insert::Conflict::DoNothing) not_cacheable();
  const bool any = std::any_of(set.begin(), set.end(), [](const Assignment& a) { return a.value.has_value(); });
  // An empty SET list is not valid SQL, so an update with no values falls back to DO NOTHING. A
  // plain DoNothing also lands here, because its set stays empty.
  if (!any) {
    raw(" DO NOTHING");
    return;
  }
  raw(" DO UPDATE SET ");
  assignments(set);
}

Result<Statement> Renderer::insert_all_pg(const Insert& ins) {
  KESTAL_TRY(check_insert(ins));
  Renderer r(Dialect::Postgres, Style::Query);
  // The place of DEFAULT varies with the values.
  r.not_cacheable();
  // VALUES needs at least one row, so an empty insert becomes a query that returns nothing and the
  // caller still has a statement to run.
  if (ins.rows_.empty()) {
    r.raw("SELECT 1 FROM ");
    r.ident(ins.table_);
    r.raw(" WHERE 1=0");
    return std::move(r).finish();
  }
  r.raw("INSERT INTO ");
  r.ident(ins.table_);
  const auto& first = ins.rows_.front();
  const bool all_absent =
      std::none_of(first.begin(), first.end(), [](const Cell& c) { return c.has_value(); });
  // DEFAULT VALUES inserts exactly one row, so it suits only a single row with nothing given. Two
  // such rows over two columns are written as (DEFAULT, DEFAULT), (DEFAULT, DEFAULT).
  if (ins.rows_.size() == 1 && all_absent) {
    r.raw(" DEFAULT VALUES");
  } else {
    r.raw(" (");
    r.join(ins.columns_, [&](const std::string& c) { r.ident(c); });
    r.raw(") VALUES ");
    r.join(ins.rows_, [&](const std::vector<Cell>& row) {
      r.raw("(");
      r.join(row, [&](const Cell& c) {
        if (c)
          r.bind(*c);
        else
          r.raw("DEFAULT");
      });
      r.raw(")");
    });
  }
  // The row is passed only when it is the sole one, as its cells could not speak for the others.
  r.conflict(ins, ins.rows_.size() == 1 ? &first : nullptr);
  if (!ins.returning_.empty()) {
    r.raw(" RETURNING ");
    r.join(ins.returning_, [&](const Expr& e) { r.expr(e, Pos::Other); });
  }
  return std::move(r).finish();
}

Result<Statement> Renderer::insert_one(const Insert& ins, Dialect d, std::size_t index) {
  if (d == Dialect::Postgres) {
    // A copy holding just the chosen row reuses the PostgreSQL path with the same conflict and
    // returning settings.
    Insert single = ins;
    single.rows_ = {ins.rows_.at(index)};
    return insert_all_pg(single);
  }
  KESTAL_TRY(check_insert(ins));
  const auto& row = ins.rows_.at(index);
  Renderer r(Dialect::Sqlite, Style::Query);
  r.raw(ins.replace_on_sqlite_ ? "REPLACE INTO " : "INSERT INTO ");
  r.ident(ins.table_);
  // SQLite has no DEFAULT keyword inside VALUES, so absent cells are left out together with their
  // columns. For columns a, b and c, a row with only a and c writes (a, c) and two values, and b
  // takes its default.
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i]) present.push_back(i);
  if (present.empty()) {
    r.raw(" DEFAULT VALUES");
  } else {
    r.raw(" (");
    r.join(present, [&](std::size_t i) { r.ident(ins.columns_[i]); });
    r.raw(") VALUES (");
    r.join(present, [&](std::size_t i) { r.bind(*row[i]); });
    r.raw(")");
  }
  r.conflict(ins, &row);
  return std::move(r).finish();
}

Result<Statement> Insert::render(Dialect d) const {
  if (d == Dialect::Postgres) return Renderer::insert_all_pg(*this);
  // Zero rows are refused here as well as several; use render_each when the number of rows is not
  // known to be one.
  if (rows_.size() != 1)
    return std::unexpected(CoreError::storage(fmt::format(
        "insert into {}: an SQLite insert writes one row per statement, not {}", table_, rows_.size())));
  return Renderer::insert_one(*this, d, 0);
}

Result<std::vector<Statement>> Insert::render_each(Dialect d) const {
  std::vector<Statement> out;
  // PostgreSQL yields one statement here even for no rows, while SQLite then yields an empty list.
  if (d == Dialect::Postgres) {
    KESTAL_TRY_ASSIGN(auto s, Renderer::insert_all_pg(*this));
    out.push_back(std::move(s));
    return out;
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // The first row that fails ends the loop, and the statements built so far are discarded with
    // it.
    KESTAL_TRY_ASSIGN(auto s, Renderer::insert_one(*this, d, i));
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Update

Update::Update(std::string table) : table_(std::move(table)) {}
// Assignments add up in call order, and naming a column twice keeps both entries.
Update& Update::set(std::string column, Expr value) {
  set_.push_back({std::move(column), std::move(value)});
  return *this;
}
Update& Update::set(std::string column, Value value) { return set(std::move(column), Expr(std::move(value))); }
Update& Update::set(std::string column, Cell value) {
  // An absent cell stays in the list without a value, so it does not count as a change when the
  // update is rendered.
  set_.push_back({std::move(column), value ? std::optional<Expr>(Expr(std::move(*value))) : std::nullopt});
  return *this;
}
Update& Update::set(std::vector<Assignment> assignments) {
  for (auto& a : assignments) set_.push_back(std::move(a));
  return *this;
}
Update& Update::where(Expr p) {
  and_where(where_, std::move(p));
  return *this;
}

Result<Statement> Renderer::update(const Update& u, Dialect d) {
  const bool any = std::any_of(u.set_.begin(), u.set_.end(), [](const Assignment& a) { return a.value.has_value(); });
  // An update whose assignments all lack values has nothing to write after SET, so it is reported
  // as an error before any text is built.
  if (!any) return std::unexpected(CoreError::storage(std::string(kNoChangesMessage)));
  Renderer r(d, Style::Query);
  // The text depends on which assignments the caller supplied, so it is not kept as a prepared
  // form.
  r.not_cacheable();
  r.raw("UPDATE ");
  r.ident(u.table_);
  r.raw(" SET ");
  r.assignments(u.set_);
  r.where(u.where_);
  return std::move(r).finish();
}

Result<Statement> Update::render(Dialect d) const { return Renderer::update(*this, d); }

// ---- Delete

Delete::Delete(std::string table) : table_(std::move(table)) {}
// Until this is called the delete carries no condition, and nothing limits the rows it removes.
Delete& Delete::where(Expr p) {
  and_where(where_, std::move(p));
  return *this;
}

Statement Renderer::remove(const Delete& del, Dialect d) {
  Renderer r(d, Style::Query);
  r.raw("DELETE FROM ");
  r.ident(del.table_);
  r.where(del.where_);
  return std::move(r).finish();
}

Statement Delete::render(Dialect d) const { return Renderer::remove(*this, d); }

}  // namespace kestal::sql
