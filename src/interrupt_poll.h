// Lets a long loop be interrupted from R without slowing its body.
#ifndef GAVREL_INTERRUPT_POLL_H
#define GAVREL_INTERRUPT_POLL_H

#include <Rcpp.h>

namespace gavrel {

// Asks R for a pending interrupt once every kInterval steps: one decrement
// and a well-predicted branch per step. An interrupt throws, and the entry
// point's barrier hands it to R after the C++ frames have unwound.
class InterruptPoll {
 public:
  void step() {
    if (--left_ == 0) {
      left_ = kInterval;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  static constexpr int kInterval = 1 << 16;
  int left_ = kInterval;
};

}  // namespace gavrel

#endif
