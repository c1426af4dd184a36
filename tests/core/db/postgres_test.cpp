// libpq connections and their pool: typed binds, rows, error kinds, the
// search path of new connections, transactions, and connections that must
// not be handed out again.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "forked_child.hpp"
#include "kestal/db/postgres_pool.hpp"
#include "loopback_server.hpp"
#include "pg_relay.hpp"

namespace kestal::db {
namespace {

class Pg : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_POSTGRES_URL(url_);
    auto admin = PostgresConnection::connect(url_, std::chrono::seconds(10));
    ASSERT_OK(admin);
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->exec_script("CREATE SCHEMA " + quote_ident(schema_)));
    pool_ = make_pool(2);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override {
    pool_.reset();
    if (admin_) (void)admin_->exec_script("DROP SCHEMA IF EXISTS " + quote_ident(schema_) + " CASCADE");
  }
  // Opening a connection to the server may take long on a busy machine: the
  // pool keeps its usual time-out, and only a case about an exhausted pool
  // waits briefly.
  std::shared_ptr<PostgresPool> make_pool(std::uint32_t size) {
    PoolOptions o = postgres_pool_options(size);
    auto p = open_postgres_pool(url_, schema_, o);
    EXPECT_OK(p);
    return p ? *p : nullptr;
  }
  PostgresPooled get() {
    auto c = pool_->get();
    EXPECT_OK(c);
    return std::move(*c);
  }
  static std::int64_t backend_pid(PostgresConnection& c) {
    auto r = c.query("SELECT pg_backend_pid()", {}, false);
    return r ? (*r)[0].i64(0).value_or(-1) : -1;
  }

  std::string url_;
  std::string schema_ = testing::unique_name("kdb");
  std::unique_ptr<PostgresConnection> admin_;
  std::shared_ptr<PostgresPool> pool_;
};

