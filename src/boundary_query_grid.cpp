// The queries' shared coordinates, checked once as R hands them over.
#include <Rcpp.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "boundary/query_grid_list.h"
#include "core/exact_arith.h"

namespace gavrel {

namespace {

// Whether a query has a place on the globe; one without is left to the
// check of the queries themselves, which refuses it with its own message.
bool placed(double lon, double lat) {
  return exact::is_finite(lon) && exact::is_finite(lat) && !exact::greater(std::fabs(lat), 90.0);
}

// One axis of the grid: every placed query's id names a value equal to its
// own coordinate.
void check_axis(SEXP values, SEXP ids, const Rcpp::NumericVector& coords, const char* axis,
                const Rcpp::NumericVector& at_lon, const Rcpp::NumericVector& at_lat) {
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
    if (placed(at_lon[i], at_lat[i]) && !exact::equal(value[id[i] - 1], coords[i])) {
      throw std::invalid_argument(std::string("the grid's ") + axis +
                                  " values must be those of the queries");
    }
  }
}

}  // namespace

search::QueryGrid query_grid_from(SEXP grid, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat) {
  search::QueryGrid out;
  // queries of unequal lengths are refused by their own check, before any
  // grid is read
  if (Rf_isNull(grid) || at_lon.size() != at_lat.size()) return out;
  if (TYPEOF(grid) != VECSXP || Rf_xlength(grid) != 4) {
    throw std::invalid_argument(
        "the queries' grid must be NULL or a list of longitudes, latitudes and their ids");
  }
  const SEXP lon = VECTOR_ELT(grid, 0), lat = VECTOR_ELT(grid, 1);
  const SEXP lon_id = VECTOR_ELT(grid, 2), lat_id = VECTOR_ELT(grid, 3);
  check_axis(lon, lon_id, at_lon, "longitude", at_lon, at_lat);
  check_axis(lat, lat_id, at_lat, "latitude", at_lon, at_lat);
  out.lon_values = REAL(lon);
  out.lat_values = REAL(lat);
  out.lon_id = INTEGER(lon_id);
  out.lat_id = INTEGER(lat_id);
  out.n_lon = Rf_xlength(lon);
  out.n_lat = Rf_xlength(lat);
  return out;
}

}  // namespace gavrel
