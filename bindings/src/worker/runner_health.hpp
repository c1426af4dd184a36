// What a worker's heartbeat tells of its runner threads. A native pool whose
// runners got stuck in tasks past their deadline adds to the resource health
// the heartbeat writes:
//   {"abandoned_threads": 3, "working_runners": 1}
// (runner threads abandoned inside a task, and runners still serving). With
// no abandoned thread the heartbeat writes what it was given, unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "worker/native_pool.hpp"

namespace kestal::py::worker {

// The pool of the run registered as `worker_id` in this process, until withdrawn.
void publish_runner_health(const std::string& worker_id, std::weak_ptr<NativePool> pool);
void withdraw_runner_health(const std::string& worker_id);

// The resource health a heartbeat of `worker_id` writes. The runners' figures
// go into `given` when it is absent or a JSON object; any other text is the
// caller's own and stays as it is.
std::optional<std::string> resource_health_with_runners(const std::string& worker_id,
                                                        std::optional<std::string> given);

}  // namespace kestal::py::worker
