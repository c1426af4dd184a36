/*
 * Translates executor messages to and from their JSON header lines. One field table per message
 * type serves both directions, so reading and writing cannot drift apart. Encoding picks the table
 * by the variant's held type, and decoding picks it by the position of the type tag. Payload bytes
 * are not part of the header; it only declares their length, which payload_len returns for the
 * frame code.
 */
#include "kestal/protocol/executor_message.hpp"

#include <array>

#include "overload.hpp"
#include "tagged_header.hpp"
#include "wire_enums.hpp"

namespace kestal::protocol {

namespace {

using detail::Overload;
using json::member;
using json::Presence;
using M = ExecutorMessage;

// The order is fixed: type_name indexes this array with the variant's index, and the decoder's
// switch uses the same positions. A new type must take the same place in all three.
constexpr std::array<std::string_view, 9> kTags = {
    "hello", "heartbeat", "progress", "task_log", "success", "failure", "cancelled", "step_commit", "slept"};

// Field tables, in wire order, for reading and writing alike. Defaulted
// fields are optional (null = none) except capabilities, whose null is
// refused; the positional form may leave off only a trailing lease, and the
// hello's capabilities and token. The lease, the token and a step commit's
// wake_at are left out of a written header while absent.
constexpr auto kHello = json::record<M::Hello>(
    "variant ExecutorMessage::Hello", 6,
    member("executor_id", &M::Hello::executor_id), member("sdk", &M::Hello::sdk),
    member("version", &M::Hello::version), member("tasks", &M::Hello::tasks),
    member("slots", &M::Hello::slots), member("protocol_version", &M::Hello::protocol_version),
    member("capabilities", &M::Hello::capabilities, Presence::Default),
    member("token", &M::Hello::token, Presence::OmitWhenNone));
// Has neither a job nor a lease, which is why job_id() and lease() return null for it.
constexpr auto kHeartbeat = json::record<M::Heartbeat>(
    "variant ExecutorMessage::Heartbeat", 1, member("free_slots", &M::Heartbeat::free_slots));
// The 2 matches the fields ahead of the lease, job_id and progress.
constexpr auto kProgress = json::record<M::Progress>(
    "variant ExecutorMessage::Progress", 2, member("job_id", &M::Progress::job_id),
    member("progress", &M::Progress::progress), member("lease", &M::Progress::lease, Presence::OmitWhenNone));
// The 5 takes in extra_len, so a positional log must still fill that place, with null when there
// is no extra. Only the lease after it can be left off.
constexpr auto kTaskLog = json::record<M::TaskLog>(
    "variant ExecutorMessage::TaskLog", 5, member("job_id", &M::TaskLog::job_id),
    member("task_name", &M::TaskLog::task_name), member("level", &M::TaskLog::level),
    member("message", &M::TaskLog::message),
    member("extra_len", &M::TaskLog::extra_len, Presence::Default),
    member("lease", &M::TaskLog::lease, Presence::OmitWhenNone));
// result_len is optional so that a task without a result differs from one whose result is zero
// bytes long. No retry count is sent; the prefork reader adds it from its slot record.
constexpr auto kSuccess = json::record<M::Success>(
    "variant ExecutorMessage::Success", 4, member("job_id", &M::Success::job_id),
    member("result_len", &M::Success::result_len, Presence::Default),
    member("task_name", &M::Success::task_name), member("wall_time_ns", &M::Success::wall_time_ns),
    member("lease", &M::Success::lease, Presence::OmitWhenNone));
// Carries both retry counts and the should_retry and timed_out flags, so a result can be built
// from the frame alone. Two fields, lease and declined, follow the 8 and are left out of a written
// header while absent.
constexpr auto kFailure = json::record<M::Failure>(
    "variant ExecutorMessage::Failure", 8, member("job_id", &M::Failure::job_id),
    member("error", &M::Failure::error), member("retry_count", &M::Failure::retry_count),
    member("max_retries", &M::Failure::max_retries), member("task_name", &M::Failure::task_name),
    member("wall_time_ns", &M::Failure::wall_time_ns), member("should_retry", &M::Failure::should_retry),
    member("timed_out", &M::Failure::timed_out), member("lease", &M::Failure::lease, Presence::OmitWhenNone),
    member("declined", &M::Failure::declined, Presence::OmitWhenNone));
// Like a success it sends no retry count, so whoever receives it has to know that from elsewhere.
constexpr auto kCancelled = json::record<M::Cancelled>(
    "variant ExecutorMessage::Cancelled", 3, member("job_id", &M::Cancelled::job_id),
    member("task_name", &M::Cancelled::task_name), member("wall_time_ns", &M::Cancelled::wall_time_ns),
    member("lease", &M::Cancelled::lease, Presence::OmitWhenNone));
// payload_len is required here, unlike the lengths of a success or a task log, so a commit without
// data has to say 0. wake_at stands before it, so the positional form must keep its place even
// when there is no wake time.
constexpr auto kStepCommit = json::record<M::StepCommit>(
    "variant ExecutorMessage::StepCommit", 6, member("job_id", &M::StepCommit::job_id),
    member("seq", &M::StepCommit::seq), member("step_key", &M::StepCommit::step_key),
    member("kind", &M::StepCommit::kind, Presence::Required, detail::StepKindCodec{}),
    member("wake_at", &M::StepCommit::wake_at, Presence::OmitWhenNone),
    member("payload_len", &M::StepCommit::payload_len),
    member("lease", &M::StepCommit::lease, Presence::OmitWhenNone));
// wake_at is required here, while in a step commit it may be absent.
constexpr auto kSlept = json::record<M::Slept>(
    "variant ExecutorMessage::Slept", 4, member("job_id", &M::Slept::job_id),
    member("task_name", &M::Slept::task_name), member("wake_at", &M::Slept::wake_at),
    member("wall_time_ns", &M::Slept::wall_time_ns), member("lease", &M::Slept::lease, Presence::OmitWhenNone));

}  // namespace

// Valid for as long as kTags follows the order of the variant's alternatives.
std::string_view ExecutorMessage::type_name() const { return kTags[value.index()]; }

// Only task logs, successes and step commits can declare a payload; an absent length counts as 0.
// A new type that carries bytes needs its own case, since the generic one would report 0 and leave
// its payload unread in the stream.
std::uint64_t ExecutorMessage::payload_len() const {
  return std::visit(Overload{
                        [](const TaskLog& m) { return m.extra_len.value_or(0); },
                        [](const Success& m) { return m.result_len.value_or(0); },
                        [](const StepCommit& m) { return m.payload_len; },
                        [](const auto&) { return std::uint64_t{0}; },
                    },
                    value);
}

// Null marks a message that belongs to no job, which callers use to pass over it. Otherwise the
// pointer leads into this message and lasts only as long as it does. A new type without a job_id
// field needs its own case, or the generic one will not compile.
const std::string* ExecutorMessage::job_id() const {
  return std::visit(Overload{
                        [](const Hello&) -> const std::string* { return nullptr; },
                        [](const Heartbeat&) -> const std::string* { return nullptr; },
                        [](const auto& m) -> const std::string* { return &m.job_id; },
                    },
                    value);
}

// Two levels of absence: a null pointer means the type has no lease field, while an empty optional
// means the field exists but no lease was given.
const std::optional<std::string>* ExecutorMessage::lease() const {
  return std::visit(Overload{
                        [](const Hello&) -> const std::optional<std::string>* { return nullptr; },
                        [](const Heartbeat&) -> const std::optional<std::string>* { return nullptr; },
                        [](const auto& m) -> const std::optional<std::string>* { return &m.lease; },
                    },
                    value);
}

// Writes the type tag first and then the fields of the matching table. The lengths come from the
// message as they stand and are not compared with a payload here.
std::string encode_executor_header(const ExecutorMessage& msg) {
  std::string out;
  // Room for a short header up front saves regrowing the string; longer ones still grow as needed.
  out.reserve(128);
  json::ObjectWriter w(out);
  w.field("type", msg.type_name());
  std::visit(Overload{
                 [&](const M::Hello& m) { kHello.write_fields(w, m); },
                 [&](const M::Heartbeat& m) { kHeartbeat.write_fields(w, m); },
                 [&](const M::Progress& m) { kProgress.write_fields(w, m); },
                 [&](const M::TaskLog& m) { kTaskLog.write_fields(w, m); },
                 [&](const M::Success& m) { kSuccess.write_fields(w, m); },
                 [&](const M::Failure& m) { kFailure.write_fields(w, m); },
                 [&](const M::Cancelled& m) { kCancelled.write_fields(w, m); },
                 [&](const M::StepCommit& m) { kStepCommit.write_fields(w, m); },
                 [&](const M::Slept& m) { kSlept.write_fields(w, m); },
             },
             msg.value);
  w.end();
  return out;
}

json::Expected<ExecutorMessage> decode_executor_header(std::string_view line) {
  auto decode = [](const json::Reader& r, const detail::TaggedHeader& h) -> json::Expected<M> {
    switch (h.variant) {
      case 0: return detail::read_variant<M, M::Hello>(r, h, kHello);
      case 1: return detail::read_variant<M, M::Heartbeat>(r, h, kHeartbeat);
      case 2: return detail::read_variant<M, M::Progress>(r, h, kProgress);
      case 3: return detail::read_variant<M, M::TaskLog>(r, h, kTaskLog);
      case 4: return detail::read_variant<M, M::Success>(r, h, kSuccess);
      case 5: return detail::read_variant<M, M::Failure>(r, h, kFailure);
      case 6: return detail::read_variant<M, M::Cancelled>(r, h, kCancelled);
      case 7: return detail::read_variant<M, M::StepCommit>(r, h, kStepCommit);
      // The default stands for position 8, the last tag. A tag added after it needs its own case,
      // or it would be read as a Slept.
      default: return detail::read_variant<M, M::Slept>(r, h, kSlept);
    }
  };
  return detail::read_header_line<M>(line, "ExecutorMessage", kTags, decode);
}

// Derives extra_len from the data so the two agree: 12 bytes of extra give a length of 12, an
// empty extra gives 0, and no extra leaves the length absent with an empty payload.
std::pair<ExecutorMessage, Bytes> build_task_log_frame(std::string job_id, std::string task_name,
                                                       std::string level, std::string message,
                                                       const std::optional<Bytes>& extra) {
  // The last value is the lease, which is left unset here.
  M::TaskLog log{std::move(job_id), std::move(task_name), std::move(level), std::move(message),
                 extra ? std::optional<std::uint64_t>(extra->size()) : std::nullopt, std::nullopt};
  return {M{std::move(log)}, extra.value_or(Bytes{})};
}

}  // namespace kestal::protocol
