// The coordinates that a search's queries share, as R hands them over.
#ifndef GAVREL_BOUNDARY_QUERY_GRID_LIST_H
#define GAVREL_BOUNDARY_QUERY_GRID_LIST_H

#include <Rcpp.h>

#include "../search/query_grid.h"

namespace gavrel {

// NULL for queries that share nothing, or a list of the grid's longitudes
// and latitudes (doubles) and each query's one-based ids into them
// (integers). Every id must lie within its values, and every query's
// coordinates must equal the values its ids name, so that a distance
// formed from the grid's terms is the query's own.
search::QueryGrid query_grid_from(SEXP grid, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat);

}  // namespace gavrel

#endif
