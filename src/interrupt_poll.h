// Lets a long loop be interrupted from R without slowing its body.
#ifndef GAVREL_INTERRUPT_POLL_H
#define GAVREL_INTERRUPT_POLL_H

#include <Rcpp.h>

#include <algorithm>
#include <atomic>

namespace gavrel {

// Thrown by a worker thread's poll once its run has been told to stop.
struct RunStopped {};

namespace detail {

inline SEXP process_events(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

}  // namespace detail

// Lets R handle what is pending (an interrupt, a time limit, its event
// loops), on R's thread only. R signals any condition to the caller's own
// handlers, which may jump out; the jump is caught, turned into an exception
// that unwinds the C++ frames (stopping and joining a threaded run's helpers
// on the way), and resumed by the entry point's barrier. Not through a
// top-level context: that would hide the condition from the caller's
// handlers and end the call by an interrupt whatever the condition was.
inline void poll_r() { Rcpp::unwindProtect(&detail::process_events, nullptr); }

// Looks for a reason to stop once kInterval steps have been counted. On R's
// thread it polls R. A worker thread may not call R: its poll watches the
// stop flag of its run instead.
class InterruptPoll {
 public:
  static constexpr R_xlen_t kInterval = 1 << 16;

  InterruptPoll() = default;
  explicit InterruptPoll(const std::atomic<bool>* stop) : stop_(stop) {}

  void step(R_xlen_t steps = 1) {
    left_ -= steps;
    if (left_ <= 0) {
      left_ = kInterval;
      check();
    }
  }

 private:
  void check() const {
    if (stop_ == nullptr) {
      poll_r();
    } else if (stop_->load(std::memory_order_relaxed)) {
      throw RunStopped();
    }
  }

  R_xlen_t left_ = kInterval;
  const std::atomic<bool>* stop_ = nullptr;
};

// Runs body(begin, end) over the positions 0 .. n - 1 in chunks of at most
// `chunk`, counting each chunk before it runs. The body's own loop then holds
// no call that could reach R, so its running values stay in registers.
template <typename Body>
void for_each_chunk(R_xlen_t n, R_xlen_t chunk, InterruptPoll& poll, Body&& body) {
  for (R_xlen_t begin = 0; begin < n; begin += chunk) {
    const R_xlen_t end = std::min(n, begin + chunk);
    poll.step(end - begin);
    body(begin, end);
  }
}

}  // namespace gavrel

#endif