TEST_F(Pg, BindsAreTypedAndComeBackAsTheirCells) {
  auto c = get();
  struct Case {
    const char* sql;
    Param bind;
    Cell cell;
  };
  const Case cases[] = {
      {"SELECT $1", sql::int4(-7), std::int64_t{-7}},
      {"SELECT $1", sql::int8(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {"SELECT $1", sql::boolean(true), std::int64_t{1}},
      {"SELECT $1", sql::float8(0.1), 0.1},
      {"SELECT $1", sql::float8(-1e300), -1e300},
      {"SELECT $1", sql::text("h\u00e9 'q' \\"), std::string("h\u00e9 'q' \\")},
      {"SELECT $1", sql::bytes(Bytes{0, 255, 0, 92}), Bytes{0, 255, 0, 92}},
      {"SELECT $1", sql::bytes(Bytes{}), Bytes{}},
      {"SELECT $1 IS NULL", sql::null_of(sql::Type::Int8), std::int64_t{1}},
      {"SELECT $1", sql::null_of(sql::Type::Bytes), std::monostate{}},
      {"SELECT cardinality($1)", sql::int4_list({}), std::int64_t{0}},
      {"SELECT 3 = ANY($1)", sql::int4_list({1, 3}), std::int64_t{1}},
      {"SELECT 3 = ANY($1)", sql::int8_list({}), std::int64_t{0}},
      {"SELECT $1[2]", sql::int8_list({1, std::numeric_limits<std::int64_t>::max()}),
       std::numeric_limits<std::int64_t>::max()},
      {"SELECT $1[3]", sql::text_list(std::vector<std::string>{"a", "b,c", "d\"e\\f{}", "NULL"}), std::string("d\"e\\f{}")},
      {"SELECT $1[4] IS NULL", sql::text_list(std::vector<std::string>{"a", "b,c", "d", "NULL"}), std::int64_t{0}},
      {"SELECT 'x' <> ALL($1)", sql::text_list(std::vector<std::string>{}), std::int64_t{1}},
      {"SELECT sum(x) FROM (VALUES ($1)) v(x)", sql::int8(9007199254740993), std::int64_t{9007199254740993}},
  };
  for (const auto& k : cases) {
    const Param binds[] = {k.bind};
    for (bool cacheable : {false, true}) {
      auto rows = c->query(k.sql, binds, cacheable);
      ASSERT_OK(rows) << k.sql;
      EXPECT_EQ((*rows)[0].cell(0), k.cell) << k.sql;
    }
  }
}

TEST_F(Pg, ByteaReadsTheSameBytesInHexAndEscapeOutput) {
  // Every byte value, and enough of them that a payload-sized value is read.
  Bytes all;
  for (int k = 0; k < 4096; ++k)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  auto c = get();
  for (const char* output : {"hex", "escape"}) {
    ASSERT_OK(c->execute(std::string("SET bytea_output = '") + output + "'", {}, false));
    for (const Bytes& want : {all, Bytes{}, Bytes{0}, Bytes{'\\', 'x', '4', '1'}}) {
      const Param binds[] = {sql::bytes(want)};
      auto rows = c->query("SELECT $1", binds, false);
      ASSERT_OK(rows) << output;
      EXPECT_EQ((*rows)[0].cell(0), Cell{SharedBytes(want)}) << output << " " << want.size();
      auto shared = (*rows)[0].shared_bytes(0);
      ASSERT_OK(shared);
      EXPECT_EQ(*shared, want) << output;
    }
  }
  ASSERT_OK(c->execute("RESET bytea_output", {}, false));
}

// libpq reads a value sent in text format up to its first NUL byte: sent,
// "t\0x" would be stored as "t". A text value with a NUL (a plain one, or an
// element of a text[]) fails its statement as a config error that names the
// parameter, before anything of it goes out, on every way a statement is
// sent; bytea goes in binary and keeps its NULs.
TEST_F(Pg, TextWithANulByteIsRefusedBeforeItIsSent) {
  using namespace std::string_literals;
  using Texts = std::vector<std::string>;
  std::int64_t pid = 0;
  {
    auto c = get();
    pid = backend_pid(*c);
    ASSERT_TRUE(c->exec_script("CREATE TABLE t (a int4, b text, c text[], d bytea)"));
    const std::string insert = "INSERT INTO t VALUES ($1, $2, $3, $4)";
    // The row holds exactly what was bound: compared by the server, a value
    // cut short differs.
    const std::string same =
        "SELECT COUNT(*) FROM t WHERE a = 1 AND b IS NOT DISTINCT FROM $1 AND c IS NOT DISTINCT FROM $2 "
        "AND d IS NOT DISTINCT FROM $3";
    auto count = [&](const std::string& text, std::span<const Param> binds) {
      auto r = c->query(text, binds, false);
      return r ? (*r)[0].i64(0).value_or(-1) : -1;
    };
    struct Case {
      const char* name;
      Param b, c, d;        // $2 text, $3 text[], $4 bytea
      const char* refused;  // the end of the message; nullptr: stored as given
    };
    const Param texts = sql::text_list(Texts{"a", ""});
    const Param bytes = sql::bytes(Bytes{1});
    const Case cases[] = {
        {"NUL inside a text", sql::text("t\0x"s), texts, bytes, "(parameter 2)"},
        {"NUL first", sql::text("\0tx"s), texts, bytes, "(parameter 2)"},
        {"NUL last", sql::text("tx\0"s), texts, bytes, "(parameter 2)"},
        {"a lone NUL", sql::text("\0"s), texts, bytes, "(parameter 2)"},
        {"NUL inside an element", sql::text("ok"), sql::text_list(Texts{"a", "b\0c"s, "d"}), bytes,
         "(parameter 3, element 2)"},
        {"NUL first in the first element", sql::text("ok"), sql::text_list(Texts{"\0a"s, "b"}), bytes,
         "(parameter 3, element 1)"},
        {"NUL ending the last element", sql::text("ok"), sql::text_list(Texts{"a", "b", "c\0"s}), bytes,
         "(parameter 3, element 3)"},
        {"the first refused parameter is named", sql::text("x\0"s), sql::text_list(Texts{"\0"s}), bytes,
         "(parameter 2)"},
        {"NULs in bytea", sql::text("ok"), texts, sql::bytes(Bytes{0, 'a', 0, 0}), nullptr},
        {"NULLs", sql::null_of(sql::Type::Text), sql::null_of(sql::Type::TextArray),
         sql::null_of(sql::Type::Bytes), nullptr},
        {"other control bytes", sql::text("\x01\x1f\x7f tab\t"), sql::text_list(Texts{"\n", "\x1b"}),
         sql::bytes(Bytes{}), nullptr},
    };
    enum class Way { Prepared, Unprepared, Together, InTransaction };
    const std::pair<Way, const char*> ways[] = {{Way::Prepared, "prepared"},
                                                {Way::Unprepared, "unprepared"},
                                                {Way::Together, "run together"},
                                                {Way::InTransaction, "after a write in a transaction"}};
    for (const auto& k : cases) {
      const Param binds[] = {sql::int4(1), k.b, k.c, k.d};
      for (const auto& [way, way_name] : ways) {
        SCOPED_TRACE(std::string(k.name) + ", " + way_name);
        ASSERT_TRUE(c->exec_script("TRUNCATE t"));
        std::optional<DbError> failed;
        if (way == Way::Prepared || way == Way::Unprepared) {
          auto r = c->try_execute(insert, binds, way == Way::Prepared);
          if (!r) failed = r.error();
        } else if (way == Way::Together) {
          const sql::Statement group[] = {
              sql::Statement{"INSERT INTO t (a) VALUES ($1)", {sql::int4(2)}, true},
              sql::Statement{insert, std::vector<Param>(std::begin(binds), std::end(binds)), true}};
          auto r = c->try_run_all(group);
          if (!r) failed = r.error();
        } else {
          auto r = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
            const Param first[] = {sql::int4(2)};
            if (auto n = tx.execute("INSERT INTO t (a) VALUES ($1)", first); !n) return std::unexpected(n.error());
            auto n = tx.try_execute(insert, binds);
            if (!n) {
              failed = n.error();
              return std::unexpected(n.error().core());
            }
            return {};
          });
          EXPECT_EQ(static_cast<bool>(r), !failed);
        }
        EXPECT_FALSE(c->in_transaction());
        EXPECT_TRUE(c->usable());
        if (!k.refused) {
          ASSERT_FALSE(failed) << failed->message;
          const Param stored[] = {k.b, k.c, k.d};
          EXPECT_EQ(count(same, stored), 1);
          continue;
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, DbErrorKind::Refused);
        const CoreError e = failed->core();
        EXPECT_EQ(e.kind(), CoreError::Kind::Config);
        EXPECT_FALSE(e.transient());
        EXPECT_EQ(e.message(), std::string("config error: text for PostgreSQL cannot contain a NUL byte ") + k.refused);
        EXPECT_EQ(count("SELECT COUNT(*) FROM t", {}), 0) << "nothing of the statement, or of its group, is written";
      }
    }
  }
  // The connection went back to the pool as it was, and serves again.
  auto again = get();
  EXPECT_EQ(backend_pid(*again), pid);
}

TEST_F(Pg, StatementsCountRowsAndReportUniqueViolations) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id text PRIMARY KEY, n int4)"));
  auto ins = c->execute(sql::Statement{"INSERT INTO t VALUES ($1, $2), ($3, $4)",
                                       {sql::text("a"), sql::int4(1), sql::text("b"), sql::int4(2)}, true});
  ASSERT_OK(ins);
  EXPECT_EQ(*ins, 2u);
  auto upd = c->execute("UPDATE t SET n = n + 1", {}, false);
  ASSERT_TRUE(upd);
  EXPECT_EQ(*upd, 2u);
  auto dup = c->try_execute(sql::Statement{"INSERT INTO t VALUES ($1, $2)", {sql::text("a"), sql::int4(3)}, true});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().unique_violation());
  EXPECT_EQ(dup.error().core().message(), "storage error: duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_TRUE(dup.error().core().constraint_violation());
  auto bad = c->try_execute("SELECT * FROM missing", {}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DbErrorKind::Other);
  EXPECT_FALSE(bad.error().core().constraint_violation());
  EXPECT_EQ(bad.error().message, "relation \"missing\" does not exist");
  // The two cacheable inserts stay prepared; a text that fails to prepare does not.
  EXPECT_EQ(c->cached_statements(), 2u);
}

