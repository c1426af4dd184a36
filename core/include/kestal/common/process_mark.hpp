// A mark that names this process for other processes of the same host, and
// the check, made by another process, of whether the process it names is
// still alive. It holds the host's boot, the process's pid namespace, its
// pid and its start time, so that neither a pid used again after the
// process ended, nor a process of another boot, passes for it:
//
//   row.holder = this_process_mark();             // when taking something over
//   if (process_state(row.holder) == ProcessState::Gone) ...take it at once
//
// A process of another pid namespace (a container sharing the file, say) or
// another boot cannot be seen from here: its state is Unknown, and the
// caller keeps to whatever rule it had without the mark (a lease's end).
#pragma once

#include <string>
#include <string_view>

namespace kestal {

// This process's mark; empty where the host does not tell (no /proc), and an
// empty mark is Unknown to every process. Made once per process (a child of
// fork() makes its own).
const std::string& this_process_mark();

enum class ProcessState { Alive, Gone, Unknown };

// The state of the process that `mark` names, as seen from this process: Gone
// only when this process can tell for sure (the same boot and pid namespace,
// and no process of that pid, or one that has ended and is not reaped yet, or
// is ending (killed by SIGKILL, or exiting), or one started at another
// time).
ProcessState process_state(std::string_view mark);

}  // namespace kestal
