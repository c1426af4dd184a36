// PyQueue publish/subscribe: declared topics, subscriptions, the publish
// fan-out (one job per fanout subscription, at most one log message), and the
// log readers (cursor reads and per-message leases). Subscriptions, topics and
// messages are not namespaced; the jobs a publish makes carry the queue's.
// Every storage call runs with the interpreter lock released.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "job.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/fanout.hpp"
#include "kestal/rules/topic.hpp"
#include "kestal/storage/reaper.hpp"
#include "queue.hpp"
#include "queue_records.hpp"

namespace kestal::py {

namespace {

// The two ends that seconds_to_ms_saturating clamps to, since converting a double outside this
// range to an integer is undefined behaviour.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A tuple of new references (each stolen; a null one fails the whole tuple).
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  // If the allocation fails, ok starts out false and the loop below still runs, because the item
  // references belong to this function and must be released even when there is no tuple to put
  // them in.
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  bool ok = static_cast<bool>(tuple);
  // For {a, null, c}, a goes into slot 0, the null clears ok, and c is released by Py_XDECREF,
  // which also tolerates the null itself. The half-filled tuple then releases a when its Ref goes
  // out of scope. Stopping at the first null would leak the items after it.
  for (PyObject* item : items) {
    if (!item) ok = false;
    if (ok)
      PyTuple_SET_ITEM(tuple.get(), i++, item);
    else
      Py_XDECREF(item);
  }
  return ok ? tuple.release() : nullptr;
}

// Turns a borrowed view into a string of its own, so that PublishValues does not depend on the
// argument's buffer. An absent value stays absent, while an empty string stays a present, empty
// one.
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Mode words are read case-sensitively.
bool parse_topic_mode(std::string_view word, TopicMode& out) {
  if (word == "fanout") {
    out = TopicMode::Fanout;
    return true;
  }
  if (word == "log") {
    out = TopicMode::Log;
    return true;
  }
  // A word such as "Fanout" ends up here. The exception is set and out is left as it was, so
  // callers return nullptr at once without reading it.
  raise(PyExc_ValueError,
        "unknown subscription mode '" + std::string(word) + "' (expected 'fanout' or 'log')");
  return false;
}

// seconds (a float) × 1000, truncated toward zero, saturated to 64 bits.
std::int64_t seconds_to_ms_saturating(double seconds) {
  // 1.9996 seconds gives 1999.6 and then 1999. The fraction is dropped, never rounded up.
  const double ms = std::trunc(seconds * 1000.0);
  // The bound is 2^63, which a double holds exactly; kI64Max has no exact double and would round
  // up to this same value. The test is therefore >=, and it must come before the cast. A NaN would
  // fail both comparisons and reach the cast, so the caller has to refuse it first, as
  // instant_after does.
  if (ms >= 9223372036854775808.0) return kI64Max;
  // -2^63 itself fits in 64 bits, hence a strict < here against the >= above.
  if (ms < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(ms);
}

// now + seconds: ValueError on a NaN, an infinity, a negative value or an
// overflowing sum (minus zero passes as zero).
bool instant_after(std::int64_t now, double seconds, const char* not_finite, const char* overflows,
                   std::int64_t& out) {
  // The finite test keeps NaN and infinity away from the conversion. Minus zero compares equal to
  // zero, so it is not caught by the < 0 test.
  if (!std::isfinite(seconds) || seconds < 0) return raise(PyExc_ValueError, not_finite), false;
  // A huge but finite value such as 1e300 is first clamped to kI64Max; added to a positive now, it
  // overflows and becomes a ValueError instead of a wrapped instant. The builtin stores the
  // wrapped sum in out even when it reports overflow, so out means nothing after a false return.
  if (__builtin_add_overflow(now, seconds_to_ms_saturating(seconds), &out))
    return raise(PyExc_ValueError, overflows), false;
  return true;
}

// A duration in whole seconds as milliseconds. Negative durations are refused:
// a negative time limit would time every attempt out at the next reap and a
// negative result lifetime would drop the result at once, as the constructor
// refuses a negative queue-wide result_ttl.
bool seconds_to_ms(std::int64_t seconds, const char* negative, const char* overflows, std::int64_t& out) {
  // Zero is accepted and yields 0 ms, which is distinct from an argument that was not given at
  // all.
  if (seconds < 0) return raise(PyExc_ValueError, negative), false;
  // The largest accepted value is 9223372036854775 seconds, giving 9223372036854775000 ms; one
  // second more no longer fits in 64 bits and is refused. As in instant_after, out must not be
  // used after a false return.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) return raise(PyExc_ValueError, overflows), false;
  return true;
}

// Shared by read_topic_messages and lease_topic_messages, so both give Python the same five fields
// in the same order. Python code unpacks them by position, so reordering or adding one changes
// both methods.
PyObject* message_tuple(const TopicMessage& m) {
  return tuple_of({to_str(m.id), to_bytes(m.payload), to_optional_str(m.metadata), to_optional_str(m.notes),
                   py_int(m.created_at)});
}

// ---- the publish fan-out ----------------------------------------------------

// What a publish writes, read before anything is written: the topic's active
// subscriptions, and whether its message goes to the topic's log (when a log
// subscription is active or the topic is declared as a log topic), kept there
// until `expires_at`.
struct PublishPlan {
  // Holds both kinds of subscription; write_jobs skips the log ones by their is_log flag.
  std::vector<Subscription> subs;
  bool to_log = false;
  // Starts as the publish's own expiry and may be filled from the topic's retention. It governs
  // the log message only, as the jobs are built from PublishValues.
  std::optional<std::int64_t> expires_at;
};

// Makes one or two reads and no write, so it can be abandoned at any point. The topic's
// declaration is looked up only when no active log subscription has already settled that the
// message goes to the log.
Result<PublishPlan> plan_publish(Storage& storage, const PublishValues& p, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto entries, storage.list_active_subscriptions(p.topic));
  // subscription_row_is_log takes the stored entries and yields the plan's subscriptions, whose
  // is_log flag the loop below reads.
  PublishPlan plan{subscription_row_is_log(std::move(entries)), false, p.expires_at};
  // One log subscription is enough, and however many there are, the message is appended once.
  for (const auto& s : plan.subs) plan.to_log = plan.to_log || s.is_log;
  // On this path the declaration is never read, so its retention_ms is not applied here: without
  // an explicit expires, the message is appended with no expiry.
  if (plan.to_log) return plan;
  KESTAL_TRY_ASSIGN(const auto declared, storage.get_topic(p.topic));
  // An undeclared topic, or one declared as fanout, leaves to_log false, and the publish then
  // consists of jobs alone.
  if (!declared || declared->mode != TopicMode::Log) return plan;
  plan.to_log = true;
  // An expiry given by the caller wins over the retention. Otherwise, with now at 1000000 and a
  // retention of 60000, the message expires at 1060000. Only the plan is changed, not p, so the
  // jobs of this publish do not inherit the retention as their own expiry.
  if (!plan.expires_at && declared->retention_ms) plan.expires_at = sat_add(now, *declared->retention_ms);
  return plan;
}

// Appends the publish to the topic's log. With an idempotency key a retried
// publish finds the message its first try appended instead of appending a
// second one.
Result<void> append_message(Storage& storage, const PublishValues& p, const PublishPlan& plan) {
  // Both branches pass plan.expires_at rather than p.expires_at, because only the plan includes
  // the topic's retention.
  if (p.idempotency_key) {
    KESTAL_TRY(storage.append_topic_message_once(p.topic, *p.idempotency_key, p.payload, p.metadata, p.notes,
                                                 plan.expires_at));
  } else {
    KESTAL_TRY(storage.append_topic_message(p.topic, p.payload, p.metadata, p.notes, plan.expires_at));
  }
  return {};
}

// One job per fan-out subscription, in one batch whatever their number.
Result<std::vector<Job>> write_jobs(Storage& storage, const PublishValues& p, const PublishPlan& plan) {
  std::vector<NewJob> jobs;
  // With two fanout subscriptions and one log subscription, this builds two jobs; the log
  // subscriber reads the appended message instead.
  for (const auto& s : plan.subs)
    if (!s.is_log) jobs.push_back(subscription_job(p, s));
  // A topic with only log subscriptions, or with none, needs no job write. It succeeds with an
  // empty list and storage is not called.
  if (jobs.empty()) return std::vector<Job>{};
  // The key has to select the unique variant here just as it selects append_topic_message_once for
  // the log, so that a retry is recognised on both halves of the publish.
  return p.idempotency_key ? storage.enqueue_unique_batch(jobs) : storage.enqueue_batch(jobs);
}

// ---- methods ----------------------------------------------------------------

PyObject* register_subscription(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The methods below share this shape: queue_method supplies the queue's state, parse fills the
  // locals from the Python arguments, the storage call runs, and its result is converted to a
  // Python object. A nullptr return means that a Python exception is already set.
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // The names are matched by position with the variables given to parse, so both lists must
    // change together. The final 3 is the number of required arguments: topic, subscription_name
    // and task_name. The others keep their initial values when omitted.
    static constexpr Params kParams{"PyQueue.register_subscription",
                                    {"topic", "subscription_name", "task_name", "queue", "durable", "owner_worker_id",
                                     "priority", "max_retries", "timeout_ms", "mode"},
                                    3};
    // These defaults are repeated as text in the signature in queue_topic_methods, and the two
    // must agree.
    std::string_view topic, subscription_name, task_name, queue = "default", mode = "fanout";
    bool durable = true;
    std::optional<std::string> owner_worker_id;
    std::optional<std::int32_t> priority, max_retries;
    std::optional<std::int64_t> timeout_ms;
    if (!parse(kParams, args, nargs, kwnames, topic, subscription_name, task_name, queue, durable, owner_worker_id,
               priority, max_retries, timeout_ms, mode))
      return nullptr;
    // An ephemeral subscription is dropped when its owning worker is gone, so without an owner the
    // sweep would have nothing to judge it by.
    if (!durable && !owner_worker_id)
      return raise(PyExc_ValueError, "an ephemeral subscription (durable=false) requires owner_worker_id");
    const std::int64_t created_at = now_ms();
    TopicMode parsed{};
    // The mode is checked before the entry is built or stored, so an unknown word writes nothing.
    if (!parse_topic_mode(mode, parsed)) return nullptr;
    SubEntry sub;
    sub.topic.assign(topic);
    sub.subscription_name.assign(subscription_name);
    sub.task_name.assign(task_name);
    sub.queue.assign(queue);
    // A registration is submitted as active; pausing is a separate call to
    // set_subscription_active.
    sub.active = true;
    sub.durable = durable;
    sub.owner_worker_id = std::move(owner_worker_id);
    sub.created_at = created_at;
    sub.priority = priority;
    sub.max_retries = max_retries;
    sub.timeout_ms = timeout_ms;
    // The stored word is produced from the parsed enum, not copied from the argument, so it is
    // spelled the way topic_mode_text spells it.
    sub.mode = std::string(topic_mode_text(parsed));
    return call_store(Access::Writes, [&] { return q.storage->register_subscription(sub); }, [] { Py_RETURN_NONE; });
  });
}