// Every constraint class the stores declare comes back as a constraint
// violation, so a caller knows that retrying the write cannot help.
TEST_F(Pg, BrokenConstraintsCarryTheirKind) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id text PRIMARY KEY); INSERT INTO t VALUES ('a'); "
                             "CREATE TABLE k (p text REFERENCES t(id), n int4 NOT NULL CHECK (n > 0))"));
  struct Case {
    const char* sql;
    DbErrorKind kind;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('a')", DbErrorKind::UniqueViolation},
      {"INSERT INTO k VALUES ('nobody', 1)", DbErrorKind::Constraint},
      {"INSERT INTO k VALUES ('a', NULL)", DbErrorKind::Constraint},
      {"INSERT INTO k VALUES ('a', 0)", DbErrorKind::Constraint},
      {"INSERT INTO k VALUES ('a', 'x')", DbErrorKind::Other},
  };
  for (const auto& k : cases) {
    auto r = c->try_execute(k.sql, {}, false);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(r.error().kind, k.kind) << k.sql;
    EXPECT_EQ(r.error().core().constraint_violation(), k.kind != DbErrorKind::Other) << k.sql;
  }
}

TEST_F(Pg, NewConnectionsUseTheSchema) {
  std::vector<PostgresPooled> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(get());
    auto r = held.back()->query("SELECT current_schema()", {}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].text(0).value_or(""), schema_);
  }
  ASSERT_TRUE(held[0]->exec_script("CREATE TABLE here (x int)"));
  EXPECT_TRUE(held[1]->execute("INSERT INTO here VALUES (1)"));
}

TEST_F(Pg, CheckoutReusesAnIdleConnection) {
  std::int64_t first = 0;
  {
    auto c = get();
    first = backend_pid(*c);
  }
  auto c = get();
  EXPECT_EQ(backend_pid(*c), first);
}

// Left inside a transaction (open or aborted), a connection is closed on
// return; the next operation gets a fresh, idle one.
TEST_F(Pg, ConnectionsLeftInATransactionAreDiscarded) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  const char* leave_open[] = {"BEGIN", "BEGIN; SELECT 1/0"};
  for (const char* script : leave_open) {
    std::int64_t pid = 0;
    {
      auto c = get();
      pid = backend_pid(*c);
      (void)c->exec_script(script);
      EXPECT_TRUE(c->in_transaction()) << script;
    }
    EXPECT_EQ(pool_->open_count(), 0u);
    auto c = get();
    EXPECT_FALSE(c->in_transaction());
    EXPECT_NE(backend_pid(*c), pid) << script;
  }
}

TEST_F(Pg, TransactionsCommitRollBackAndNest) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id text PRIMARY KEY)"));
  auto insert = [](PostgresConnection& tx, const char* id) -> Result<void> {
    const Param binds[] = {sql::text(id)};
    auto r = tx.execute("INSERT INTO t VALUES ($1)", binds);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  ASSERT_TRUE(transaction(*c, [&](PostgresConnection& tx) { return insert(tx, "committed"); }));
  auto failed = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
    if (auto r = insert(tx, "rolled_back"); !r) return r;
    return std::unexpected(CoreError::claim_lost("j"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::ClaimLost);
  // A failing statement aborts the transaction; its error is the one returned.
  auto aborted = transaction(*c, [&](PostgresConnection& tx) { return insert(tx, "committed"); });
  ASSERT_FALSE(aborted);
  EXPECT_NE(aborted.error().message().find("duplicate key"), std::string::npos);
  auto nested = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
    if (auto r = insert(tx, "outer"); !r) return r;
    EXPECT_FALSE(transaction(tx, [&](PostgresConnection& in) { return insert(in, "outer"); }));
    return insert(tx, "after");
  });
  ASSERT_OK(nested);
  auto rows = c->query("SELECT id FROM t ORDER BY id", {}, false);
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.text(0).value_or("?"));
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "committed", "outer"}));
  EXPECT_TRUE(c->usable());
}

// Statements run together answer in order with their rows and counts; a
// failure among them is the answer and nothing of the group stays written
// (outside a transaction the group is one implicit transaction; inside one,
// the transaction is aborted). The connection serves on afterwards, and the
// statements it prepared on the way are kept.
TEST_F(Pg, StatementsRunTogetherAnswerInOrderOrNotAtAll) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id text PRIMARY KEY)"));
  auto insert = [](const char* id) {
    return sql::Statement{"INSERT INTO t VALUES ($1)", {sql::text(id)}, true};
  };
  const sql::Statement count{"SELECT COUNT(*) FROM t", {}, true};
  auto rows_in_t = [&] {
    auto r = c->query("SELECT COUNT(*) FROM t", {}, false);
    return r ? (*r)[0].i64(0).value_or(-1) : -1;
  };

  const sql::Statement good[] = {insert("a"), insert("b"), count,
                                 sql::Statement{"DELETE FROM t WHERE id = $1", {sql::text("a")}, false}};
  auto answers = c->try_run_all(good);
  ASSERT_TRUE(answers) << answers.error().message;
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0].affected, 1u);
  EXPECT_EQ((*answers)[2].rows[0].i64(0).value_or(-1), 2) << "a statement sees the ones before it";
  EXPECT_EQ((*answers)[3].affected, 1u);
  EXPECT_EQ(rows_in_t(), 1);
  const auto prepared = c->cached_statements();
  EXPECT_GE(prepared, 2u);

  struct Case {
    const char* name;
    bool in_transaction;
  };
  for (const Case& k : {Case{"alone", false}, Case{"in a transaction", true}}) {
    SCOPED_TRACE(k.name);
    // The duplicate of "b" fails; "c" before it is undone and "d" never runs.
    const sql::Statement bad[] = {insert("c"), insert("b"), insert("d")};
    Result<void> outcome;
    if (k.in_transaction) {
      outcome = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
        auto r = tx.try_run_all(bad);
        if (!r) return std::unexpected(r.error().core());
        return {};
      });
    } else {
      auto r = c->try_run_all(bad);
      if (!r) outcome = std::unexpected(r.error().core());
    }
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("duplicate key"), std::string::npos) << outcome.error().message();
    EXPECT_EQ(rows_in_t(), 1);
    EXPECT_TRUE(c->usable());
    EXPECT_EQ(c->cached_statements(), prepared) << "the prepared insert is reused";
  }
}

