/*
 * Defines the stored JSON form of topics, subscriptions and periodic tasks. Each type has a
 * constant table of its members, used for writing as well as reading, so a name or position
 * changed there affects both directions and the entries already stored. Reading returns an entry
 * or an error, and writing appends to a string the caller owns.
 */
#include "kestal/model/topic_documents.hpp"

namespace kestal {

namespace {

using json::member;
using json::Presence;

// All three values count as leading ones, although retention_ms may be missing by name.
constexpr auto kTopicShape = json::record<TopicEntry>(
    "TopicEntry", 3,
    member("mode", &TopicEntry::mode),
    member("retention_ms", &TopicEntry::retention_ms, Presence::Default),
    member("created_at", &TopicEntry::created_at));

// Subscriptions written before the delivery settings, mode and cursor existed
// carry only the first eight values.
constexpr auto kSubShape = json::record<SubEntry>(
    "SubEntry", 8,
    member("topic", &SubEntry::topic),
    member("subscription_name", &SubEntry::subscription_name),
    member("task_name", &SubEntry::task_name),
    member("queue", &SubEntry::queue),
    member("active", &SubEntry::active),
    member("durable", &SubEntry::durable),
    member("owner_worker_id", &SubEntry::owner_worker_id, Presence::Default),
    member("created_at", &SubEntry::created_at),
    member("priority", &SubEntry::priority, Presence::Default),
    member("max_retries", &SubEntry::max_retries, Presence::Default),
    member("timeout_ms", &SubEntry::timeout_ms, Presence::Default),
    member("mode", &SubEntry::mode, Presence::Default),
    member("cursor", &SubEntry::cursor, Presence::Default));

// The ten leading values cover the whole table, so the defaults for args, kwargs, last_run and
// timezone serve members left out by name.
constexpr auto kPeriodicShape = json::record<PeriodicEntry>(
    "PeriodicEntry", 10,
    member("name", &PeriodicEntry::name),
    member("task_name", &PeriodicEntry::task_name),
    member("cron_expr", &PeriodicEntry::cron_expr),
    member("args", &PeriodicEntry::args, Presence::Default),
    member("kwargs", &PeriodicEntry::kwargs, Presence::Default),
    member("queue", &PeriodicEntry::queue),
    member("enabled", &PeriodicEntry::enabled),
    member("last_run", &PeriodicEntry::last_run, Presence::Default),
    member("next_run", &PeriodicEntry::next_run),
    member("timezone", &PeriodicEntry::timezone, Presence::Default));

static_assert(decltype(kTopicShape)::size() == 3);
// The 13 members are the eight that older subscriptions carry plus five later ones, priority to
// cursor, each with a default. A further member goes after cursor, also with a default, and raises
// this count but not the eight.
static_assert(decltype(kSubShape)::size() == 13);
static_assert(decltype(kPeriodicShape)::size() == 10);

}  // namespace

void TopicEntry::serialize(std::string& out) const { kTopicShape.write(*this, out); }
json::Expected<TopicEntry> TopicEntry::deserialize(std::string_view text) { return kTopicShape.read(text); }

void SubEntry::serialize(std::string& out) const { kSubShape.write(*this, out); }
// Returns a new string where serialize appends to an existing one; 128 is a starting size for the
// text, not a limit on it.
std::string SubEntry::to_json() const { return kSubShape.to_string(*this, 128); }
json::Expected<SubEntry> SubEntry::deserialize(std::string_view text) { return kSubShape.read(text); }

void PeriodicEntry::serialize(std::string& out) const { kPeriodicShape.write(*this, out); }
json::Expected<PeriodicEntry> PeriodicEntry::deserialize(std::string_view text) {
  return kPeriodicShape.read(text);
}

}  // namespace kestal
