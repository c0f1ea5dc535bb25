// Coordinates that queries share, as the cells of a grid do.
#ifndef GAVREL_SEARCH_QUERY_GRID_H
#define GAVREL_SEARCH_QUERY_GRID_H

#include <cstddef>

namespace gavrel {
namespace search {

// Query i lies at longitude lon_values[lon_id[i] - 1] and latitude
// lat_values[lat_id[i] - 1], each id one-based as R gives it. Without ids,
// the queries share nothing that the search knows of.
struct QueryGrid {
  const double *lon_values = nullptr, *lat_values = nullptr;
  const int *lon_id = nullptr, *lat_id = nullptr;
  std::ptrdiff_t n_lon = 0, n_lat = 0;
  bool empty() const { return lon_id == nullptr; }
};

}  // namespace search
}  // namespace gavrel

#endif