// The last statements of a transaction can take its COMMIT along: their
// writes are committed with them, the transaction's own COMMIT then costs
// nothing, a failure among them rolls everything back (the COMMIT with it),
// inside a savepoint they leave the ending to the outer transaction, and no
// statement can follow them.
TEST_F(Pg, TheLastStatementsOfATransactionCanTakeItsCommitAlong) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id text PRIMARY KEY)"));
  auto insert = [](const char* id) {
    return sql::Statement{"INSERT INTO t VALUES ($1)", {sql::text(id)}, true};
  };
  auto ids_in_t = [&] {
    std::vector<std::string> ids;
    auto r = c->query("SELECT id FROM t ORDER BY id", {}, false);
    if (r)
      for (const auto& row : *r) ids.push_back(row.text(0).value_or("?"));
    return ids;
  };
  auto last = [](PostgresConnection& tx, std::span<const sql::Statement> statements) -> Result<void> {
    auto r = tx.try_run_all_then_commit(statements);
    if (!r) return std::unexpected(r.error().core());
    return {};
  };

  const sql::Statement two[] = {insert("a"), insert("b")};
  ASSERT_OK(transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
    if (auto r = tx.execute(insert("first")); !r) return std::unexpected(r.error());
    if (auto r = last(tx, two); !r) return r;
    EXPECT_FALSE(tx.in_transaction()) << "committed with the statements";
    // Nothing may run after the commit.
    EXPECT_FALSE(tx.try_execute("INSERT INTO t VALUES ('late')"));
    return {};
  }));
  EXPECT_EQ(ids_in_t(), (std::vector<std::string>{"a", "b", "first"}));
  EXPECT_TRUE(c->usable());

  // A duplicate among them: nothing of the transaction stays.
  const sql::Statement dup[] = {insert("c"), insert("a")};
  auto failed = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
    if (auto r = tx.execute(insert("d")); !r) return std::unexpected(r.error());
    return last(tx, dup);
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("duplicate key"), std::string::npos) << failed.error().message();
  EXPECT_EQ(ids_in_t(), (std::vector<std::string>{"a", "b", "first"}));
  EXPECT_TRUE(c->usable());

  // Inside a savepoint the outer transaction still decides: its failure
  // undoes the savepoint's statements too.
  const sql::Statement inner[] = {insert("e")};
  auto outer = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
    EXPECT_TRUE(transaction(tx, [&](PostgresConnection& in) { return last(in, inner); }));
    EXPECT_TRUE(tx.in_transaction());
    return std::unexpected(CoreError::claim_lost("j"));
  });
  ASSERT_FALSE(outer);
  EXPECT_EQ(ids_in_t(), (std::vector<std::string>{"a", "b", "first"}));
  EXPECT_TRUE(c->usable());
}

// A transaction's BEGIN waits for its first statement and goes out with it;
// until then the connection counts as inside the transaction, and a
// transaction that ran nothing ends without a word to the server.
TEST_F(Pg, ATransactionBeginsWithItsFirstStatement) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id text PRIMARY KEY)"));
  struct Case {
    const char* name;
    bool run_a_statement;
    bool fail;
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {"empty", false, false, 0},
      {"one insert", true, false, 1},
      {"failing body", true, true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
      EXPECT_TRUE(tx.in_transaction());
      if (k.run_a_statement) {
        const Param binds[] = {sql::text(k.name)};
        auto n = tx.execute("INSERT INTO t VALUES ($1)", binds);
        if (!n) return std::unexpected(n.error());
        auto txid = tx.query("SELECT txid_current_if_assigned() IS NOT NULL", {}, false);
        EXPECT_TRUE(txid && (*txid)[0].i64(0).value_or(0) == 1) << "the insert ran inside the transaction";
      }
      if (k.fail) return std::unexpected(CoreError::claim_lost("j"));
      return {};
    });
    EXPECT_EQ(static_cast<bool>(r), !k.fail);
    EXPECT_FALSE(c->in_transaction());
    EXPECT_TRUE(c->usable());
    auto rows = c->query("SELECT COUNT(*) FROM t", {}, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].i64(0).value_or(-1), k.rows_after);
  }
}

