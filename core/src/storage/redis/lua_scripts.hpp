// The texts of the Lua scripts in scripts/, embedded at build time (one per
// file, named after it; see scripts/embed.cmake).
#pragma once

#include <string_view>

namespace kestal::storage::redis::lua {

extern const std::string_view store_jobs;
extern const std::string_view doc_fields;
extern const std::string_view unique_check;
extern const std::string_view unique_lookup;
extern const std::string_view unique_enqueue_store;
extern const std::string_view debounce_prelude;
extern const std::string_view debounce_enqueue;
extern const std::string_view debounce_slide;
extern const std::string_view step_claim_check;
extern const std::string_view step_claim_restore;
extern const std::string_view step_common;
extern const std::string_view step_record;
extern const std::string_view step_sleep;
extern const std::string_view breaker_cas;
extern const std::string_view lock_acquire;
extern const std::string_view lock_expire;
extern const std::string_view lock_extend;
extern const std::string_view lock_release;
extern const std::string_view periodic_cas;
extern const std::string_view rate_limit_bucket;
extern const std::string_view setting_cas;
extern const std::string_view worker_heartbeat;
extern const std::string_view worker_reap;
extern const std::string_view worker_status;
extern const std::string_view unique_release;

}  // namespace kestal::storage::redis::lua
