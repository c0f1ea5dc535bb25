// The long columns of groups estimated in parts (those that share a union,
// and those searched apart), put back in the groups' order.
#include <Rcpp.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/exact_arith.h"
#include "workers.h"

// Rebuilds each column group by group by copying fixed-length blocks out of the parts. For group
// g, part_of[g] picks the part and place[g] the block within it, both counted from 1. Everything
// is checked before any output is allocated, so the copy loop can index and copy without tests of
// its own. Two groups may name the same block, and each then gets its own copy.
Rcpp::List blocks_in_order_cpp(SEXP parts, const Rcpp::IntegerVector& part_of,
                               const Rcpp::IntegerVector& place, double block_length) {
  if (TYPEOF(parts) != VECSXP) throw std::invalid_argument("the parts must be a list");
  const R_xlen_t n_parts = Rf_xlength(parts), n_groups = part_of.size();
  if (n_parts == 0 || place.size() != n_groups) {
    throw std::invalid_argument("the parts must be named for each group, with its place there");
  }
  // the NaN test from the bits, as -ffinite-math-only may fold a comparison
  if (!gavrel::exact::is_finite(block_length) || block_length < 0 || block_length > R_XLEN_T_MAX ||
      block_length != std::floor(block_length)) {
    throw std::invalid_argument("a block must hold a whole number of queries");
  }
  const R_xlen_t block = static_cast<R_xlen_t>(block_length);
  // Dividing instead of multiplying keeps the test itself from overflowing; past it, n_groups *
  // block and every g * block below fit in R_xlen_t.
  if (block > 0 && n_groups > R_XLEN_T_MAX / block) {
    throw std::invalid_argument("the groups' blocks must fit in one vector");
  }
  for (R_xlen_t p = 0; p < n_parts; ++p) {
    if (TYPEOF(VECTOR_ELT(parts, p)) != VECSXP) {
      throw std::invalid_argument("each part must be a list of columns");
    }
  }
  const SEXP first = VECTOR_ELT(parts, 0);
  const R_xlen_t n_columns = Rf_xlength(first);
  // each part's columns, checked once: of one type per column, and whole
  // blocks long
  std::vector<R_xlen_t> blocks_in(n_parts);
  for (R_xlen_t p = 0; p < n_parts; ++p) {
    const SEXP part = VECTOR_ELT(parts, p);
    if (Rf_xlength(part) != n_columns)
      throw std::invalid_argument("the parts must have one set of columns");
    for (R_xlen_t c = 0; c < n_columns; ++c) {
      const SEXP column = VECTOR_ELT(part, c), like = VECTOR_ELT(first, c);
      // Types are compared with the first part's, but lengths only within a part, since parts may
      // hold different numbers of blocks.
      if ((TYPEOF(column) != REALSXP && TYPEOF(column) != INTSXP) ||
          TYPEOF(column) != TYPEOF(like) || Rf_xlength(column) != Rf_xlength(VECTOR_ELT(part, 0))) {
        throw std::invalid_argument("the parts' columns must be doubles or integers alike");
      }
    }
    const R_xlen_t length = n_columns > 0 ? Rf_xlength(VECTOR_ELT(part, 0)) : 0;
    if (block > 0 && length % block != 0) {
      throw std::invalid_argument("the parts must hold whole blocks");
    }
    // With 12 elements per column and blocks of 3, the part holds places 1 to 4. Empty blocks
    // leave 0 here, and the upper bound on place is then skipped.
    blocks_in[p] = block > 0 ? length / block : 0;
  }
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    // NA_INTEGER is the smallest int, so a missing part or place fails the tests against 1. The
    // part is tested first because it indexes blocks_in.
    if (part_of[g] < 1 || part_of[g] > n_parts || place[g] < 1 ||
        (block > 0 && place[g] > blocks_in[part_of[g] - 1])) {
      throw std::invalid_argument("each group's part and place must lie within the parts");
    }
  }
  Rcpp::List out(n_columns);
  out.attr("names") = Rf_getAttrib(first, R_NamesSymbol);
  for (R_xlen_t c = 0; c < n_columns; ++c) {
    const bool real = TYPEOF(VECTOR_ELT(first, c)) == REALSXP;
    // The RObject protects the new vector from R's garbage collector until the list holds it.
    Rcpp::RObject column = Rf_allocVector(real ? REALSXP : INTSXP, n_groups * block);
    for (R_xlen_t g = 0; g < n_groups && block > 0; ++g) {
      const SEXP from = VECTOR_ELT(VECTOR_ELT(parts, part_of[g] - 1), c);
      // With blocks of 3, place 2 gives offset 3, so group 4 (from 0) takes elements 3 to 5 into
      // 12 to 14.
      const R_xlen_t offset = (place[g] - 1) * block;
      if (real) {
        std::memcpy(REAL(column) + g * block, REAL(from) + offset, block * sizeof(double));
      } else {
        std::memcpy(INTEGER(column) + g * block, INTEGER(from) + offset, block * sizeof(int));
      }
    }
    out[c] = column;
  }
  return out;
}
