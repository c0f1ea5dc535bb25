// Lets a long loop be interrupted from R without slowing its body.
#ifndef GAVREL_INTERRUPT_POLL_H
#define GAVREL_INTERRUPT_POLL_H

#include <Rcpp.h>

#include <algorithm>

namespace gavrel {

// Asks R for a pending interrupt once kInterval steps have been counted. An
// interrupt throws, and the entry point's barrier hands it to R after the
// C++ frames have unwound.
class InterruptPoll {
 public:
  static constexpr R_xlen_t kInterval = 1 << 16;

  void step(R_xlen_t steps = 1) {
    left_ -= steps;
    if (left_ <= 0) {
      left_ = kInterval;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  R_xlen_t left_ = kInterval;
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
