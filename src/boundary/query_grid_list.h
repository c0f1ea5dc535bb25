// The coordinates that a search's queries share, as R hands them over, and
// the queries of a raster's block of cells, formed from its rows and columns.
#ifndef GAVREL_BOUNDARY_QUERY_GRID_LIST_H
#define GAVREL_BOUNDARY_QUERY_GRID_LIST_H

#include <Rcpp.h>

#include "../search/query_grid.h"

namespace gavrel {

// NULL for queries that share nothing, or a list of the grid's longitudes
// and latitudes (doubles) and each query's one-based ids into them
// (integers). Every id must lie within its values, and every query's
// coordinates must equal the values its ids name, so that a distance
// formed from the grid's terms is the query's own. The queries are checked
// on up to `threads` threads; the fault reported is the one a check of the
// longitudes, then the latitudes, query by query, meets first.
search::QueryGrid query_grid_from(SEXP grid, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat, int threads);

// The queries of a block of a raster's cells, row by row: `xs` holds the
// x of each column's centres and `ys` the y of each row's, and `mask` is
// NULL (every cell present) or a value per cell (double, integer or
// logical), NA where the cell is not. Returns the x and y ("lon", "lat") of
// the present cells, and "present", which cells those are. With `lonlat`,
// the coordinates are longitude and latitude: a cell whose column or row has
// no place on the globe (a latitude beyond a pole) is left out of the
// queries and of "present", "unlocated" counts such cells, and "lon_id" and
// "lat_id" are each query's one-based column and row, its ids into `xs` and
// `ys` as a grid of the queries; without, they are NULL and "unlocated" 0.
Rcpp::List raster_cells_cpp(const Rcpp::NumericVector& xs, const Rcpp::NumericVector& ys, SEXP mask,
                            bool lonlat, int threads);

}  // namespace gavrel

#endif