PyObject* list_subscriptions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_subscriptions", {"topic"}, 0};
    std::optional<std::string_view> topic;
    if (!parse(kParams, args, nargs, kwnames, topic)) return nullptr;
    // A read leaves nothing behind, so a signal may end it midway. Writes go through call_store
    // instead, which is told of them by Access::Writes.
    auto r = read_until_signal([&] {
      // A paused subscription therefore appears only in the unfiltered list, where the active
      // field tells it apart.
      return topic ? q.storage->list_active_subscriptions(*topic) : q.storage->list_subscriptions();
    });
    if (!r) return raise_core(r.error());
    return to_list(*r, [](const SubEntry& s) {
      return tuple_of({to_str(s.topic), to_str(s.subscription_name), to_str(s.task_name), to_str(s.queue),
                       py_bool(s.active), py_bool(s.durable)});
    });
  });
}

PyObject* unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.unsubscribe", {"topic", "subscription_name"}, 2};
    std::string_view topic, subscription_name;
    if (!parse(kParams, args, nargs, kwnames, topic, subscription_name)) return nullptr;
    // Finding nothing to remove is an ordinary False; a storage error is what raises.
    return call_store(Access::Writes, [&] { return q.storage->unsubscribe(topic, subscription_name); },
                      [](bool removed) { return py_bool(removed); });
  });
}