TEST_F(Pg, FailedCommitReturnsItsError) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE d (id int UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  auto r = transaction(*c, [&](PostgresConnection& tx) -> Result<int> {
    auto n = tx.execute("INSERT INTO d VALUES (1), (1)", {}, false);
    if (!n) return std::unexpected(n.error());
    return 7;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: duplicate key value violates unique constraint \"d_id_key\"");
  EXPECT_TRUE(c->usable());
}

// A transaction whose COMMIT went out but whose answer never came may have
// committed: its error says so (answer_lost), and the store holds its rows.
// One cut before its COMMIT was sent says nothing of the kind, and holds none.
// The connection goes through a relay to the server that cuts it at a chosen
// point of the client's bytes.
TEST_F(Pg, ACommitWhoseAnswerIsLostSaysItMayHaveCommitted) {
  const std::string table = quote_ident(schema_) + ".lost";
  ASSERT_TRUE(admin_->exec_script("CREATE TABLE " + table + " (id text PRIMARY KEY)"));
  const auto insert = [&](const char* id) {
    return sql::Statement{"INSERT INTO " + table + " VALUES ($1)", {sql::text(id)}, false};
  };
  using Cut = testing::PgRelay::Cut;
  struct Case {
    const char* name;
    const char* id;
    bool pipelined;  // the INSERT takes the COMMIT along in one pipeline
    Cut cut;
    bool lost;
  };
  const Case cases[] = {
      {"the answer of its COMMIT lost", "a", false, Cut::answer_of_commit(1), true},
      {"the answer of a pipeline that took its COMMIT along lost", "b", true, Cut::answer_of_commit(1), true},
      {"cut before its COMMIT went out", "c", false, Cut::before("INSERT INTO"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::PgRelay relay(url_);
    ASSERT_TRUE(relay.ok()) << url_;
    auto c = PostgresConnection::connect(relay.url(), std::chrono::seconds(10));
    ASSERT_OK(c);
    relay.arm(k.cut);
    auto r = transaction(**c, [&](PostgresConnection& tx) -> Result<void> {
      if (k.pipelined) {
        const sql::Statement one[] = {insert(k.id)};
        if (auto a = tx.try_run_all_then_commit(one); !a) return std::unexpected(a.error().core());
        return {};
      }
      if (auto n = tx.execute(insert(k.id)); !n) return std::unexpected(n.error());
      return {};
    });
    ASSERT_FALSE(r) << "the relay cut nothing";
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(r.error().answer_lost(), k.lost) << r.error().message();
    auto rows = admin_->query("SELECT COUNT(*) FROM " + table + " WHERE id = '" + k.id + "'", {}, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].i64(0).value_or(-1), k.lost ? 1 : 0);
  }
}

// A body that carries on after a failed statement (the server has aborted the
// transaction) must not be reported as committed.
TEST_F(Pg, CommitOfAnAbortedTransactionIsAnError) {
  auto c = get();
  ASSERT_TRUE(c->exec_script("CREATE TABLE t (id int PRIMARY KEY)"));
  auto r = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
    EXPECT_TRUE(tx.execute("INSERT INTO t VALUES (1)", {}, false));
    EXPECT_FALSE(tx.try_execute("INSERT INTO t VALUES (1)", {}, false));  // ignored by the body
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: COMMIT rolled back a transaction aborted by an earlier error");
  auto rows = c->query("SELECT COUNT(*) FROM t", {}, false);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].i64(0).value_or(-1), 0);
  EXPECT_TRUE(c->usable());
}

