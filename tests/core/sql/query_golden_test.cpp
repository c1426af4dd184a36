// Statement texts and binds in both dialects, for the shapes the storage
// backends send: reads with chained filters, locks and paging, guarded updates,
// inserts with absent values, multi-row claims, upserts and list tests.
#include <gtest/gtest.h>

#include "golden.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::sql {
namespace {

using testing::Expected;
using testing::Golden;
using testing::ok;

// Pairs statements made with the fluent builders with the exact text and bind list wanted from
// each dialect. reads() and writes() return the cases; the parameterised test at the end builds
// each case once per dialect and hands the result to expect_statement. Postgres text has numbered
// placeholders and double-quoted names, SQLite text has question marks and backticks, and in both
// the binds stand in the order in which the text reaches them. The cases share nothing but the
// constant tables declared here, so they can run in any order.
const Table jobs{"jobs"};
const Table claims{"execution_claims"};
const Table deps{"job_dependencies"};
const Table dead{"dead_letter"};

// An entry goes by position: name, builder, Postgres result, SQLite result. A result without a
// third value expects a cacheable statement. The lambdas capture nothing, since the tables they
// use have namespace scope or are made inside them.
std::vector<Golden> reads() {
  return {
      {"single_row_read",
       ok([](Dialect d) {
         // The limit is a bind like the filter value and comes after it, so it is $2. The text
         // thus stays the same whatever the limit is.
         return Select("jobs", jobs.cols({"cancel_requested", "namespace"}))
             .where(eq(jobs["id"], text("j1")))
             .limit(1)
             .render(d);
       }),
       {R"(SELECT "jobs"."cancel_requested", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2)",
        {text("j1"), int8(1)}},
       {"SELECT `jobs`.`cancel_requested`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?",
        {text("j1"), int8(1)}}},

      {"claim_candidates_locked_lifo",
       ok([](Dialect d) {
         // Chained where calls fold to the left: a second filter gives (A AND B), a third ((A AND
         // B) AND C), and so on, which is why four filters open with four parentheses. SQLite has
         // no row locks, so the lock request leaves no trace in its text. In Postgres, SKIP LOCKED
         // lets concurrent readers pass over rows that another transaction holds instead of
         // waiting for them.
         return Select("jobs", jobs.cols({"id"}))
             .where(eq(jobs["queue"], text("q")))
             .where(eq(jobs["status"], int4(0)))
             .where(le(jobs["scheduled_at"], int8(1000)))
             .where(eq(jobs["namespace"], text("ns")))
             .order_by({desc(jobs["priority"]), desc(jobs["scheduled_at"]), desc(jobs["id"])})
             .limit(50)
             .lock(Lock::ForUpdateSkipLocked)
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" = $4)) ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" DESC, "jobs"."id" DESC LIMIT $5 FOR UPDATE SKIP LOCKED)",
        {text("q"), int4(0), int8(1000), text("ns"), int8(50)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND "
        "(`jobs`.`scheduled_at` <= ?)) AND (`jobs`.`namespace` = ?)) ORDER BY `jobs`.`priority` DESC, "
        "`jobs`.`scheduled_at` DESC, `jobs`.`id` DESC LIMIT ?",
        {text("q"), int4(0), int8(1000), text("ns"), int8(50)}}},

      {"debounce_target_for_update_without_namespace",
       ok([](Dialect d) {
         // all_of folds its list exactly as chained where calls do. IS NULL takes no bind, so the
         // limit follows the status directly as $3. It has to be IS NULL and not a bound null,
         // because a comparison with NULL by = is not true for any row. Plain FOR UPDATE waits for
         // a locked row, unlike the skipping form above.
         return Select("jobs", jobs.cols({"id"}))
             .where(all_of({eq(jobs["debounce_key"], text("k")), eq(jobs["status"], int4(0)),
                            is_null(jobs["namespace"])}))
             .order_by({asc(jobs["created_at"]), asc(jobs["id"])})
             .limit(8)
             .lock(Lock::ForUpdate)
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE ((("jobs"."debounce_key" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" IS NULL)) ORDER BY "jobs"."created_at" ASC, "jobs"."id" ASC LIMIT $3 FOR UPDATE)",
        {text("k"), int4(0), int8(8)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE (((`jobs`.`debounce_key` = ?) AND (`jobs`.`status` = ?)) AND "
        "(`jobs`.`namespace` IS NULL)) ORDER BY `jobs`.`created_at` ASC, `jobs`.`id` ASC LIMIT ?",
        {text("k"), int4(0), int8(8)}}},

      {"grouped_count",
       ok([](Dialect d) {
         // count_of writes count in lower case while count_all writes COUNT(*), and the comparison
         // is exact, so the two spellings must stay as they are. Grouping adds no binds. The
         // status column is selected beside an aggregate, which Postgres allows here because it is
         // also grouped on.
         return Select("jobs", {jobs["status"], count_of(jobs["id"])})
             .where(eq(jobs["queue"], text("q")))
             .where(eq(jobs["namespace"], text("ns")))
             .group_by({jobs["status"]})
             .render(d);
       }),
       {R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."namespace" = $2)) GROUP BY "jobs"."status")",
        {text("q"), text("ns")}},
       {"SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND "
        "(`jobs`.`namespace` = ?)) GROUP BY `jobs`.`status`",
        {text("q"), text("ns")}}},

      {"count_over_id_list",
       ok([](Dialect d) {
         // Postgres receives the whole list as one array bind, so = ANY($1) reads the same for a
         // list of any length. SQLite has no array type and gets one question mark per item: three
         // ids and the status make four binds there against two in Postgres. As that text changes
         // with the length of the list, the SQLite statement is expected not to be cacheable.
         return Select("jobs", {count_all()})
             .where(in_list(jobs["id"], text_list({"a", "b", "c"})))
             .where(ne(jobs["status"], int4(2)))
             .render(d);
       }),
       {R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))",
        {text_list({"a", "b", "c"}), int4(2)}},
       {"SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` != ?))",
        {text("a"), text("b"), text("c"), int4(2)},
        false}},

      {"count_over_empty_id_list",
       ok([](Dialect d) {
         // An empty list matches no row. Postgres gets this from = ANY over an empty array, which
         // still takes $1. SQLite gets the constant 1=0 and no bind for the list, leaving the
         // status as its single bind. The SQLite statement stays marked as not cacheable even
         // though no list items appear in it.
         return Select("jobs", {count_all()})
             .where(in_list(jobs["id"], text_list(std::vector<std::string>{})))
             .where(ne(jobs["status"], int4(2)))
             .render(d);
       }),
       {R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))",
        {text_list(std::vector<std::string>{}), int4(2)}},
       {"SELECT COUNT(*) FROM `jobs` WHERE ((1=0) AND (`jobs`.`status` != ?))", {int4(2)}, false}},

      {"negated_list_as_whole_where",
       ok([](Dialect d) {
         // The word NOT is written with a space in front, so two spaces follow WHERE, and they
         // belong to the expected text. The parentheses after NOT are those of the list test
         // itself, not a second pair.
         return Select("execution_claims", claims.cols({"job_id", "worker_id"}))
             .where(not_(in_list(claims["worker_id"], text_list({"w1", "w2"}))))
             .render(d);
       }),
       {R"(SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM "execution_claims" WHERE  NOT ("execution_claims"."worker_id" = ANY($1)))",
        {text_list({"w1", "w2"})}},
       {"SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  NOT "
        "(`execution_claims`.`worker_id` IN (?, ?))",
        {text("w1"), text("w2")},
        false}},

      {"negated_empty_list_matches_every_row",
       ok([](Dialect d) {
         // The negation of an empty list is true for every row: NOT (1=0) in SQLite, NOT over =
         // ANY of an empty array in Postgres. A caller that passes an empty exclusion list
         // therefore reads the whole table.
         return Select("execution_claims", claims.cols({"job_id"}))
             .where(not_(in_list(claims["worker_id"], text_list(std::vector<std::string>{}))))
             .render(d);
       }),
       {R"(SELECT "execution_claims"."job_id" FROM "execution_claims" WHERE  NOT ("execution_claims"."worker_id" = ANY($1)))",
        {text_list(std::vector<std::string>{})}},
       {"SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE  NOT (1=0)", {}, false}},

      {"not_in_list_forms",
       ok([](Dialect d) {
         // not_in_list has its own form, != ALL or NOT IN, and is not a NOT around the positive
         // test. In the case after this one the list is empty: != ALL over an empty array is true
         // for each row, and SQLite writes 1=1, so that delete removes the whole table.
         return Delete("jobs").where(not_in_list(jobs["status"], int4_list({0, 1}))).render(d);
       }),
       {R"(DELETE FROM "jobs" WHERE ("jobs"."status" != ALL($1)))", {int4_list({0, 1})}},
       {"DELETE FROM `jobs` WHERE (`jobs`.`status` NOT IN (?, ?))", {int4(0), int4(1)}, false}},

      {"empty_not_in_list",
       ok([](Dialect d) { return Delete("jobs").where(not_in_list(jobs["status"], int4_list({}))).render(d); }),
       {R"(DELETE FROM "jobs" WHERE ("jobs"."status" != ALL($1)))", {int4_list({})}},
       {"DELETE FROM `jobs` WHERE (1=1)", {}, false}},

      {"ttl_purge_with_arithmetic",
       ok([](Dialect d) {
         // The sum of two columns takes no bind and gets its own parentheses inside the
         // comparison. With failed_at 1000 and result_ttl_ms 3000 the sum 4000 is below 5000 and
         // the row is selected; with a lifetime of 4000 the sum equals 5000 and the row stays out.
         return Select("dead_letter", {dead["id"]})
             .where(is_not_null(dead["result_ttl_ms"]))
             .where(lt(add(dead["failed_at"], dead["result_ttl_ms"]), int8(5000)))
             .limit(500)
             .render(d);
       }),
       {R"(SELECT "dead_letter"."id" FROM "dead_letter" WHERE (("dead_letter"."result_ttl_ms" IS NOT NULL) AND (("dead_letter"."failed_at" + "dead_letter"."result_ttl_ms") < $1)) LIMIT $2)",
        {int8(5000), int8(500)}},
       {"SELECT `dead_letter`.`id` FROM `dead_letter` WHERE ((`dead_letter`.`result_ttl_ms` IS NOT NULL) AND "
        "((`dead_letter`.`failed_at` + `dead_letter`.`result_ttl_ms`) < ?)) LIMIT ?",
        {int8(5000), int8(500)}}},

      {"overflow_safe_deadline_form",
       ok([](Dialect d) {
         // The timeout is taken from the bound time instead of being added to the start. A huge
         // timeout could push started_at + timeout_ms past 64 bits, while 9000 minus the largest
         // 64-bit value still fits. With a timeout of 3000 the line is 6000, so a row started at
         // 5000 matches and one started at 6000 does not.
         return Select("jobs", {jobs["id"]})
             .where(eq(jobs["status"], int4(1)))
             .where(lt(jobs["started_at"], sub(int8(9000), jobs["timeout_ms"])))
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."status" = $1) AND ("jobs"."started_at" < ($2 - "jobs"."timeout_ms"))))",
        {int4(1), int8(9000)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`status` = ?) AND (`jobs`.`started_at` < (? - "
        "`jobs`.`timeout_ms`)))",
        {int4(1), int8(9000)}}},

      {"keyset_cursor_with_or",
       ok([](Dialect d) {
         // This continues a descending list after the row (77, "k"): older rows match, and so do
         // rows of the same time with a smaller id. The order must use the same two columns, or
         // the cursor would skip or repeat rows with equal times. The value 77 is written twice
         // and bound twice, as $2 and $3, because equal values do not share a placeholder.
         return Select("jobs", {jobs["id"]})
             .where(eq(jobs["namespace"], text("ns")))
             .where(or_(lt(jobs["created_at"], int8(77)),
                        and_(eq(jobs["created_at"], int8(77)), lt(jobs["id"], text("k")))))
             .order_by({desc(jobs["created_at"]), desc(jobs["id"])})
             .limit(20)
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."namespace" = $1) AND (("jobs"."created_at" < $2) OR (("jobs"."created_at" = $3) AND ("jobs"."id" < $4)))) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $5)",
        {text("ns"), int8(77), int8(77), text("k"), int8(20)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`namespace` = ?) AND ((`jobs`.`created_at` < ?) OR "
        "((`jobs`.`created_at` = ?) AND (`jobs`.`id` < ?)))) ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC "
        "LIMIT ?",
        {text("ns"), int8(77), int8(77), text("k"), int8(20)}}},

      {"listing_limit_and_offset",
       ok([](Dialect d) {
         // The limit is written before the offset, so the binds end in 10, 30; the page holds rows
         // 31 to 40 of the ordered result.
         return Select("jobs", {jobs["id"]})
             .where(eq(jobs["status"], int4(3)))
             .where(eq(jobs["namespace"], text("ns")))
             .order_by({desc(jobs["created_at"])})
             .limit(10)
             .offset(30)
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."status" = $1) AND ("jobs"."namespace" = $2)) ORDER BY "jobs"."created_at" DESC LIMIT $3 OFFSET $4)",
        {int4(3), text("ns"), int8(10), int8(30)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`status` = ?) AND (`jobs`.`namespace` = ?)) ORDER BY "
        "`jobs`.`created_at` DESC LIMIT ? OFFSET ?",
        {int4(3), text("ns"), int8(10), int8(30)}}},

      {"offset_without_limit",
       ok([](Dialect d) {
         // SQLite's grammar takes OFFSET only after a LIMIT, so the builder writes LIMIT -1, which
         // SQLite reads as no limit. It is a literal and not a bind, and the two spaces after it
         // are part of the text. Postgres accepts OFFSET alone.
         return Select("jobs", {jobs["id"]}).order_by({desc(jobs["created_at"])}).offset(5).render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" ORDER BY "jobs"."created_at" DESC OFFSET $1)", {int8(5)}},
       {"SELECT `jobs`.`id` FROM `jobs` ORDER BY `jobs`.`created_at` DESC LIMIT -1  OFFSET ?", {int8(5)}}},

      {"paging_unseen_by_the_planner",
       ok([](Dialect d) {
         // In Postgres each bound is wrapped in a sub-select, so the planner meets a subquery
         // where it could otherwise read the number; the cast gives the parameter its type there.
         // SQLite's text is unaffected by the option. The offset -30 is bound as 0, since Postgres
         // rejects negative values. The next case shows the same for the limit: -1 becomes 0 and
         // yields no rows, where SQLite would take a raw -1 as no limit.
         return Select("jobs", {jobs["id"]})
             .where(eq(jobs["status"], int4(3)))
             .order_by({desc(jobs["created_at"])})
             .limit(10)
             .offset(-30)
             .bounds_unseen_by_planner()
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE ("jobs"."status" = $1) ORDER BY "jobs"."created_at" DESC LIMIT (SELECT $2::int8) OFFSET (SELECT $3::int8))",
        {int4(3), int8(10), int8(0)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE (`jobs`.`status` = ?) ORDER BY `jobs`.`created_at` DESC LIMIT ? OFFSET ?",
        {int4(3), int8(10), int8(0)}}},

      {"negative_paging_reads_as_empty",
       ok([](Dialect d) { return Select("jobs", {jobs["id"]}).limit(-1).offset(-7).render(d); }),
       {R"(SELECT "jobs"."id" FROM "jobs" LIMIT $1 OFFSET $2)", {int8(0), int8(0)}},
       {"SELECT `jobs`.`id` FROM `jobs` LIMIT ? OFFSET ?", {int8(0), int8(0)}}},

      {"sum_aggregate",
       ok([](Dialect d) {
         const Table steps{"job_steps"};
         // An aggregate without GROUP BY returns one row even when no step matches, and the sum in
         // it is then NULL, not 0.
         return Select("job_steps", {sum_of(steps["result_len"])})
             .where(eq(steps["job_id"], text("j")))
             .limit(1)
             .render(d);
       }),
       {R"(SELECT sum("job_steps"."result_len") FROM "job_steps" WHERE ("job_steps"."job_id" = $1) LIMIT $2)",
        {text("j"), int8(1)}},
       {"SELECT sum(`job_steps`.`result_len`) FROM `job_steps` WHERE (`job_steps`.`job_id` = ?) LIMIT ?",
        {text("j"), int8(1)}}},

      {"escaped_text_search",
       ok([](Dialect d) {
         // like_contains_pattern puts a backslash before the wildcards of the search text and a %
         // at both ends, so 50%_off becomes %50\%\_off% and is found as those literal characters.
         // SQLite has no default escape character, so the ESCAPE clause is needed for the
         // backslashes to work. The pattern is bound; just the escape character is in the text,
         // spelled differently in each dialect.
         return Select("jobs", {jobs["id"]})
             .where(like_escaped(jobs["error"], text(like_contains_pattern("50%_off"))))
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE ("jobs"."error" LIKE $1 ESCAPE E'\\'))", {text(R"(%50\%\_off%)")}},
       {R"(SELECT `jobs`.`id` FROM `jobs` WHERE (`jobs`.`error` LIKE ? ESCAPE '\'))", {text(R"(%50\%\_off%)")}}},

      {"left_join_and_or_inside_and",
       ok([](Dialect d) {
         const Table m{"topic_messages"};
         const Table dl{"topic_deliveries"};
         // The join condition is written before WHERE, so its "s" is $1 and the topic is $2. The
         // subscription test has to be in the join condition: in WHERE it would drop the messages
         // with no delivery row, which the IS NULL arm is there to find. The other arm takes
         // deliveries that are not acked and whose lease ended at 9 or before.
         return Select("topic_messages", m.cols({"id", "topic"}))
             .left_join("topic_deliveries", all_of({eq(dl["topic"], m["topic"]),
                                                    eq(dl["subscription_name"], text("s")),
                                                    eq(dl["message_id"], m["id"])}))
             .where(eq(m["topic"], text("t")))
             .where(or_(is_null(dl["message_id"]),
                        and_(eq(dl["acked"], boolean(false)), le(dl["lease_expires_at"], int8(9)))))
             .order_by({asc(m["id"])})
             .limit(100)
             .render(d);
       }),
       {R"(SELECT "topic_messages"."id", "topic_messages"."topic" FROM ("topic_messages" LEFT OUTER JOIN "topic_deliveries" ON ((("topic_deliveries"."topic" = "topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = $1)) AND ("topic_deliveries"."message_id" = "topic_messages"."id"))) WHERE (("topic_messages"."topic" = $2) AND (("topic_deliveries"."message_id" IS NULL) OR (("topic_deliveries"."acked" = $3) AND ("topic_deliveries"."lease_expires_at" <= $4)))) ORDER BY "topic_messages"."id" ASC LIMIT $5)",
        {text("s"), text("t"), boolean(false), int8(9), int8(100)}},
       {"SELECT `topic_messages`.`id`, `topic_messages`.`topic` FROM (`topic_messages` LEFT OUTER JOIN "
        "`topic_deliveries` ON (((`topic_deliveries`.`topic` = `topic_messages`.`topic`) AND "
        "(`topic_deliveries`.`subscription_name` = ?)) AND (`topic_deliveries`.`message_id` = "
        "`topic_messages`.`id`))) WHERE ((`topic_messages`.`topic` = ?) AND ((`topic_deliveries`.`message_id` IS "
        "NULL) OR ((`topic_deliveries`.`acked` = ?) AND (`topic_deliveries`.`lease_expires_at` <= ?)))) ORDER BY "
        "`topic_messages`.`id` ASC LIMIT ?",
        {text("s"), text("t"), boolean(false), int8(9), int8(100)}}},

      {"distinct",
       ok([](Dialect d) {
         const Table td{"topic_deliveries"};
         // DISTINCT works on the pair of columns, so one topic can appear once for each of its
         // subscription names.
         return Select("topic_deliveries", td.cols({"topic", "subscription_name"})).distinct().render(d);
       }),
       {R"(SELECT DISTINCT "topic_deliveries"."topic", "topic_deliveries"."subscription_name" FROM "topic_deliveries")",
        {}},
       {"SELECT DISTINCT `topic_deliveries`.`topic`, `topic_deliveries`.`subscription_name` FROM "
        "`topic_deliveries`",
        {}}},

      {"subquery_binds_number_in_text_order",
       ok([](Dialect d) {
         // Numbering runs on through the subquery: status is $1, the inner "x" is $2 and the outer
         // limit is $3. lit writes its 1 into the text, so it takes no number. The inner filter
         // refers to the outer row through "jobs"."id", which works because columns are written
         // with their table.
         return Select("jobs", {jobs["id"]})
             .where(eq(jobs["status"], int4(0)))
             .where(not_(exists(Select("job_dependencies", {lit(int4(1))})
                                    .where(eq(deps["job_id"], jobs["id"]))
                                    .where(ne(deps["depends_on_job_id"], text("x"))))))
             .limit(3)
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."status" = $1) AND  NOT (EXISTS (SELECT 1 FROM "job_dependencies" WHERE (("job_dependencies"."job_id" = "jobs"."id") AND ("job_dependencies"."depends_on_job_id" != $2))))) LIMIT $3)",
        {int4(0), text("x"), int8(3)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`status` = ?) AND  NOT (EXISTS (SELECT 1 FROM "
        "`job_dependencies` WHERE ((`job_dependencies`.`job_id` = `jobs`.`id`) AND "
        "(`job_dependencies`.`depends_on_job_id` != ?))))) LIMIT ?",
        {int4(0), text("x"), int8(3)}}},

      {"negation_as_comparison_operand_keeps_its_scope",
       ok([](Dialect d) {
         // NOT binds more weakly than =, so without the outer parentheses the text would read as
         // NOT over the whole comparison.
         return Select("jobs", {jobs["id"]}).where(eq(not_(jobs["has_deps"]), boolean(true))).render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (( NOT ("jobs"."has_deps")) = $1))", {boolean(true)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE (( NOT (`jobs`.`has_deps`)) = ?)", {boolean(true)}}},

      {"negated_column_and_double_negation_put_the_operand_in_parentheses",
       ok([](Dialect d) {
         // The operand of NOT ends up in exactly one pair of parentheses: a bare column and an
         // inner NOT are given one, while a comparison keeps the pair it already has. The leading
         // space of NOT shows up as two spaces after AND and one after an opening parenthesis.
         return Select("jobs", {jobs["id"]})
             .where(not_(jobs["has_deps"]))
             .where(not_(not_(eq(jobs["status"], int4(0)))))
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE ( NOT ("jobs"."has_deps") AND  NOT ( NOT ("jobs"."status" = $1))))",
        {int4(0)}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ( NOT (`jobs`.`has_deps`) AND  NOT ( NOT (`jobs`.`status` = ?)))",
        {int4(0)}}},

      {"aliased_subquery_over_the_same_table",
       ok([](Dialect d) {
         // Inner and outer select read the same table, so the inner one needs a name of its own.
         // The alias does not rename columns built from jobs; they have to be made with col("p",
         // ...). Written as jobs["status"], the inner filter would refer to the row of the outer
         // select.
         return Select("jobs", {jobs["id"]})
             .where(in_select(jobs["id"], Select("jobs", {col("p", "id")})
                                              .alias("p")
                                              .where(eq(col("p", "status"), int4(4)))))
             .where(eq(jobs["queue"], text("q")))
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."id" IN (SELECT "p"."id" FROM "jobs" AS "p" WHERE ("p"."status" = $1))) AND ("jobs"."queue" = $2)))",
        {int4(4), text("q")}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`id` IN (SELECT `p`.`id` FROM `jobs` AS `p` WHERE "
        "(`p`.`status` = ?))) AND (`jobs`.`queue` = ?))",
        {int4(4), text("q")}}},

      {"row_comparison_binds_in_order",
       ok([](Dialect d) {
         // Rows compare from the left, and the id decides when the times are equal: (4, "z") and
         // (5, "b") are below (5, "c"), while (5, "c") itself is not. This is the same cursor rule
         // as the OR form above, with two binds where that one needs three.
         return Select("jobs", {jobs["id"]})
             .where(eq(jobs["queue"], text("q")))
             .where(lt(row({jobs["created_at"], jobs["id"]}), row({int8(5), text("c")})))
             .render(d);
       }),
       {R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."queue" = $1) AND (("jobs"."created_at", "jobs"."id") < ($2, $3))))",
        {text("q"), int8(5), text("c")}},
       {"SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND ((`jobs`.`created_at`, `jobs`.`id`) < (?, ?)))",
        {text("q"), int8(5), text("c")}}},

      {"union_of_ordered_arms_ordered_by_result_column_names_then_limit_and_offset",
       ok([](Dialect d) {
         // The archived arm has no such flag in its list, so a literal FALSE fills the position of
         // "has_deps". Result columns take their names from the first arm, which is why the final
         // order can use "has_deps".
         const Table arch{"archived_jobs"};
         // With limit 2 and offset 7 the result needs the first 9 merged rows, so no arm can
         // contribute more than 9. Postgres arms are therefore cut at 2 + 7 = 9 each, and this
         // keeps the right rows because the arms are sorted the same way as the whole. SQLite arms
         // get no limit, which leaves four binds against six. After the union the table names are
         // out of scope, so the final ORDER BY drops the qualifier.
         return union_all({Select("jobs", {jobs["id"], jobs["has_deps"]})
                               .where(eq(jobs["queue"], text("q")))
                               .order_by({desc(jobs["id"])}),
                           Select("archived_jobs", {arch["id"], lit(boolean(false))})
                               .where(eq(arch["queue"], text("q")))
                               .order_by({desc(arch["id"])})},
                          {desc(jobs["id"]), asc(jobs["has_deps"])}, 2, 7, d);
       }),
       {R"(SELECT * FROM (SELECT "jobs"."id", "jobs"."has_deps" FROM "jobs" WHERE ("jobs"."queue" = $1) ORDER BY "jobs"."id" DESC LIMIT $2) AS "arm_1" UNION ALL SELECT * FROM (SELECT "archived_jobs"."id", FALSE FROM "archived_jobs" WHERE ("archived_jobs"."queue" = $3) ORDER BY "archived_jobs"."id" DESC LIMIT $4) AS "arm_2" ORDER BY "id" DESC, "has_deps" ASC LIMIT $5 OFFSET $6)",
        {text("q"), int8(9), text("q"), int8(9), int8(2), int8(7)}},
       {"SELECT * FROM (SELECT `jobs`.`id`, `jobs`.`has_deps` FROM `jobs` WHERE (`jobs`.`queue` = ?) ORDER BY "
        "`jobs`.`id` DESC) AS `arm_1` UNION ALL SELECT * FROM (SELECT `archived_jobs`.`id`, FALSE FROM "
        "`archived_jobs` WHERE (`archived_jobs`.`queue` = ?) ORDER BY `archived_jobs`.`id` DESC) AS `arm_2` ORDER BY "
        "`id` DESC, `has_deps` ASC LIMIT ? OFFSET ?",
        {text("q"), text("q"), int8(2), int8(7)}}},

      {"union_without_an_offset_and_a_negative_limit",
       ok([](Dialect d) {
         // The limit -4 counts as 0 in each place where it is written. With no offset the Postgres
         // arms are cut at 0 as well and no OFFSET is written. SQLite has the outer limit as its
         // single bind.
         return union_all({Select("jobs", {jobs["id"]}), Select("archived_jobs", {col("archived_jobs", "id")})},
                          {desc(jobs["id"])}, -4, std::nullopt, d);
       }),
       {R"(SELECT * FROM (SELECT "jobs"."id" FROM "jobs" LIMIT $1) AS "arm_1" UNION ALL SELECT * FROM (SELECT "archived_jobs"."id" FROM "archived_jobs" LIMIT $2) AS "arm_2" ORDER BY "id" DESC LIMIT $3)",
        {int8(0), int8(0), int8(0)}},
       {"SELECT * FROM (SELECT `jobs`.`id` FROM `jobs`) AS `arm_1` UNION ALL SELECT * FROM (SELECT "
        "`archived_jobs`.`id` FROM `archived_jobs`) AS `arm_2` ORDER BY `id` DESC LIMIT ?",
        {int8(0)}}},

      {"quote_characters_are_doubled",
       ok([](Dialect d) {
         // Each dialect doubles its own quote character and leaves the other as it is: Postgres
         // turns the double quote into two and keeps the backtick, SQLite does the reverse. The
         // backslashes in the SQLite literal are C++ escapes and not part of the statement.
         return Select("we\"ird`t", {col("we\"ird`t", "c\"o`l")}).render(d);
       }),
       {R"(SELECT "we""ird`t"."c""o`l" FROM "we""ird`t")", {}},
       {"SELECT `we\"ird``t`.`c\"o``l` FROM `we\"ird``t`", {}}},
  };
}