PyObject* set_subscription_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_subscription_active", {"topic", "subscription_name", "active"}, 3};
    std::string_view topic, subscription_name;
    // All three arguments are required, so this initial value is replaced whenever parse succeeds.
    bool active = false;
    if (!parse(kParams, args, nargs, kwnames, topic, subscription_name, active)) return nullptr;
    // Publishing looks at active subscriptions only, so a paused one gets no jobs for what is
    // published meanwhile. Pausing the last active log subscription also stops messages from
    // reaching the log, unless the topic is declared as a log topic.
    return call_store(
        Access::Writes, [&] { return q.storage->set_subscription_active(topic, subscription_name, active); },
        [](bool changed) { return py_bool(changed); });
  });
}

PyObject* topic_backlog_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // The method takes no arguments, yet parse is still called so that stray ones are refused.
    static constexpr Params kParams{"PyQueue.topic_backlog_stats", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->topic_backlog_stats(); });
    if (!r) return raise_core(r.error());
    return to_list(*r, [](const SubscriptionBacklog& b) {
      // Ten fields read by position in Python. The last is None when the subscription has no
      // oldest pending age to report.
      return tuple_of({to_str(b.topic), to_str(b.subscription_name), to_str(b.task_name), to_str(b.queue),
                       py_bool(b.active), py_bool(b.durable), py_int(b.pending), py_int(b.running), py_int(b.dead),
                       to_optional_int(b.oldest_pending_age_ms)});
    });
  });
}

