// The one place where work is split over threads.
//
// Positions 0 .. n - 1 are cut into chunks of `grain`, taken in turn from a
// shared counter by R's thread and by up to threads - 1 helpers from
// RcppThread's pool, so chunks of uneven cost balance themselves. Which
// thread computes a chunk changes nothing in it: every position is computed
// by the same code, and no sum runs across chunks.
//
// Only R's thread talks to R: between its chunks and while it waits for the
// helpers it polls for an interrupt. An interrupt, or an exception in any
// thread, sets the run's stop flag, which the helpers' polls watch; once
// every helper has returned, the first failure is rethrown on R's thread.
#ifndef GAVREL_PARALLEL_FOR_H
#define GAVREL_PARALLEL_FOR_H

#include <Rcpp.h>
#include <RcppThread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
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

// Runs body(begin, end, poll) over every chunk; `poll` is the calling
// thread's own, for the body's long inner loops.
template <typename Body>
void parallel_for(R_xlen_t n, R_xlen_t grain, int threads, Body&& body) {
  const R_xlen_t n_chunks = (n + grain - 1) / grain;
  RcppThread::ThreadPool* pool = threads > 1 && n_chunks > 1 ? helper_pool() : nullptr;
  const int helpers = pool ? static_cast<int>(std::min<R_xlen_t>(threads, n_chunks)) - 1 : 0;
  std::atomic<R_xlen_t> next_chunk{0};
  std::atomic<bool> stop{false};
  const auto run_chunks = [&](InterruptPoll& poll) {
    while (!stop.load(std::memory_order_relaxed)) {
      const R_xlen_t chunk = next_chunk.fetch_add(1);
      if (chunk >= n_chunks) return;
      const R_xlen_t begin = chunk * grain;
      body(begin, std::min(n, begin + grain), poll);
    }
  };
  if (helpers <= 0) {
    InterruptPoll poll;
    run_chunks(poll);
    return;
  }

  std::vector<std::future<void>> running;
  running.reserve(helpers);
  std::exception_ptr failure;
  try {
    for (int h = 0; h < helpers; ++h) {
      running.push_back(pool->pushReturn([&] {
        InterruptPoll poll(&stop);
        try {
          run_chunks(poll);
        } catch (const RunStopped&) {
        } catch (...) {
          stop = true;
          throw;
        }
      }));
    }
    InterruptPoll poll;
    run_chunks(poll);
  } catch (...) {
    stop = true;
    failure = std::current_exception();
  }
  for (auto& helper : running) {
    while (helper.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (failure) continue;
      try {
        Rcpp::checkUserInterrupt();
      } catch (...) {
        stop = true;
        failure = std::current_exception();
      }
    }
  }
  for (auto& helper : running) {
    try {
      helper.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gavrel

#endif
