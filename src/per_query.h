// Each query's search, chunk by chunk in the locality order, each chunk
// with its own workspace, on threads that poll R for an interrupt and show
// a progress bar: what every routine built on the search shares.
#ifndef GAVREL_PER_QUERY_H
#define GAVREL_PER_QUERY_H

#include <Rcpp.h>

#include "index_pointer.h"
#include "interrupt_poll.h"
#include "progress_bar.h"
#include "query_chunks.h"
#include "search/index.h"
#include "search/nearest_of.h"
#include "search/query_order.h"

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
