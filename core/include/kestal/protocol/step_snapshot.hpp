// The step snapshot that precedes the job frame of a job with committed steps:
// one line holding the JSON array of the steps' entries, then the stored
// results of the steps that have one, back to back in entry order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/step/stored_step.hpp"

namespace kestal::protocol {

// Writes the snapshot of `steps` (in the order given). A step whose key is not
// valid UTF-8 cannot be written as JSON that any reader accepts; rather than
// hand the executor a snapshot that lists no steps (and so have committed
// steps run again), the snapshot is refused with CoreError::Other.
Result<std::string> encode_step_snapshot(std::span<const StoredStep> steps);

// Reads a snapshot back into the job's steps, each carrying `job_id`. Only the
// first newline ends the entries' line; every result byte must be claimed by
// exactly one entry. Failures are CoreError::Other, and nothing partial is
// returned.
Result<std::vector<StoredStep>> decode_step_snapshot(std::string_view job_id, std::string_view snapshot);

}  // namespace kestal::protocol