// The reading half of cursor consumption. Since reading does not move the cursor, a consumer that
// stops before calling ack_topic_cursor gets the same messages again, and should process them
// before it acknowledges.
PyObject* read_topic_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.read_topic_messages", {"topic", "subscription_name", "limit"}, 3};
    std::string_view topic, subscription_name;
    std::int64_t limit = 0;
    if (!parse(kParams, args, nargs, kwnames, topic, subscription_name, limit)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->read_topic_messages(topic, subscription_name, limit); });
    if (!r) return raise_core(r.error());
    return to_list(*r, message_tuple);
  });
}

PyObject* ack_topic_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.ack_topic_cursor", {"topic", "subscription_name", "cursor"}, 3};
    std::string_view topic, subscription_name, cursor;
    if (!parse(kParams, args, nargs, kwnames, topic, subscription_name, cursor)) return nullptr;
    // False means that the cursor stayed where it was, which is a normal answer and not an error.
    return call_store(Access::Writes, [&] { return q.storage->ack_topic_cursor(topic, subscription_name, cursor); },
                      [](bool moved) { return py_bool(moved); });
  });
}

// The alternative to cursor reads: messages are handed out for a limited time and settled one by
// one with ack_message or nack_message.
PyObject* lease_topic_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.lease_topic_messages",
                                    {"topic", "subscription_name", "limit", "visibility_ms"}, 4};
    std::string_view topic, subscription_name;
    std::int64_t limit = 0, visibility_ms = 0;
    if (!parse(kParams, args, nargs, kwnames, topic, subscription_name, limit, visibility_ms)) return nullptr;
    // It returns messages but is a write, because taking a lease is recorded in storage. The clock
    // is read inside the call, so the lease is timed from when the storage call is made and not
    // from when the arguments were parsed.
    return call_store(
        Access::Writes,
        [&] { return q.storage->lease_topic_messages(topic, subscription_name, limit, visibility_ms, now_ms()); },
        [](const std::vector<LeasedMessage>& leased) {
          // Only the message part of each lease is exposed, which keeps the result identical in
          // shape to that of read_topic_messages.
          return to_list(leased, [](const LeasedMessage& l) { return message_tuple(l.message); });
        });
  });
}

// ack_message and nack_message: the same arguments and shape.
template <class Call>
PyObject* settle(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Call call) {
  // The callers differ only in params, which carries the method's name, and in call, which picks
  // the storage operation. Parsing, error handling and the bool result are common, so a change
  // here affects both ack_message and nack_message.
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    std::string_view topic, subscription_name, message_id;
    if (!parse(params, args, nargs, kwnames, topic, subscription_name, message_id)) return nullptr;
    return call_store(Access::Writes, [&] { return call(*q.storage, topic, subscription_name, message_id); },
                      [](bool settled) { return py_bool(settled); });
  });
}

