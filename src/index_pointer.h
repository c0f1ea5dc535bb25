// The neighbour index as R holds it, and the checks of what a search is
// given, for the routines that R calls.
#ifndef GAVREL_INDEX_POINTER_H
#define GAVREL_INDEX_POINTER_H

#include <Rcpp.h>

#include <string>

#include "search/index.h"

namespace gavrel {
namespace search {

// The index behind one of the package's own external pointers.
const NeighbourIndex& index_of(SEXP index);

// The coordinates of a search's points, each pair finite with its latitude
// within [-90, 90]: a NaN would send the search outside its arrays.
void check_points(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                  const std::string& plural, const std::string& singular);
void check_queries(const Rcpp::NumericVector& at_lon, const Rcpp::NumericVector& at_lat);

// How many of the k asked for a search can find.
int neighbours_wanted(double k, const NeighbourIndex& index);

}  // namespace search
}  // namespace gavrel

#endif
