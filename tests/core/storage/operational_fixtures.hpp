// Helpers of the operational-table suites that run through the Storage seam:
// raw reads and writes for set-up and inspection the seam does not offer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "backend_fixtures.hpp"
#include "kestal/db/rows.hpp"

namespace kestal::testing {

class OperationalTest : public BackendTest {
 protected:
  // Runs SQL text without binds (values written in) on the fixture's own pool.
  void exec(const std::string& text) {
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto done = c->exec_script(text);
    ASSERT_TRUE(done) << done.error().message() << "\n" << text;
  }
  // The integer in the first column of the first row of `text`.
  std::int64_t scalar(const std::string& text) {
    auto c = raw_conn();
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return -1;
    }
    auto rows = c->query(sql::Statement{text, {}, false});
    if (!rows || rows->empty()) {
      ADD_FAILURE() << (rows ? std::string("no row") : rows.error().message()) << "\n" << text;
      return -1;
    }
    auto v = (*rows)[0].i64(0);
    if (!v) {
      ADD_FAILURE() << v.error().message();
      return -1;
    }
    return *v;
  }
  // The text in the first column of the first row of `text`, or "<none>".
  std::string text_of(const std::string& text) {
    auto c = raw_conn();
    if (!c) return "<" + c.error().message() + ">";
    auto rows = c->query(sql::Statement{text, {}, false});
    if (!rows) return "<" + rows.error().message() + ">";
    if (rows->empty()) return "<none>";
    auto v = (*rows)[0].opt_text(0);
    if (!v) return "<" + v.error().message() + ">";
    return v->value_or("<null>");
  }
};

}  // namespace kestal::testing
