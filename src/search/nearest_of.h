// One query's search: its k nearest within a distance limit, on a grid's
// shared terms where the queries lie on one.
#ifndef GAVREL_SEARCH_NEAREST_OF_H
#define GAVREL_SEARCH_NEAREST_OF_H

#include <algorithm>
#include <cstddef>

#include "index.h"
#include "query_order.h"

namespace gavrel {
namespace search {

// The k nearest of query i, at `place` of the order, within max_dist, left
// in ws.candidates; returns how many. Queries on a grid take the distance
// terms that their chunk shares.
inline int nearest_of(const NeighbourIndex& index, const OrderedQueries& queries, const double* lon,
                      const double* lat, std::ptrdiff_t place, std::ptrdiff_t i, int k,
                      double max_dist, double diameter, Workspace& ws) {
  ws.start_chunk(place / kQueriesPerChunk);
  ws.chord_slack = chord_slack(std::max(queries.largest_longitude, index.largest_longitude()));
  const double max_chord = chord_within(max_dist, diameter, ws.chord_slack);
  if (!queries.grid.empty()) {
    const GridTerms::Query q = ws.grid.query(queries, place, i, lon, lat, index.size());
    return index.nearest(queries.v[i], k, max_dist, max_chord, ws,
                         [&](const Observations& obs, FoundList& found, Candidate* out) {
                           ws.grid.distances(q, obs, found, out, diameter);
                         });
  }
  return index.nearest(queries.v[i], k, max_dist, max_chord, ws,
                       [&](const Observations& obs, FoundList& found, Candidate* out) {
                         for (const Found& f : found) {
                           (out++)->dist = hav::pair_distance(
                               lon[i], lat[i], queries.cos_lat[i], obs.lon[f.position],
                               obs.lat[f.position], obs.cos_lat[f.position], diameter);
                         }
                       });
}

}  // namespace search
}  // namespace gavrel

#endif
