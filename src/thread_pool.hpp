#pragma once

// The worker threads of the process, shared by every table and stream that reads in
// parallel, so that two files read at once share the cores instead of each taking them all.

#include <cstddef>
#include <functional>

namespace cubeflat_core {

// The cores this process may run on (sched_getaffinity), at least 1.
unsigned available_cores();

// Runs task(0) ... task(n - 1) on up to `threads` threads at once, the calling thread among
// them, and returns once all have run. The pool has one thread fewer than available_cores():
// the caller always works too, so a call never waits for a busy pool, calls from several
// threads share it, and a task may call run() itself. Once a task throws, tasks not yet
// started are skipped, and the exception of the lowest-numbered failed task is rethrown.
// Starts the pool's threads at the first call with threads > 1 and n > 1; when the system
// gives fewer, or none, the caller runs what no thread takes. The pool's threads block every
// signal, so that signals reach the threads of the caller.
void run_tasks(size_t n, unsigned threads, const std::function<void(size_t)>& task);

}  // namespace cubeflat_core