PyObject* ack_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Kept separate from nack_message's otherwise equal table because of the method name it carries.
  static constexpr Params kParams{"PyQueue.ack_message", {"topic", "subscription_name", "message_id"}, 3};
  return settle(self, kParams, args, nargs, kwnames,
                [](Storage& s, std::string_view t, std::string_view n, std::string_view m) {
                  // The Python method has no argument for this last parameter, so it is left
                  // empty; nack_message does the same.
                  return s.ack_message(t, n, m, std::nullopt);
                });
}

PyObject* nack_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.nack_message", {"topic", "subscription_name", "message_id"}, 3};
  return settle(self, kParams, args, nargs, kwnames,
                [](Storage& s, std::string_view t, std::string_view n, std::string_view m) {
                  return s.nack_message(t, n, m, std::nullopt);
                });
}

PyObject* topic_log_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.topic_log_stats", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->topic_log_stats(); });
    if (!r) return raise_core(r.error());
    return to_list(*r, [](const SubscriptionLag& l) {
      // The cursor and the age are each None when absent, so Python code must not assume a string
      // or a number there.
      return tuple_of({to_str(l.topic), to_str(l.subscription_name), to_optional_str(l.cursor), py_int(l.lag),
                       to_optional_int(l.oldest_unacked_age_ms)});
    });
  });
}

PyObject* declare_topic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.declare_topic", {"name", "mode", "retention_ms"}, 2};
    std::string_view name, mode;
    std::optional<std::int64_t> retention_ms;
    if (!parse(kParams, args, nargs, kwnames, name, mode, retention_ms)) return nullptr;
    TopicMode parsed{};
    // Uses the same words as a subscription's mode, but the topic's mode is independent of it: a
    // topic declared as log may still have fanout subscriptions, and a publish then writes both a
    // message and jobs.
    if (!parse_topic_mode(mode, parsed)) return nullptr;
    // retention_ms is accepted with either mode, but plan_publish consults it only for a log topic
    // without an active log subscription.
    return call_store(Access::Writes, [&] { return q.storage->declare_topic(name, parsed, retention_ms); },
                      [] { Py_RETURN_NONE; });
  });
}

PyObject* list_declared_topics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_declared_topics", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->list_declared_topics(); });
    if (!r) return raise_core(r.error());
    return to_list(*r, [](const DeclaredTopic& t) {
      // The mode goes out as its word rather than as a number, through the same topic_mode_text
      // that register_subscription uses.
      return tuple_of({to_str(t.name), to_str(topic_mode_text(t.mode)), to_optional_int(t.retention_ms),
                       py_int(t.created_at)});
    });
  });
}

PyObject* reap_ephemeral_subscriptions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.reap_ephemeral_subscriptions", {"worker_id"}, 0};
    std::optional<std::string> worker_id;
    if (!parse(kParams, args, nargs, kwnames, worker_id)) return nullptr;
    // The count alone does not tell a sweep that found nothing from one skipped because another
    // worker leads; both give 0.
    return call_store(Access::Writes, [&] { return reap_ephemeral_subscriptions_if_elected(*q.storage, worker_id); },
                      [](std::uint64_t n) { return py_uint(n); });
  });
}

