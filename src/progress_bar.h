// A cli progress bar, moved from R's thread while a long loop runs.
#ifndef GAVREL_PROGRESS_BAR_H
#define GAVREL_PROGRESS_BAR_H

#include <Rcpp.h>
#include <cli/progress.h>

namespace gavrel {

namespace detail {

struct BarCall {
  SEXP bar;
  double value;
  const char* name;
};

inline SEXP start_bar(void* data) {
  const BarCall* call = static_cast<const BarCall*>(data);
  SEXP bar = PROTECT(cli_progress_bar(call->value, NULL));
  cli_progress_set_name(bar, call->name);
  UNPROTECT(1);
  return bar;
}

inline SEXP move_bar(void* data) {
  const BarCall* call = static_cast<const BarCall*>(data);
  cli_progress_set(call->bar, call->value);
  return R_NilValue;
}

inline SEXP end_bar(void* data) {
  cli_progress_done(static_cast<const BarCall*>(data)->bar);
  return R_NilValue;
}

}  // namespace detail

// cli decides whether the bar shows (not for short calls). Its calls run R
// code, which may jump out; each is unwind-protected, so a jump becomes an
// exception that unwinds the C++ frames. A bar left behind by an error is
// closed by cli when it is collected.
class ProgressBar {
 public:
  ProgressBar(R_xlen_t total, const char* name) {
    detail::BarCall call = {R_NilValue, static_cast<double>(total), name};
    bar_ = Rcpp::unwindProtect(&detail::start_bar, &call);
  }

  // Cheap unless cli's timer says an update is due.
  void show(R_xlen_t done) {
    if (CLI_SHOULD_TICK) {
      detail::BarCall call = {bar_, static_cast<double>(done), nullptr};
      Rcpp::unwindProtect(&detail::move_bar, &call);
    }
  }

  void finish() {
    detail::BarCall call = {bar_, 0.0, nullptr};
    Rcpp::unwindProtect(&detail::end_bar, &call);
  }

 private:
  Rcpp::RObject bar_;
};

}  // namespace gavrel

#endif