// The server ends the session mid-transaction: ROLLBACK cannot run, the body's
// error is reported and the connection is not handed out again.
TEST_F(Pg, LostConnectionKeepsTheBodysErrorAndIsDiscarded) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  {
    auto c = get();
    const std::int64_t pid = backend_pid(*c);
    auto r = transaction(*c, [&](PostgresConnection& tx) -> Result<void> {
      const Param binds[] = {sql::int4(static_cast<std::int32_t>(pid))};
      EXPECT_TRUE(admin_->query("SELECT pg_terminate_backend($1)", binds, false));
      auto q = tx.query("SELECT 1", {}, false);
      if (!q) return std::unexpected(q.error());
      return std::unexpected(CoreError::other("query survived"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    // The server's answer ended the session (57P01): a store away for a
    // moment, whether or not libpq has read the connection's end yet.
    EXPECT_TRUE(r.error().transient());
    EXPECT_TRUE(c->severed());
    EXPECT_FALSE(c->usable());
  }
  auto c = get();
  auto r = c->query("SELECT 1", {}, false);
  EXPECT_OK(r);
}

// The server ends an idle pooled connection (a restart, an idle timeout): the
// next checkout notices and hands out a fresh connection, with its search path.
TEST_F(Pg, IdleConnectionEndedByTheServerIsReplacedAtCheckout) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  std::int64_t pid = 0;
  {
    auto c = get();
    pid = backend_pid(*c);
    ASSERT_GT(pid, 0);
  }
  // Waits (up to 10 s) until the backend is gone.
  const Param binds[] = {sql::int4(static_cast<std::int32_t>(pid)), sql::int8(10'000)};
  auto killed = admin_->query("SELECT pg_terminate_backend($1, $2)", binds, false);
  ASSERT_OK(killed);
  ASSERT_TRUE((*killed)[0].boolean(0).value_or(false));

  auto c = get();
  auto r = c->query("SELECT pg_backend_pid(), current_schema()", {}, false);
  ASSERT_OK(r);
  EXPECT_NE((*r)[0].i64(0).value_or(pid), pid);
  EXPECT_EQ((*r)[0].text(1).value_or(""), schema_);
  EXPECT_EQ(pool_->open_count(), 1u);
}

// Asks `c` for each of `values` back and says the first answer that is not
// the value sent ("" when all are).
std::string echoes(PostgresConnection& c, int from, int count) {
  for (int v = from; v < from + count; ++v) {
    const Param binds[] = {sql::int4(v)};
    auto r = c.query("SELECT $1::int4 + 0", binds);
    if (!r) return r.error().message();
    if ((*r)[0].i64(0).value_or(-1) != v) return fmt::format("asked for {}, got another answer", v);
  }
  return "";
}

// A pool used, then a fork, while another thread of the parent is inside a
// transaction. The child opens sessions of its own, each process gets the
// answers to its own statements while both work at once, and the child,
// ending with its pool destroyed and the connection its forking thread held
// given back, ends none of the parent's sessions: the parent goes on with
// all three, the transaction commits whole, and nothing reconnects.
TEST_F(Pg, AChildOfForkUsesSessionsOfItsOwnAndEndsNoneOfItsParents) {
  pool_ = make_pool(3);
  ASSERT_TRUE(pool_);
  {
    auto c = get();
    ASSERT_TRUE(c->exec_script("CREATE TABLE forked (x int)"));
  }
  std::optional<PostgresPooled> held(get());
  const std::int64_t held_pid = backend_pid(**held);
  std::optional<PostgresPooled> other(get());
  const std::int64_t idle_pid = backend_pid(**other);

  std::latch inside(1);
  std::atomic<bool> forked{false};
  std::atomic<std::int64_t> busy_pid{0};
  std::string committed = "not run";
  std::thread writer([&] {
    auto c = pool_->get();
    if (!c) {
      committed = c.error().message();
      inside.count_down();
      return;
    }
    busy_pid = backend_pid(**c);
    auto begun = (*c)->exec_script("BEGIN");
    auto one = (*c)->try_execute("INSERT INTO forked VALUES (1)");
    inside.count_down();
    testing::wait_for_flag(forked);
    auto two = (*c)->try_execute("INSERT INTO forked VALUES (2)");
    auto done = (*c)->exec_script("COMMIT");
    committed = begun && one && two && done ? "" : "the parent's transaction failed";
  });
  inside.wait();
  other.reset();

  testing::ForkedChild child([&]() -> std::string {
    {
      auto c = pool_->get();
      if (!c) return c.error().message();
      const auto pid = backend_pid(**c);
      if (pid == held_pid || pid == idle_pid || pid == busy_pid.load())
        return "the child was handed its parent's session";
      if (auto wrong = echoes(**c, 1000, 200); !wrong.empty()) return wrong;
    }
    held.reset();
    pool_.reset();
    return "";
  });
  {
    auto c = get();
    EXPECT_EQ(backend_pid(*c), idle_pid);
    EXPECT_EQ(echoes(*c, 5000, 200), "");
  }
  const auto report = child.wait();
  forked.store(true);
  writer.join();
  ASSERT_TRUE(report.ok()) << report.describe();
  EXPECT_EQ(committed, "");

  EXPECT_EQ(backend_pid(**held), held_pid);
  auto c = get();
  auto d = get();
  EXPECT_EQ(std::set({backend_pid(*c), backend_pid(*d)}), std::set({idle_pid, busy_pid.load()}));
  auto rows = c->query("SELECT count(*) FROM forked", {}, false);
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)[0].i64(0).value_or(0), 2);
  const Param binds[] = {sql::int4(static_cast<std::int32_t>(held_pid)),
                         sql::int4(static_cast<std::int32_t>(idle_pid)),
                         sql::int4(static_cast<std::int32_t>(busy_pid.load()))};
  auto listed = admin_->query("SELECT count(*) FROM pg_stat_activity WHERE pid IN ($1, $2, $3)", binds, false);
  ASSERT_OK(listed);
  EXPECT_EQ((*listed)[0].i64(0).value_or(0), 3);
}

TEST_F(Pg, ExhaustedPoolTimesOut) {
  auto a = get();
  auto b = get();
  auto c = pool_->get(std::chrono::milliseconds(300));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connection pool error: timed out waiting for connection");
  EXPECT_FALSE(c.error().store_unreachable());
}

// `url_` with another database name, or another user.
std::string with_database(const std::string& url, const std::string& db) {
  const auto query = url.find('?');
  const auto path = url.rfind('/', query);
  return url.substr(0, path + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}
std::string with_user(const std::string& url, const std::string& user) {
  const auto scheme = url.find("://") + 3;
  const auto at = url.find('@', scheme);
  return url.substr(0, scheme) + user + (at == std::string::npos ? "@" + url.substr(scheme) : url.substr(at));
}

// Sets an environment variable for a scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) previous_ = was;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_)
      setenv(name_, previous_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Refusals that waiting cannot mend come back at once, as the server says them
// (without the SQLSTATE and source location the client asked for to tell them
// apart); so do a closed port while the pool is being built and a URL that
// libpq cannot read.
TEST_F(Pg, RefusalsAtOpenComeBackAtOnceWithTheServersText) {
  using namespace std::string_literals;
  const std::string missing_db = testing::unique_name("nodb");
  const std::string refused = std::to_string(testing::refused_port());
  // libpq would read the text only up to the NUL: the password as a port, or
  // what is left of the host, database or query.
  const std::string nul = "text for PostgreSQL cannot contain a NUL byte (connection string)";
  struct Case {
    std::string url;
    DbErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {with_database(url_, missing_db), DbErrorKind::Rejected, "FATAL:  database \"" + missing_db + "\" does not exist"},
      {with_user(url_, "kestal_nobody"), DbErrorKind::Rejected, "FATAL:  role \"kestal_nobody\" does not exist"},
      {"postgresql://127.0.0.1:" + std::to_string(testing::refused_port()) + "/x", DbErrorKind::Unreachable,
       "Connection refused"},
      // A URL libpq cannot read, whatever words libpq has for it.
      {"postgresql://u:p%00x@127.0.0.1:5432/db", DbErrorKind::Rejected,
       "forbidden value %00 in percent-encoded value: \"***\""},
      {"postgresql://u:p%ZZx@127.0.0.1:5432/db", DbErrorKind::Rejected, "invalid percent-encoded token: \"***\""},
      {"postgresql://app:S3CRET\0@127.0.0.1:"s + refused + "/app", DbErrorKind::Rejected, nul},
      {"postgresql://u:S3CRET\0"s, DbErrorKind::Rejected, nul},
      {"postgres://app:S3CRET\0x@host/app"s, DbErrorKind::Rejected, nul},
      {"postgresql://\0u:S3CRET@127.0.0.1:"s + refused + "/db", DbErrorKind::Rejected, nul},
      {"\0"s, DbErrorKind::Rejected, nul},
      {"postgresql://u:S3CRET@127.0.0.1:"s + refused + "\0,127.0.0.2/db"s, DbErrorKind::Rejected, nul},
      {"postgresql://u:S3CRET@127.0.0.1:"s + refused + "/db\0x"s, DbErrorKind::Rejected, nul},
      {"postgresql://u:S3CRET@127.0.0.1:"s + refused + "/db?sslmode=disable\0&x=1"s, DbErrorKind::Rejected, nul},
      {"port="s + refused + " host=127.0.0.1\0x password=S3CRET"s, DbErrorKind::Rejected, nul},
      {"host=127.0.0.1 port="s + refused + " password=S3CRET\0"s, DbErrorKind::Rejected, nul},
  };
  PoolOptions patient = postgres_pool_options(1);
  patient.connection_timeout = std::chrono::seconds(20);  // waiting would end in "timed out waiting ..."
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Whatever libpq would fall back on for the parts after a NUL is a port
    // where nothing listens, never the machine's own server.
    std::optional<ScopedEnv> host, port;
    if (c.url.find('\0') != std::string::npos) {
      host.emplace("PGHOST", "127.0.0.1");
      port.emplace("PGPORT", refused);
    }
    auto conn = PostgresConnection::connect(c.url, std::chrono::seconds(10));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, c.kind);
    EXPECT_NE(conn.error().message.find(c.text), std::string::npos) << conn.error().message;
    EXPECT_EQ(conn.error().message.find("LOCATION"), std::string::npos) << conn.error().message;
    EXPECT_EQ(conn.error().message.find("S3CRET"), std::string::npos) << conn.error().message;
    auto pool = open_postgres_pool(c.url, schema_, patient);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "connection pool error: " + conn.error().message);
  }
}

TEST(PostgresConnectFailure, WhatWaitingCanMend) {
  struct Case {
    const char* sqlstate;
    const char* message;
    bool needs_password;
    DbErrorKind kind;
  };
  const Case cases[] = {
      // The server answered.
      {"3D000", "FATAL:  database \"x\" does not exist", false, DbErrorKind::Rejected},
      {"28000", "FATAL:  role \"x\" does not exist", false, DbErrorKind::Rejected},
      {"28P01", "FATAL:  password authentication failed for user \"x\"", false, DbErrorKind::Rejected},
      {"42501", "FATAL:  permission denied for database \"x\"", false, DbErrorKind::Rejected},
      {"55000", "FATAL:  database \"template0\" is not currently accepting connections", false,
       DbErrorKind::Rejected},
      {"57P03", "FATAL:  the database system is starting up", false, DbErrorKind::Connection},
      {"57P01", "FATAL:  terminating connection due to administrator command", false, DbErrorKind::Connection},
      {"53300", "FATAL:  sorry, too many clients already", false, DbErrorKind::Connection},
      {"53100", "FATAL:  could not write init file", false, DbErrorKind::Connection},
      {"08006", "FATAL:  connection failure", false, DbErrorKind::Connection},
      {"58030", "FATAL:  could not open file", false, DbErrorKind::Connection},
      {"40001", "FATAL:  could not serialize access", false, DbErrorKind::Connection},
      {"55P03", "FATAL:  could not obtain lock", false, DbErrorKind::Connection},
      // libpq alone.
      {"", "connection to server at \"127.0.0.1\", port 1 failed: Connection refused", false,
       DbErrorKind::Unreachable},
      {"", "connection to server on socket \"/run/postgresql/.s.PGSQL.5432\" failed: No such file or directory",
       false, DbErrorKind::Unreachable},
      {"", "could not translate host name \"db.invalid\" to address: Name or service not known", false,
       DbErrorKind::Unreachable},
      {"", "connection to server at \"10.0.0.1\", port 5432 failed: No route to host", false,
       DbErrorKind::Unreachable},
      {"", "connection to server at \"127.0.0.1\", port 5432 failed: fe_sendauth: no password supplied", true,
       DbErrorKind::Rejected},
      {"", "invalid URI query parameter: \"nope\"", false, DbErrorKind::Rejected},
      {"", "missing \"=\" after \"x\" in connection info string", false, DbErrorKind::Rejected},
      {"", "invalid sslmode value: \"sometimes\"", false, DbErrorKind::Rejected},
      {"", "connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but SSL was required",
       false, DbErrorKind::Rejected},
      {"", "connection to server at \"127.0.0.1\", port 5432 failed: timeout expired", false,
       DbErrorKind::Connection},
      {"", "connection to server at \"127.0.0.1\", port 5432 failed: server closed the connection unexpectedly",
       false, DbErrorKind::Connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_connect_failure(c.sqlstate, c.message, c.needs_password), c.kind);
  }
}

// Every pooled connection has the command time-out: the server cancels a
// statement that runs longer, and the connection goes on serving.
TEST_F(Pg, StatementsRunUnderTheCommandTimeout) {
  {
    auto c = get();
    auto shown = c->query("SHOW statement_timeout", {}, false);
    ASSERT_OK(shown);
    EXPECT_EQ((*shown)[0].text(0).value_or(""), "1min");
  }
  PoolOptions o = postgres_pool_options(1);
  o.command_timeout = std::chrono::milliseconds(200);
  auto pool = open_postgres_pool(url_, schema_, o);
  ASSERT_OK(pool);
  auto c = (*pool)->get();
  ASSERT_OK(c);
  auto slow = (*c)->query("SELECT pg_sleep(5)", {}, false);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "storage error: canceling statement due to statement timeout");
  EXPECT_TRUE((*c)->usable());
  EXPECT_OK((*c)->query("SELECT 1", {}, false));

  // A longer bound for a scope (the migration runner's), and back after it.
  auto inside = with_command_timeout(**c, std::chrono::minutes(30), [&]() -> Result<std::string> {
    KESTAL_TRY_ASSIGN(auto rows, (*c)->query("SHOW statement_timeout", {}, false));
    return rows[0].text(0).value_or("");
  });
  ASSERT_OK(inside);
  EXPECT_EQ(*inside, "30min");
  auto after = (*c)->query("SHOW statement_timeout", {}, false);
  ASSERT_OK(after);
  EXPECT_EQ((*after)[0].text(0).value_or(""), "200ms");
  EXPECT_EQ((*c)->command_timeout(), std::chrono::milliseconds(200));
}

