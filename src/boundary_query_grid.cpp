// The queries' shared coordinates, checked once as R hands them over.
#include <Rcpp.h>

#include <stdexcept>

#include "boundary/query_grid_list.h"
#include "core/exact_arith.h"

namespace gavrel {

namespace {

// One axis of the grid: every query's id names a value equal to its own
// coordinate. A query without a finite coordinate is left to the check of
// the queries themselves, which refuses it.
void check_axis(SEXP values, SEXP ids, const Rcpp::NumericVector& coords, const char* axis) {
  if (TYPEOF(values) != REALSXP || TYPEOF(ids) != INTSXP) {
    throw std::invalid_argument(std::string("the grid's ") + axis +
                                " values must be doubles and its ids integers");
  }
  const R_xlen_t n = Rf_xlength(values);
  if (Rf_xlength(ids) != coords.size()) {
    throw std::invalid_argument(std::string("the grid needs a ") + axis + " id per query");
  }
  const double* value = REAL(values);
  const int* id = INTEGER(ids);
  for (R_xlen_t i = 0; i < coords.size(); ++i) {
    if (id[i] < 1 || id[i] > n) {
      throw std::invalid_argument(std::string("the grid's ") + axis + " ids must name its values");
    }
    if (exact::is_finite(coords[i]) && !exact::equal(value[id[i] - 1], coords[i])) {
      throw std::invalid_argument(std::string("the grid's ") + axis +
                                  " values must be those of the queries");
    }
  }
}

}  // namespace

search::QueryGrid query_grid_from(SEXP grid, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat) {
  search::QueryGrid out;
  if (Rf_isNull(grid)) return out;
  if (TYPEOF(grid) != VECSXP || Rf_xlength(grid) != 4) {
    throw std::invalid_argument(
        "the queries' grid must be NULL or a list of longitudes, latitudes and their ids");
  }
  const SEXP lon = VECTOR_ELT(grid, 0), lat = VECTOR_ELT(grid, 1);
  const SEXP lon_id = VECTOR_ELT(grid, 2), lat_id = VECTOR_ELT(grid, 3);
  check_axis(lon, lon_id, at_lon, "longitude");
  check_axis(lat, lat_id, at_lat, "latitude");
  out.lon_values = REAL(lon);
  out.lat_values = REAL(lat);
  out.lon_id = INTEGER(lon_id);
  out.lat_id = INTEGER(lat_id);
  out.n_lon = Rf_xlength(lon);
  out.n_lat = Rf_xlength(lat);
  return out;
}

}  // namespace gavrel
