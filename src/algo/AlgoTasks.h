#ifndef DRIVER_ALGO_ALGOTASKS_H
#define DRIVER_ALGO_ALGOTASKS_H

// Running the whole-run stages of the algorithms (Algo::init before the
// traversal, Algo::finish after it), as the driver does.
//
// With a pool, each algorithm's stage is one pool task (so the stages of
// different algorithms run in parallel); the caller blocks on the tasks in
// submission order and runs none itself, so the pool must have threads
// running. Without a pool (non-traversal runs) the stages run in order on the
// calling thread.
//
// An exception derived from std::exception escaping a stage is fatal: its
// text and a line feed go to standard error and the process ends at once
// with quick_exit(-1) (status 255), or with status 1 for a refusal (an
// InputError or a std::invalid_argument) and for a thread or memory the
// system refused (a ThreadRefused or a std::bad_alloc, worded by
// failureText).
// Anything else thrown is not caught here.

#include <functional>
#include <vector>

#include "base/InputError.h"

class Algo;
class thread_coop;

enum class AlgoStage { kInit, kFinish };

void runAlgoStage(const std::vector<Algo*>& algos, AlgoStage stage, thread_coop* pool);

// Runs fn under the fatal-exception rule above (for the driver's other task
// wrappers, such as table loads and the traversal's threads).
void runFatalOnException(const std::function<void()>& fn);

#endif