// Update and Insert lambdas return the render result directly, while Delete goes through ok(). The
// expected cacheable flag follows a pattern in these cases: updates, and inserts that ask for DO
// UPDATE, are not cacheable in either dialect; other inserts and REPLACE are cacheable in SQLite
// alone; deletes are cacheable unless SQLite spells out a list.
std::vector<Golden> writes() {
  return {
      {"guarded_status_move",
       [](Dialect d) {
         // Assignments are written first, so the new status is $1 and the old one, used as the
         // guard, is $4. When two callers try the same move, the second finds status 1 and changes
         // no row, so the number of affected rows tells who won. Assigned names are bare because
         // SET does not take a table qualifier in Postgres.
         return Update("jobs")
             .set("status", int4(1))
             .set("started_at", int8(100))
             .where(eq(jobs["id"], text("j")))
             .where(eq(jobs["status"], int4(0)))
             .render(d);
       },
       {R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))",
        {int4(1), int8(100), text("j"), int4(0)},
        false},
       {"UPDATE `jobs` SET `status` = ?, `started_at` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))",
        {int4(1), int8(100), text("j"), int4(0)},
        false}},

      {"retry_with_arithmetic_and_nulls",
       [](Dialect d) {
         // The counter is raised by the database from its current value, so no earlier read of it
         // is needed and concurrent increments are not lost. The null helpers give real binds with
         // a type, so the three columns are set to NULL and take $4 to $6. This differs from an
         // empty Cell, which removes the assignment.
         return Update("jobs")
             .set("status", int4(0))
             .set("scheduled_at", int8(500))
             .set("retry_count", add(jobs["retry_count"], int4(1)))
             .set("started_at", int8_or_null(std::nullopt))
             .set("completed_at", int8_or_null(std::nullopt))
             .set("error", text_or_null(std::nullopt))
             .where(eq(jobs["id"], text("j")))
             .where(eq(jobs["namespace"], text("ns")))
             .render(d);
       },
       {R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), "started_at" = $4, "completed_at" = $5, "error" = $6 WHERE (("jobs"."id" = $7) AND ("jobs"."namespace" = $8)))",
        {int4(0), int8(500), int4(1), null_of(Type::Int8), null_of(Type::Int8), null_of(Type::Text), text("j"),
         text("ns")},
        false},
       {"UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `retry_count` = (`jobs`.`retry_count` + ?), "
        "`started_at` = ?, `completed_at` = ?, `error` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`namespace` = ?))",
        {int4(0), int8(500), int4(1), null_of(Type::Int8), null_of(Type::Int8), null_of(Type::Text), text("j"),
         text("ns")},
        false}},

      {"update_drops_absent_assignments",
       [](Dialect d) {
         // An empty Cell means leave the column alone: "resource_health" disappears from SET and
         // keeps its stored value. The numbers close up, so "status" is $2 and not $3.
         return Update("workers")
             .set("last_heartbeat", int8(1))
             .set("resource_health", Cell{})
             .set("status", Cell{text("active")})
             .where(eq(col("workers", "worker_id"), text("w")))
             .render(d);
       },
       {R"(UPDATE "workers" SET "last_heartbeat" = $1, "status" = $2 WHERE ("workers"."worker_id" = $3))",
        {int8(1), text("active"), text("w")},
        false},
       {"UPDATE `workers` SET `last_heartbeat` = ?, `status` = ? WHERE (`workers`.`worker_id` = ?)",
        {int8(1), text("active"), text("w")},
        false}},

      {"insert_with_absent_value",
       [](Dialect d) {
         // An absent value lets the column take its default. Postgres writes DEFAULT in the
         // value's place, with no bind. SQLite does not accept that word in VALUES, so the column
         // leaves both lists, and the SQLite text depends on which values are present.
         return Insert("execution_claims", {"job_id", "worker_id", "claimed_at", "epoch"})
             .values({text("j"), text("w"), int8(7), opt_int8(std::nullopt)})
             .render(d);
       },
       {R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, DEFAULT))",
        {text("j"), text("w"), int8(7)},
        false},
       {"INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES (?, ?, ?)",
        {text("j"), text("w"), int8(7)}}},

      {"insert_if_absent",
       [](Dialect d) {
         // With the epoch present both dialects list four columns. The conflict target limits what
         // is ignored: an existing row with this job_id makes the insert do nothing, while a clash
         // on another unique constraint still fails.
         return Insert("execution_claims", {"job_id", "worker_id", "claimed_at", "epoch"})
             .values({text("j"), text("w"), int8(7), opt_int8(3)})
             .on_conflict_do_nothing({"job_id"})
             .render(d);
       },
       {R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4) ON CONFLICT ("job_id") DO NOTHING)",
        {text("j"), text("w"), int8(7), int8(3)},
        false},
       {"INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`, `epoch`) VALUES (?, ?, ?, ?) ON "
        "CONFLICT (`job_id`) DO NOTHING",
        {text("j"), text("w"), int8(7), int8(3)}}},

      {"conflict_without_target",
       [](Dialect d) {
         // Without a target, a clash on any unique constraint of the table is ignored.
         return Insert("dashboard_settings", {"key", "value", "updated_at"})
             .values({text("k"), text("v"), int8(1)})
             .on_conflict_do_nothing()
             .render(d);
       },
       {R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT DO NOTHING)",
        {text("k"), text("v"), int8(1)},
        false},
       {"INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
        {text("k"), text("v"), int8(1)}}},

      {"upsert_with_explicit_set_on_both_dialects",
       [](Dialect d) {
         // The same missing retention behaves differently in the two halves. In the inserted row
         // it is absent, so the column takes its default; in the SET list it is a bound NULL, so a
         // conflict clears the stored value. "created_at" is not in the SET list and keeps its old
         // value on conflict. The three insert binds come first, then the two for SET, with "log"
         // bound twice.
         return Insert("topics", {"name", "mode", "retention_ms", "created_at"})
             .values({text("t"), text("log"), opt_int8(std::nullopt), int8(4)})
             .on_conflict_do_update({"name"}, {{"mode", text("log")}, {"retention_ms", int8_or_null(std::nullopt)}})
             .render(d);
       },
       {R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, DEFAULT, $3) ON CONFLICT ("name") DO UPDATE SET "mode" = $4, "retention_ms" = $5)",
        {text("t"), text("log"), int8(4), text("log"), null_of(Type::Int8)},
        false},
       {"INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?) ON CONFLICT (`name`) DO UPDATE SET "
        "`mode` = ?, `retention_ms` = ?",
        {text("t"), text("log"), int8(4), text("log"), null_of(Type::Int8)},
        false}},

      {"upsert_rebinding_row_values_or_replace",
       [](Dialect d) {
         // The columns to update are given by name, and their values are taken from the row and
         // bound a second time, as $4 and $5. In SQLite the conflict clause gives way to REPLACE,
         // which deletes the clashing row and inserts a new one. Columns missing from the insert
         // then fall back to their defaults there, while DO UPDATE in Postgres leaves them as
         // stored.
         return Insert("queue_state", {"queue_name", "paused", "paused_at"})
             .values({text("q"), boolean(true), int8(9)})
             .replace_on_sqlite()
             .on_conflict_do_update_columns({"queue_name"}, {"paused", "paused_at"})
             .render(d);
       },
       {R"(INSERT INTO "queue_state" ("queue_name", "paused", "paused_at") VALUES ($1, $2, $3) ON CONFLICT ("queue_name") DO UPDATE SET "paused" = $4, "paused_at" = $5)",
        {text("q"), boolean(true), int8(9), boolean(true), int8(9)},
        false},
       {"REPLACE INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, ?)",
        {text("q"), boolean(true), int8(9)}}},

      {"upsert_with_absent_values_closes_up_numbers",
       [](Dialect d) {
         // "args" is absent, so it is DEFAULT in VALUES and is dropped from SET although the
         // update list names it. Of nine columns eight have values, which makes $1 to $8 for the
         // insert and $9 to $16 for the update. On a conflict Postgres therefore keeps the stored
         // args, while REPLACE gives the new SQLite row the column's default.
         return Insert("periodic_tasks", {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled",
                                          "next_run", "timezone"})
             .values({text("n"), text("t"), text("* * * * *"), opt_bytes(std::nullopt), Cell{bytes(Bytes{1, 2})},
                      text("default"), boolean(true), int8(60), opt_text("UTC")})
             .replace_on_sqlite()
             .on_conflict_do_update_columns({"name"}, {"name", "task_name", "cron_expr", "args", "kwargs", "queue",
                                                       "enabled", "next_run", "timezone"})
             .render(d);
       },
       {R"(INSERT INTO "periodic_tasks" ("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "next_run", "timezone") VALUES ($1, $2, $3, DEFAULT, $4, $5, $6, $7, $8) ON CONFLICT ("name") DO UPDATE SET "name" = $9, "task_name" = $10, "cron_expr" = $11, "kwargs" = $12, "queue" = $13, "enabled" = $14, "next_run" = $15, "timezone" = $16)",
        {text("n"), text("t"), text("* * * * *"), bytes(Bytes{1, 2}), text("default"), boolean(true), int8(60),
         text("UTC"), text("n"), text("t"), text("* * * * *"), bytes(Bytes{1, 2}), text("default"), boolean(true),
         int8(60), text("UTC")},
        false},
       {"REPLACE INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `kwargs`, `queue`, `enabled`, `next_run`, "
        "`timezone`) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {text("n"), text("t"), text("* * * * *"), bytes(Bytes{1, 2}), text("default"), boolean(true), int8(60),
         text("UTC")}}},

      {"do_update_with_nothing_to_set_is_do_nothing",
       [](Dialect d) {
         // The one assignment is absent, which would leave SET empty, and that is not valid SQL;
         // the clause becomes DO NOTHING instead. The SQLite statement still counts as not
         // cacheable, unlike an insert that asks for DO NOTHING directly.
         return Insert("topics", {"name", "mode"})
             .values({text("t"), text("log")})
             .on_conflict_do_update({"name"}, {{"mode", std::nullopt}})
             .render(d);
       },
       {R"(INSERT INTO "topics" ("name", "mode") VALUES ($1, $2) ON CONFLICT ("name") DO NOTHING)",
        {text("t"), text("log")},
        false},
       {"INSERT INTO `topics` (`name`, `mode`) VALUES (?, ?) ON CONFLICT (`name`) DO NOTHING",
        {text("t"), text("log")},
        false}},

      {"row_with_every_value_absent",
       [](Dialect d) {
         // Leaving out each absent column would give SQLite empty lists, which it rejects, so both
         // dialects use DEFAULT VALUES and carry no binds.
         return Insert("t", {"a", "b"}).values({std::nullopt, std::nullopt}).render(d);
       },
       {R"(INSERT INTO "t" DEFAULT VALUES)", {}, false},
       {"INSERT INTO `t` DEFAULT VALUES", {}}},

      {"delete_with_two_lists_one_empty",
       ok([](Dialect d) {
         // The empty list adds a false arm to the OR, so the first list alone decides which rows
         // go. Postgres still binds both arrays, while SQLite has "a" as its single bind. The case
         // after this one has no filter and deletes every row of its table.
         return Delete("job_dependencies")
             .where(or_(in_list(deps["job_id"], text_list({"a"})),
                        in_list(deps["depends_on_job_id"], text_list(std::vector<std::string>{}))))
             .render(d);
       }),
       {R"(DELETE FROM "job_dependencies" WHERE (("job_dependencies"."job_id" = ANY($1)) OR ("job_dependencies"."depends_on_job_id" = ANY($2))))",
        {text_list({"a"}), text_list(std::vector<std::string>{})}},
       {"DELETE FROM `job_dependencies` WHERE ((`job_dependencies`.`job_id` IN (?)) OR (1=0))", {text("a")}, false}},

      {"delete_without_where",
       ok([](Dialect d) { return Delete("queue_state").render(d); }),
       {R"(DELETE FROM "queue_state")", {}},
       {"DELETE FROM `queue_state`", {}}},
  };
}

class QueryGolden : public ::testing::TestWithParam<Golden> {};

// The dialect name is passed on so that a failure message shows which of the two texts is wrong. A
// build error in Postgres ends that helper call only, and SQLite is still checked.
TEST_P(QueryGolden, RendersEachDialect) {
  const Golden& g = GetParam();
  testing::expect_statement(g.build(Dialect::Postgres), g.pg, "postgres");
  testing::expect_statement(g.build(Dialect::Sqlite), g.sqlite, "sqlite");
}

// googletest accepts only letters, digits and underscores in these names and rejects duplicates
// within one instantiation, so case names have to follow both rules.
std::string case_name(const ::testing::TestParamInfo<Golden>& info) { return info.param.name; }

// ValuesIn copies the cases out of the temporary vector. Reads and Writes are separate prefixes,
// so a name may appear in both lists without a clash.
INSTANTIATE_TEST_SUITE_P(Reads, QueryGolden, ::testing::ValuesIn(reads()), case_name);
INSTANTIATE_TEST_SUITE_P(Writes, QueryGolden, ::testing::ValuesIn(writes()), case_name);

}  // namespace
}  // namespace kestal::sql
