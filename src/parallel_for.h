// The one place where work is split over threads.
//
// Positions 0 .. n - 1 are cut into chunks of `grain`, taken in turn from a
// shared counter by R's thread and by up to threads - 1 helpers from
// RcppThread's pool, so chunks of uneven cost balance themselves. Which
// thread computes a chunk changes nothing in it: every position is computed
// by the same code, and no sum runs across chunks.
//
// Only R's thread talks to R: between its chunks and while it waits for the
// helpers it polls R and reports progress. A jump out of R there (an
// interrupt, a time limit, a handler's error), or an exception in any
// thread, sets the run's stop flag, which the helpers' polls watch; once
// every helper that joined the run has returned, the first failure is
// rethrown on R's thread, and a jump goes on from the entry point's barrier.
//
// The pool's workers each keep to one core. On a shared machine a worker's
// core may be busy with another process, and the worker start late: a
// helper that starts once the run is over, its chunks taken by the others,
// touches nothing of the run but its roll call, so the run does not wait
// for it.
#ifndef GAVREL_PARALLEL_FOR_H
#define GAVREL_PARALLEL_FOR_H

#include <Rcpp.h>
#include <RcppThread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "interrupt_poll.h"

namespace gavrel {

// RcppThread's pool, or null in a process forked from the one that started
// it (parallel::mclapply, future's multicore plan): a fork keeps the pool's
// bookkeeping but not its threads, so work handed to it would never run.
inline RcppThread::ThreadPool* helper_pool() {
#ifdef _WIN32
  return &RcppThread::ThreadPool::globalInstance();
#else
  static const pid_t starter = getpid();
  static RcppThread::ThreadPool& pool = RcppThread::ThreadPool::globalInstance();
  return getpid() == starter ? &pool : nullptr;
#endif
}

// What R's thread does between its chunks besides polling: nothing, or
// for instance move a progress bar. It is given the positions done so far.
struct NoProgress {
  void operator()(R_xlen_t) const {}
};

// Runs body(state, begin, end, poll) over every chunk. Each thread makes
// its own `state` with make_state() before its first chunk and keeps it for
// the rest, so that what a chunk reuses is allocated once per thread;
// `poll` is the calling thread's own, for the body's long inner loops.
template <typename MakeState, typename Body, typename Progress = NoProgress>
void parallel_for_with(R_xlen_t n, R_xlen_t grain, int threads, MakeState&& make_state, Body&& body,
                       Progress&& progress = Progress()) {
  const R_xlen_t n_chunks = (n + grain - 1) / grain;
  RcppThread::ThreadPool* pool = threads > 1 && n_chunks > 1 ? helper_pool() : nullptr;
  const int helpers = pool ? static_cast<int>(std::min<R_xlen_t>(threads, n_chunks)) - 1 : 0;
  std::atomic<R_xlen_t> next_chunk{0}, done{0};
  std::atomic<bool> stop{false};
  const auto run_chunks = [&](InterruptPoll& poll, bool on_r_thread) {
    auto state = make_state();
    while (!stop.load(std::memory_order_relaxed)) {
      const R_xlen_t chunk = next_chunk.fetch_add(1);
      if (chunk >= n_chunks) return;
      const R_xlen_t begin = chunk * grain, end = std::min(n, begin + grain);
      body(state, begin, end, poll);
      const R_xlen_t done_now = done.fetch_add(end - begin) + (end - begin);
      if (on_r_thread) progress(done_now);
    }
  };
  if (helpers <= 0) {
    InterruptPoll poll;
    run_chunks(poll, true);
    return;
  }

  // which helpers joined the run, and the first failure of one; kept alive
  // by every helper's task, which may outlive the run
  struct RollCall {
    std::mutex mutex;
    std::condition_variable left;
    int running = 0;
    bool over = false;
    std::exception_ptr failure;
  };
  const auto roll = std::make_shared<RollCall>();
  std::exception_ptr failure;
  try {
    for (int h = 0; h < helpers; ++h) {
      pool->push([roll, &run_chunks, &stop] {
        {
          const std::lock_guard<std::mutex> lock(roll->mutex);
          if (roll->over) return;
          ++roll->running;
        }
        std::exception_ptr failed;
        try {
          InterruptPoll poll(&stop);
          run_chunks(poll, false);
        } catch (const RunStopped&) {
        } catch (...) {
          stop = true;
          failed = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(roll->mutex);
        if (failed && !roll->failure) roll->failure = failed;
        --roll->running;
        roll->left.notify_all();
      });
    }
    InterruptPoll poll;
    run_chunks(poll, true);
  } catch (...) {
    stop = true;
    failure = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(roll->mutex);
  roll->over = true;
  while (roll->running > 0) {
    if (roll->left.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::no_timeout ||
        failure) {
      continue;
    }
    // R is polled without the roll call held, which the helpers take to leave
    lock.unlock();
    try {
      poll_r();
      progress(done.load());
    } catch (...) {
      stop = true;
      failure = std::current_exception();
    }
    lock.lock();
  }
  if (!failure) failure = roll->failure;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

// Runs body(begin, end, poll) over every chunk; `poll` is the calling
// thread's own, for the body's long inner loops.
template <typename Body, typename Progress = NoProgress>
void parallel_for(R_xlen_t n, R_xlen_t grain, int threads, Body&& body,
                  Progress&& progress = Progress()) {
  struct Stateless {};
  parallel_for_with(
      n, grain, threads, [] { return Stateless(); },
      [&](Stateless&, R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
        body(begin, end, poll);
      },
      progress);
}

}  // namespace gavrel

#endif
