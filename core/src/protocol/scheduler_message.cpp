/*
 * Encodes scheduler messages as JSON header text and decodes them back. A field table for each
 * variant but the empty shutdown drives both directions, so a member is named in a single place.
 * Encoding writes the type tag and then visits the variant; decoding finds the tag's index, then
 * runs the held members through the table for that index. The tag list, the variant's alternatives
 * and the case numbers in the decoder share one order and have to change together.
 */
#include "kestal/protocol/scheduler_message.hpp"

#include <algorithm>
#include <array>

#include "overload.hpp"
#include "tagged_header.hpp"

namespace kestal::protocol {

namespace {

using detail::NullIsDefault;
using detail::Overload;
using json::member;
using json::Presence;
using M = SchedulerMessage;

// type_name() indexes this with the variant's index and decoding yields a position in it, so
// "step_ack" at 3 must be the fourth alternative of value as well as case 3.
constexpr std::array<std::string_view, 6> kTags = {"hello_ack", "job", "job_steps",
                                                   "step_ack",  "cancel", "shutdown"};

// Field tables, in wire order, for reading and writing alike; the lease and
// a step ack's wake_at, error and failure are left out while absent.
constexpr auto kHelloAck = json::record<M::HelloAck>(
    "variant SchedulerMessage::HelloAck", 2, member("scheduler_id", &M::HelloAck::scheduler_id),
    member("protocol_version", &M::HelloAck::protocol_version),
    member("capabilities", &M::HelloAck::capabilities, Presence::Default, NullIsDefault{}));
// The 7 equals the number of leading members without a Presence argument, id to timeout_ms; the
// other tables follow the same pattern.
constexpr auto kJob = json::record<M::Job>(
    "variant SchedulerMessage::Job", 7, member("id", &M::Job::id), member("task_name", &M::Job::task_name),
    member("payload_len", &M::Job::payload_len), member("retry_count", &M::Job::retry_count),
    member("max_retries", &M::Job::max_retries), member("queue", &M::Job::queue),
    member("timeout_ms", &M::Job::timeout_ms),
    member("namespace", &M::Job::namespace_, Presence::Default),
    member("disabled_middleware", &M::Job::disabled_middleware, Presence::Default, NullIsDefault{}),
    member("metadata", &M::Job::metadata, Presence::Default),
    member("lease", &M::Job::lease, Presence::OmitWhenNone));
constexpr auto kJobSteps = json::record<M::JobSteps>(
    "variant SchedulerMessage::JobSteps", 2, member("job_id", &M::JobSteps::job_id),
    member("payload_len", &M::JobSteps::payload_len));
constexpr auto kStepAck = json::record<M::StepAck>(
    "variant SchedulerMessage::StepAck", 3, member("job_id", &M::StepAck::job_id),
    member("seq", &M::StepAck::seq), member("ok", &M::StepAck::ok),
    member("already", &M::StepAck::already, Presence::Default, NullIsDefault{}),
    member("wake_at", &M::StepAck::wake_at, Presence::OmitWhenNone),
    member("error", &M::StepAck::error, Presence::OmitWhenNone),
    member("failure", &M::StepAck::failure, Presence::OmitWhenNone));
constexpr auto kCancel = json::record<M::Cancel>("variant SchedulerMessage::Cancel", 1,
                                                 member("job_id", &M::Cancel::job_id));

// A shutdown carries nothing; whatever else its object holds is ignored. The
// positional form is the type name alone.
json::Expected<M> decode_shutdown(const json::Reader& outer, const detail::TaggedHeader& h) {
  // ["shutdown"] leaves 0 values and passes, while ["shutdown",1] leaves 1 and is refused.
  if (h.positional && h.values != 0)
    return std::unexpected(outer.invalid_length(h.values, "0 elements in sequence"));
  return M{M::Shutdown{}};
}

}  // namespace

std::string_view SchedulerMessage::type_name() const { return kTags[value.index()]; }

// Only job and job_steps frames have a payload; for the rest, 0 makes write_frame demand an empty
// one.
std::uint64_t SchedulerMessage::payload_len() const {
  if (const auto* job = std::get_if<Job>(&value)) return job->payload_len;
  if (const auto* steps = std::get_if<JobSteps>(&value)) return steps->payload_len;
  return 0;
}

bool is_scheduler_message_type(std::string_view type) {
  return std::find(kTags.begin(), kTags.end(), type) != kTags.end();
}

std::string encode_scheduler_header(const SchedulerMessage& msg) {
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(out);
  // The tag goes first here, though the decoder accepts it at any position in an object.
  w.field("type", msg.type_name());
  // The overload set has no catch-all, so a new alternative will not compile until it gets a
  // lambda here.
  std::visit(Overload{
                 [&](const M::HelloAck& m) { kHelloAck.write_fields(w, m); },
                 [&](const M::Job& m) { kJob.write_fields(w, m); },
                 [&](const M::JobSteps& m) { kJobSteps.write_fields(w, m); },
                 [&](const M::StepAck& m) { kStepAck.write_fields(w, m); },
                 [&](const M::Cancel& m) { kCancel.write_fields(w, m); },
                 [&](const M::Shutdown&) {},
             },
             msg.value);
  w.end();
  return out;
}

json::Expected<SchedulerMessage> decode_scheduler_header(std::string_view line) {
  auto decode = [](const json::Reader& r, const detail::TaggedHeader& h) -> json::Expected<M> {
    switch (h.variant) {
      case 0: return detail::read_variant<M, M::HelloAck>(r, h, kHelloAck);
      case 1: return detail::read_variant<M, M::Job>(r, h, kJob);
      case 2: return detail::read_variant<M, M::JobSteps>(r, h, kJobSteps);
      case 3: return detail::read_variant<M, M::StepAck>(r, h, kStepAck);
      case 4: return detail::read_variant<M, M::Cancel>(r, h, kCancel);
      // The tag reader only yields positions in kTags, so what is left here is index 5, shutdown;
      // a seventh tag would land here too unless given its own case.
      default: return decode_shutdown(r, h);
    }
  };
  return detail::read_header_line<M>(line, "SchedulerMessage", kTags, decode);
}

}  // namespace kestal::protocol