// Works in three stages: check the arguments and gather them in PublishValues, plan by reading the
// topic's subscriptions, then write the log message, if there is one, before the jobs. An invalid
// argument raises before storage is touched.
PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.publish",
                                    {"topic", "payload", "idempotency_key", "metadata", "notes", "priority",
                                     "delay_seconds", "max_retries", "timeout", "expires", "result_ttl"},
                                    2};
    std::string_view topic;
    PublishValues p;
    std::optional<std::string_view> idempotency_key, metadata, notes;
    std::optional<std::int32_t> priority, max_retries;
    std::optional<double> delay_seconds, expires;
    std::optional<std::int64_t> timeout, result_ttl;
    if (!parse(kParams, args, nargs, kwnames, topic, p.payload, idempotency_key, metadata, notes, priority,
               delay_seconds, max_retries, timeout, expires, result_ttl))
      return nullptr;
    // The clock is read once, so the schedule, the expiry and the retention share one base. With
    // now at 10000, a delay_seconds of 1.5 schedules at 11500 and an expires of 60 gives 70000.
    // The expiry counts from the publish, not from the delayed start.
    const std::int64_t now = now_ms();
    p.scheduled_at = now;
    // The result goes straight into p.scheduled_at, which holds now when no delay is given. On
    // failure its value does not matter, because p is discarded with the return.
    if (delay_seconds && !instant_after(now, *delay_seconds, "delay_seconds must be a finite non-negative number",
                                        "delay_seconds too large, would overflow", p.scheduled_at))
      return nullptr;
    if (expires) {
      std::int64_t at = 0;
      if (!instant_after(now, *expires, "expires must be a finite non-negative number",
                         "expires too large, would overflow", at))
        return nullptr;
      p.expires_at = at;
    }
    // Whole seconds, unlike the fractional delay_seconds and expires. None leaves the field unset,
    // whereas 0 is passed on as 0 ms.
    if (result_ttl) {
      std::int64_t ms = 0;
      if (!seconds_to_ms(*result_ttl, "result_ttl must be non-negative", "result_ttl too large, would overflow", ms))
        return nullptr;
      p.result_ttl_ms = ms;
    }
    // Given here in seconds, so 30 becomes 30000, while register_subscription takes its timeout_ms
    // already in milliseconds.
    if (timeout) {
      std::int64_t ms = 0;
      if (!seconds_to_ms(*timeout, "timeout must be non-negative", "timeout too large, would overflow", ms))
        return nullptr;
      p.timeout_ms = ms;
    }
    p.topic.assign(topic);
    p.idempotency_key = owned(idempotency_key);
    p.metadata = owned(metadata);
    p.notes = owned(notes);
    p.namespace_ = q.ns;
    p.priority = priority;
    p.max_retries = max_retries;
    // The queue's defaults travel beside the publish's own values instead of being merged into
    // them, so that subscription_job still sees which settings the caller really gave.
    p.default_priority = q.default_priority;
    p.default_max_retries = q.default_retry;
    // The queue keeps this default in seconds, so 300 becomes 300000. It saturates instead of
    // raising, since it is not an argument of this call.
    p.default_timeout_ms = sat_mul(q.default_timeout, 1000);

    // The reads store nothing: a signal ends them wherever they wait, as it
    // ends any read. The message goes to the log as any lone write does. A
    // message in the log is a publish under way: its jobs are then written
    // whatever a signal says, so that a stop never keeps one without the
    // other. Otherwise they go as a batch does: a signal stops them before
    // their commit, and once it has gone out their answer is awaited the time
    // the store may take to store them, so that the call tells what was stored.
    auto plan = read_until_signal([&] { return plan_publish(*q.storage, p, now); });
    if (!plan) return raise_core(plan.error());
    Result<std::vector<Job>> jobs;
    if (plan->to_log) {
      // If the append fails, the publish ends here with no job written. The reverse order could
      // leave jobs running for a message that the log never received.
      if (auto appended = without_gil_until_signal([&] { return append_message(*q.storage, p, *plan); }); !appended)
        return raise_core(appended.error());
      jobs = without_gil([&] { return write_jobs(*q.storage, p, *plan); });
    } else {
      jobs = without_gil_until_signal([&] { return write_jobs(*q.storage, p, *plan); }, SentCommands::Awaited);
    }
    if (!jobs) return raise_core(jobs.error());
    // The size and the first id must be taken before the jobs are moved into wrap_jobs below.
    // front() is undefined on an empty vector, hence the test, and an empty result is normal for a
    // topic without fanout subscriptions.
    StoredBatch publish{"the publish", jobs->size(), jobs->empty() ? std::string() : jobs->front().id,
                        plan->to_log};
    return after_store(publish, [&] { return wrap_jobs(st, std::move(*jobs)); });
  });
}

}  // namespace

