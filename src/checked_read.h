// Raw read-only views of R vectors, and the one read that checks its position.
#ifndef GAVREL_CHECKED_READ_H
#define GAVREL_CHECKED_READ_H

#include <Rcpp.h>

#include <cstdio>

namespace gavrel {

template <typename T>
struct Column {
  const T* data;
  R_xlen_t size;
};

inline Column<double> column(const Rcpp::NumericVector& v) { return {v.begin(), v.size()}; }
inline Column<int> column(const Rcpp::IntegerVector& v) { return {v.begin(), v.size()}; }

// What a read outside a vector yields: the vector type's NA.
template <typename T>
T missing();
template <>
inline double missing<double>() {
  return NA_REAL;
}
template <>
inline int missing<int>() {
  return NA_INTEGER;
}

namespace detail {

inline SEXP raise_warning(void* message) {
  Rf_warningcall(R_NilValue, "%s", static_cast<const char*>(message));
  return R_NilValue;
}

}  // namespace detail

// Warns that position `index` of a vector of `size` elements was read.
// A handler or options(warn = 2) may jump out of the warning; the jump is
// caught, turned into an exception that unwinds the C++ frames (releasing
// handles, scratch storage and the RNG scope), and resumed by the barrier.
inline void warn_out_of_bounds(R_xlen_t index, R_xlen_t size) {
  char message[96];
  std::snprintf(message, sizeof message, "subscript out of bounds (index %lld >= vector size %lld)",
                static_cast<long long>(index), static_cast<long long>(size));
  Rcpp::unwindProtect(&detail::raise_warning, message);
}

// Element `pos` of `c`. A position at or past the end warns; a negative
// one does not. Neither touches memory outside the vector.
template <typename T>
T read_checked(Column<T> c, R_xlen_t pos) {
  if (pos >= c.size) {
    warn_out_of_bounds(pos, c.size);
    return missing<T>();
  }
  if (pos < 0) return missing<T>();
  return c.data[pos];
}

}  // namespace gavrel

#endif
