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

constexpr std::array<std::string_view, 6> kTags = {"hello_ack", "job", "job_steps",
                                                   "step_ack",  "cancel", "shutdown"};

constexpr auto kHelloAck = json::record<M::HelloAck>(
    "variant SchedulerMessage::HelloAck", 2, member("scheduler_id", &M::HelloAck::scheduler_id),
    member("protocol_version", &M::HelloAck::protocol_version),
    member("capabilities", &M::HelloAck::capabilities, Presence::Default, NullIsDefault{}));
constexpr auto kJob = json::record<M::Job>(
    "variant SchedulerMessage::Job", 7, member("id", &M::Job::id), member("task_name", &M::Job::task_name),
    member("payload_len", &M::Job::payload_len), member("retry_count", &M::Job::retry_count),
    member("max_retries", &M::Job::max_retries), member("queue", &M::Job::queue),
    member("timeout_ms", &M::Job::timeout_ms),
    member("namespace", &M::Job::namespace_, Presence::Default),
    member("disabled_middleware", &M::Job::disabled_middleware, Presence::Default, NullIsDefault{}),
    member("metadata", &M::Job::metadata, Presence::Default),
    member("lease", &M::Job::lease, Presence::Default));
constexpr auto kJobSteps = json::record<M::JobSteps>(
    "variant SchedulerMessage::JobSteps", 2, member("job_id", &M::JobSteps::job_id),
    member("payload_len", &M::JobSteps::payload_len));
constexpr auto kStepAck = json::record<M::StepAck>(
    "variant SchedulerMessage::StepAck", 3, member("job_id", &M::StepAck::job_id),
    member("seq", &M::StepAck::seq), member("ok", &M::StepAck::ok),
    member("already", &M::StepAck::already, Presence::Default, NullIsDefault{}),
    member("wake_at", &M::StepAck::wake_at, Presence::Default),
    member("error", &M::StepAck::error, Presence::Default),
    member("failure", &M::StepAck::failure, Presence::Default));
constexpr auto kCancel = json::record<M::Cancel>("variant SchedulerMessage::Cancel", 1,
                                                 member("job_id", &M::Cancel::job_id));

// A shutdown carries nothing; whatever else its object holds is ignored. The
// positional form is the type name alone.
json::Expected<M> decode_shutdown(const json::Reader& outer, const detail::TaggedHeader& h) {
  if (h.positional && h.values != 0)
    return std::unexpected(outer.invalid_length(h.values, "0 elements in sequence"));
  return M{M::Shutdown{}};
}

}  // namespace

std::string_view SchedulerMessage::type_name() const { return kTags[value.index()]; }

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
  w.field("type", msg.type_name());
  std::visit(Overload{
                 [&](const M::HelloAck& m) {
                   w.field("scheduler_id", m.scheduler_id).field("protocol_version", m.protocol_version);
                   w.field("capabilities", m.capabilities);
                 },
                 [&](const M::Job& m) {
                   w.field("id", m.id).field("task_name", m.task_name).field("payload_len", m.payload_len);
                   w.field("retry_count", m.retry_count).field("max_retries", m.max_retries);
                   w.field("queue", m.queue).field("timeout_ms", m.timeout_ms);
                   w.field("namespace", m.namespace_).field("disabled_middleware", m.disabled_middleware);
                   w.field("metadata", m.metadata);
                   if (m.lease) w.field("lease", *m.lease);
                 },
                 [&](const M::JobSteps& m) { w.field("job_id", m.job_id).field("payload_len", m.payload_len); },
                 [&](const M::StepAck& m) {
                   w.field("job_id", m.job_id).field("seq", m.seq).field("ok", m.ok).field("already", m.already);
                   if (m.wake_at) w.field("wake_at", *m.wake_at);
                   if (m.error) w.field("error", *m.error);
                   if (m.failure) w.field("failure", *m.failure);
                 },
                 [&](const M::Cancel& m) { w.field("job_id", m.job_id); },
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
      default: return decode_shutdown(r, h);
    }
  };
  return detail::read_header_line<M>(line, "SchedulerMessage", kTags, decode);
}

}  // namespace kestal::protocol