// A stand-in for a server: it completes the start-up and answers simple
// queries (the session settings); the statements after them it answers with
// `reply` at each sync, or never when `reply` is empty (a server that stalls).
testing::LoopbackServer::Serve server_answering(std::string reply) {
  return [reply = std::move(reply)](int c, testing::LoopbackServer& s) {
    const auto be32 = [](const char* p) {
      return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
             (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
    };
    char head[5];
    if (!s.read_exact(c, head, 4)) return;
    std::string body(be32(head) - 4, '\0');
    if (!s.read_exact(c, body.data(), body.size())) return;
    // AuthenticationOk, then ReadyForQuery.
    const char ready[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
    (void)!::write(c, ready, sizeof ready);
    for (;;) {
      if (!s.read_exact(c, head, 5)) return;
      body.assign(be32(head + 1) - 4, '\0');
      if (!s.read_exact(c, body.data(), body.size())) return;
      if (head[0] == 'Q') {
        const char done[] = {'C', 0, 0, 0, 8, 'S', 'E', 'T', 0, 'Z', 0, 0, 0, 5, 'I'};
        (void)!::write(c, done, sizeof done);
      } else if (reply.empty()) {
        return s.hold();
      } else if (head[0] == 'S') {
        (void)!::write(c, reply.data(), reply.size());
      }
    }
  };
}

TEST(PostgresStalledServer, ConnectingGivesUpAfterItsTimeout) {
  testing::LoopbackServer silent([](int, testing::LoopbackServer& s) { s.hold(); });
  const std::string url =
      "postgresql://u@127.0.0.1:" + std::to_string(silent.port()) + "/db?sslmode=disable&gssencmode=disable";
  auto c = PostgresConnection::connect(url, std::chrono::milliseconds(300));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, DbErrorKind::Connection);
  EXPECT_EQ(c.error().message, "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) +
                                   " failed: timeout expired");
  PoolOptions o = postgres_pool_options(1);
  o.connection_timeout = std::chrono::milliseconds(300);
  auto pool = open_postgres_pool(url, "kestal", o);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "connection pool error: timed out waiting for connection: " + c.error().message);
}

