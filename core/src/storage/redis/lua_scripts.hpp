// The texts of the Lua scripts in scripts/, embedded at build time (one per
// file, named after it; see scripts/embed.cmake).
#pragma once

#include <string_view>

namespace kestal::storage::redis::lua {

// The `extern` matters: a const at namespace scope otherwise has internal linkage, and each
// including file would get its own empty view instead of sharing one definition.
extern const std::string_view key_types;
extern const std::string_view store_job;
extern const std::string_view store_dependencies;
extern const std::string_view store_jobs;
extern const std::string_view store_one;
extern const std::string_view doc_fields;
extern const std::string_view unique_check;
extern const std::string_view unique_enqueue_store;
extern const std::string_view guarded_store;
extern const std::string_view debounce_prelude;
extern const std::string_view debounce_enqueue;
extern const std::string_view debounce_slide;
extern const std::string_view step_claim_check;
extern const std::string_view step_claim_restore;
extern const std::string_view step_common;
extern const std::string_view step_record;
extern const std::string_view step_sleep;
extern const std::string_view breaker_cas;
// Positions are the contract with acquire_lock: the keys are the lock's hash, its name and the
// expiry index; the arguments are owner, now, new expiry and now again.
extern const std::string_view lock_acquire;
// Run once per name the reap selected, with the hash and the index as keys, then the reap's time
// and the name as arguments; a reply of 1 counts as a removal.
extern const std::string_view lock_expire;
// Takes the hash and the index as keys, then owner, new expiry and name.
extern const std::string_view lock_extend;
// Takes the same keys as the extension, then owner and name, with no time sent.
extern const std::string_view lock_release;
extern const std::string_view periodic_write;
extern const std::string_view periodic_delete;
extern const std::string_view rate_limit_bucket;
extern const std::string_view setting_cas;
extern const std::string_view worker_heartbeat;
extern const std::string_view worker_reap;
extern const std::string_view worker_status;
extern const std::string_view unique_release;
extern const std::string_view guarded_commands;
extern const std::string_view job_errors_trim;
// Topics, subscriptions and leases.
extern const std::string_view sub_write;
extern const std::string_view sub_cursor;
extern const std::string_view int_texts;
extern const std::string_view topic_lease;
extern const std::string_view topic_settle;
extern const std::string_view topic_purge;
extern const std::string_view topic_lag;
extern const std::string_view topic_append_once;

}  // namespace kestal::storage::redis::lua
