// Each query's search, chunk by chunk in the locality order, each chunk
// with its own workspace: what every routine built on the search shares.
#ifndef GAVREL_SEARCH_PER_QUERY_H
#define GAVREL_SEARCH_PER_QUERY_H

#include <Rcpp.h>

#include "../interrupt_poll.h"
#include "../progress_bar.h"
#include "index.h"
#include "index_pointer.h"
#include "query_chunks.h"
#include "query_order.h"

namespace gavrel {
namespace search {

// Visits every query, a chunk of places at a time, in locality order, with
// `steps` interrupt-poll steps each: each thread makes its own state with
// make_state() and calls visit(state, chunk number, place, query, poll).
template <typename MakeState, typename Visit>
void for_each_query(const OrderedQueries& queries, R_xlen_t steps, const char* label, int threads,
                    MakeState&& make_state, Visit&& visit) {
  gavrel::ProgressBar bar(queries.size, label);
  for_each_query_chunk_with(
      queries.size, threads, make_state,
      [&](decltype(make_state())& state, R_xlen_t chunk, R_xlen_t begin, R_xlen_t end,
          gavrel::InterruptPoll& poll) {
        for (R_xlen_t place = begin; place < end; ++place) {
          poll.step(steps);
          visit(state, chunk, place, queries.order[place], poll);
        }
      },
      [&](R_xlen_t done) { bar.show(done); });
  bar.finish();
}

// The k nearest of query i, at `place` of the order, within max_dist, left
// in ws.candidates; returns how many. Queries on a grid take the distance
// terms that their chunk shares.
inline int nearest_of(const NeighbourIndex& index, const OrderedQueries& queries, const double* lon,
                      const double* lat, R_xlen_t place, R_xlen_t i, int k, double max_dist,
                      double diameter, Workspace& ws) {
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

// Searches every query and hands its neighbours to keep(chunk number,
// place, query, candidates, count).
template <typename Keep>
void search_queries(const NeighbourIndex& index, const OrderedQueries& queries, const double* lon,
                    const double* lat, int k, double max_dist, double diameter, int threads,
                    Keep&& keep) {
  for_each_query(
      queries, k + 1, "Finding neighbours", threads, [] { return Workspace(); },
      [&](Workspace& ws, R_xlen_t chunk, R_xlen_t place, R_xlen_t i, gavrel::InterruptPoll&) {
        const int taken = nearest_of(index, queries, lon, lat, place, i, k, max_dist, diameter, ws);
        keep(chunk, place, i, ws.candidates.data(), taken);
      });
}

}  // namespace search
}  // namespace gavrel

#endif