// Stands outside the unnamed namespace so that other source files can refer to it. CPython takes
// the text before the "--" line of each docstring as the method's signature for introspection, so
// it must follow the Params tables and their defaults. The flags must match the args, nargs,
// kwnames form of the functions, and the null entry at the end marks where the table stops.
PyMethodDef queue_topic_methods[] = {
    {"register_subscription", KESTAL_FASTCALL(register_subscription), METH_FASTCALL | METH_KEYWORDS,
     "register_subscription($self, topic, subscription_name, task_name, queue=\"default\", durable=True, "
     "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")\n--\n\n"
     "Insert or update a topic subscription (idempotent on topic + name).\n\n"
     "`priority`, `max_retries` and `timeout_ms` (already in milliseconds) persist the subscriber task's own\n"
     "delivery settings, so that a process that only produces can apply them without loading the task."},
    {"list_subscriptions", KESTAL_FASTCALL(list_subscriptions), METH_FASTCALL | METH_KEYWORDS,
     "list_subscriptions($self, topic=None)\n--\n\n"
     "List subscriptions \xe2\x80\x94 all of them, or only a topic's active ones."},
    {"unsubscribe", KESTAL_FASTCALL(unsubscribe), METH_FASTCALL | METH_KEYWORDS,
     "unsubscribe($self, topic, subscription_name)\n--\n\nRemove a subscription. Returns false if none matched."},
    {"set_subscription_active", KESTAL_FASTCALL(set_subscription_active), METH_FASTCALL | METH_KEYWORDS,
     "set_subscription_active($self, topic, subscription_name, active)\n--\n\n"
     "Pause (false) or resume (true) a subscription without unregistering it."},
    {"topic_backlog_stats", KESTAL_FASTCALL(topic_backlog_stats), METH_FASTCALL | METH_KEYWORDS,
     "topic_backlog_stats($self)\n--\n\n"
     "Per-subscription job backlog: pending, running and dead counts and the oldest pending job's age."},
    {"read_topic_messages", KESTAL_FASTCALL(read_topic_messages), METH_FASTCALL | METH_KEYWORDS,
     "read_topic_messages($self, topic, subscription_name, limit)\n--\n\n"
     "Messages after a log subscription's cursor, oldest first, `<= limit`; the cursor is resolved\n"
     "server-side. Reading does not move the cursor."},
    {"ack_topic_cursor", KESTAL_FASTCALL(ack_topic_cursor), METH_FASTCALL | METH_KEYWORDS,
     "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\n"
     "Advance a log subscription's cursor to `cursor` (monotonic). Returns false when nothing advanced."},
    {"lease_topic_messages", KESTAL_FASTCALL(lease_topic_messages), METH_FASTCALL | METH_KEYWORDS,
     "lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)\n--\n\n"
     "Lease up to `limit` available messages for `visibility_ms`; state is tracked per message, so a nack or\n"
     "the end of a lease redelivers just that message."},
    {"ack_message", KESTAL_FASTCALL(ack_message), METH_FASTCALL | METH_KEYWORDS,
     "ack_message($self, topic, subscription_name, message_id)\n--\n\n"
     "Ack one leased message \xe2\x80\x94 done, never redelivered. False if nothing to ack."},
    {"nack_message", KESTAL_FASTCALL(nack_message), METH_FASTCALL | METH_KEYWORDS,
     "nack_message($self, topic, subscription_name, message_id)\n--\n\n"
     "Nack one leased message \xe2\x80\x94 redeliver it now. False if nothing to nack."},
    {"topic_log_stats", KESTAL_FASTCALL(topic_log_stats), METH_FASTCALL | METH_KEYWORDS,
     "topic_log_stats($self)\n--\n\nPer-log-subscription lag snapshot."},
    {"declare_topic", KESTAL_FASTCALL(declare_topic), METH_FASTCALL | METH_KEYWORDS,
     "declare_topic($self, name, mode, retention_ms=None)\n--\n\n"
     "Declare a topic (idempotent). A declared log topic keeps its publishes even while it has no\n"
     "subscriber; `retention_ms` bounds how long such a backlog is kept."},
    {"list_declared_topics", KESTAL_FASTCALL(list_declared_topics), METH_FASTCALL | METH_KEYWORDS,
     "list_declared_topics($self)\n--\n\nEvery declared topic: `(name, mode, retention_ms, created_at)`."},
    {"reap_ephemeral_subscriptions", KESTAL_FASTCALL(reap_ephemeral_subscriptions), METH_FASTCALL | METH_KEYWORDS,
     "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\n"
     "Drop the ephemeral subscriptions whose owning worker is gone. Called on the heartbeat cadence after\n"
     "reap_dead_workers; only the elected leader sweeps (a non-leader gets 0), with `worker_id` as its owner\n"
     "in the election. Without a worker id the sweep always runs."},
    {"publish", KESTAL_FASTCALL(publish), METH_FASTCALL | METH_KEYWORDS,
     "publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
     "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)\n--\n\n"
     "Publish a payload to a topic: one job per active subscription. Returns the created jobs, an empty\n"
     "list when nothing is subscribed."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
