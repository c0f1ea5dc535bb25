// The neighbour index as R holds it, an external pointer with the
// package's own tag, and the checks of what a search is given.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/exact_arith.h"
#include "interrupt_poll.h"
#include "search/index.h"
#include "index_pointer.h"
#include "workers.h"

namespace gavrel {
namespace search {

namespace {

// The tag of the package's own index pointers: any other external pointer,
// whatever it points to, is refused.
SEXP index_tag() {
  static const SEXP tag = Rf_install("gavrel_neighbour_index");
  return tag;
}

// Whether every point has a finite longitude and a latitude within [-90, 90]:
// one pass without an early exit, which costs next to nothing beside a
// search. Finiteness is read from the bits, whatever the compiler's flags.
bool usual_coordinates(const double* lon, const double* lat, R_xlen_t n) {
  bool usual = true;
  for (R_xlen_t i = 0; i < n; ++i) {
    usual &=
        exact::is_finite(lon[i]) & exact::is_finite(lat[i]) & (lat[i] >= -90.0) & (lat[i] <= 90.0);
  }
  return usual;
}

}  // namespace

const NeighbourIndex& index_of(SEXP index) {
  if (TYPEOF(index) != EXTPTRSXP || R_ExternalPtrTag(index) != index_tag()) {
    throw std::invalid_argument("the neighbour index must be one that this package built");
  }
  // a saved index comes back from disk with a null address
  const NeighbourIndex* tree = static_cast<NeighbourIndex*>(R_ExternalPtrAddr(index));
  if (tree == nullptr) throw std::invalid_argument("the neighbour index is no longer valid");
  return *tree;
}

void check_points(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                  const std::string& plural, const std::string& singular) {
  if (lon.size() != lat.size()) {
    throw std::invalid_argument("the " + plural + " need as many latitudes as longitudes");
  }
  if (!usual_coordinates(lon.begin(), lat.begin(), lon.size())) {
    throw std::invalid_argument("the " + singular +
                                " coordinates must be finite, with latitudes within [-90, 90]");
  }
}

void check_queries(const Rcpp::NumericVector& at_lon, const Rcpp::NumericVector& at_lat) {
  check_points(at_lon, at_lat, "queries", "query");
}

// How many of the k asked for a search can find.
int neighbours_wanted(double k, const NeighbourIndex& index) {
  if (exact::is_nan(k) || k < 0) {
    throw std::invalid_argument("the number of neighbours must be at least 0");
  }
  return static_cast<int>(std::min(k, static_cast<double>(index.size())));
}
}  // namespace search
}  // namespace gavrel

SEXP neighbour_index_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat) {
  gavrel::search::check_points(lon, lat, "observations", "observation");
  if (lon.size() > INT_MAX) throw std::length_error("at most 2147483647 observations");
  gavrel::InterruptPoll poll;
  return Rcpp::XPtr<gavrel::search::NeighbourIndex>(
      new gavrel::search::NeighbourIndex(lon.begin(), lat.begin(), lon.size(), poll), true,
      gavrel::search::index_tag());
}