TEST(PostgresStalledServer, AStatementWithoutAReplyIsGivenUpAndItsConnectionDropped) {
  testing::LoopbackServer stalls(server_answering(""));
  const std::string url =
      "postgresql://u@127.0.0.1:" + std::to_string(stalls.port()) + "/db?sslmode=disable&gssencmode=disable";
  PoolOptions o = postgres_pool_options(1);
  o.command_timeout = std::chrono::milliseconds(100);
  auto pool = open_postgres_pool(url, "kestal", o);
  ASSERT_OK(pool);
  {
    auto c = (*pool)->get();
    ASSERT_OK(c);
    auto r = (*c)->try_query("SELECT 1", {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbErrorKind::Connection);
    EXPECT_EQ(r.error().message, "no reply from the server within 2100 ms; the connection is dropped");
    EXPECT_FALSE((*c)->usable());
  }
  EXPECT_EQ((*pool)->open_count(), 0u);
}

// An answer that is neither rows nor an error, such as one meant for another
// statement, is an error that says what came, never one without a text.
TEST(PostgresOddServer, AnAnswerThatIsNeitherRowsNorAnErrorIsNamed) {
  // ParseComplete, BindComplete, EmptyQueryResponse, ReadyForQuery.
  const std::string empty_query("1\0\0\0\x04" "2\0\0\0\x04" "I\0\0\0\x04" "Z\0\0\0\x05I", 21);
  testing::LoopbackServer odd(server_answering(empty_query));
  const std::string url =
      "postgresql://u@127.0.0.1:" + std::to_string(odd.port()) + "/db?sslmode=disable&gssencmode=disable";
  auto c = PostgresConnection::connect(url, std::chrono::seconds(10));
  ASSERT_OK(c);
  auto r = (*c)->try_query("SELECT 1", {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().core().message(),
            "storage error: a statement was answered with PGRES_EMPTY_QUERY, neither a result nor an error");
}

TEST(SchemaName, OnlyAsciiLettersDigitsAndUnderscores) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"tenant_01", nullptr},
      {"KESTAL", nullptr},
      {"_", nullptr},
      {"", "config error: Schema name cannot be empty"},
      {"my-schema",
       "config error: Invalid schema name 'my-schema': only alphanumeric characters and underscores are allowed"},
      {"caf\u00e9",
       "config error: Invalid schema name 'caf\u00e9': only alphanumeric characters and underscores are allowed"},
      {"a\"b", "config error: Invalid schema name 'a\"b': only alphanumeric characters and underscores are allowed"},
      {"a b", "config error: Invalid schema name 'a b': only alphanumeric characters and underscores are allowed"},
  };
  for (const auto& k : cases) {
    auto r = validate_schema_name(k.name);
    if (!k.error) {
      EXPECT_TRUE(r) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.error);
    }
  }
  // The server keeps the first 63 bytes of a longer name and drops the rest
  // with only a notice: two long names would open one schema.
  struct Length {
    std::size_t bytes;
    bool accepted;
  };
  for (const Length k : {Length{1, true}, Length{62, true}, Length{63, true}, Length{64, false}, Length{200, false}}) {
    const std::string name = "t" + std::string(k.bytes - 1, '_');
    auto r = validate_schema_name(name);
    EXPECT_EQ(static_cast<bool>(r), k.accepted) << k.bytes;
    if (!r) {
      EXPECT_EQ(r.error().message(), fmt::format("config error: Schema name '{}' is {} bytes long: PostgreSQL names "
                                                 "hold at most 63 bytes",
                                                 name, k.bytes));
    }
  }
  EXPECT_EQ(search_path_statement("tenant_01"), "SET search_path TO \"tenant_01\"");
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

// A server that vanishes without closing the connection must not hang a call
// for the kernel's default two hours: TCP connections probe the peer.
TEST_F(Pg, TcpConnectionsProbeAVanishedServer) {
  if (url_.find("127.0.0.1") == std::string::npos && url_.find("localhost") == std::string::npos)
    GTEST_SKIP() << "the probe is a TCP setting; this server is not reached over TCP";
  auto conn = PostgresConnection::connect(url_, std::chrono::seconds(10));
  ASSERT_OK(conn);
  const int fd = PQsocket((*conn)->handle());
  ASSERT_GE(fd, 0);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace kestal::db
