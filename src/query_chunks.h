// The chunks of the queries' order as threads take them, each polling R
// for an interrupt.
#ifndef GAVREL_QUERY_CHUNKS_H
#define GAVREL_QUERY_CHUNKS_H

#include "interrupt_poll.h"
#include "parallel_for.h"
#include "search/query_order.h"

namespace gavrel {
namespace search {

// Calls body(state, chunk number, first place, end place, poll) for every
// chunk of places 0 .. n - 1, with each thread's own state from make_state().
template <typename MakeState, typename Body, typename Progress = gavrel::NoProgress>
void for_each_query_chunk_with(R_xlen_t n, int threads, MakeState&& make_state, Body&& body,
                               Progress&& progress = Progress()) {
  gavrel::parallel_for_with(
      n, kQueriesPerChunk, threads, make_state,
      [&](decltype(make_state())& state, R_xlen_t begin, R_xlen_t end,
          gavrel::InterruptPoll& poll) { body(state, begin / kQueriesPerChunk, begin, end, poll); },
      progress);
}

// Calls body(chunk number, first place, end place, poll) for every chunk of
// places 0 .. n - 1.
template <typename Body, typename Progress = gavrel::NoProgress>
void for_each_query_chunk(R_xlen_t n, int threads, Body&& body, Progress&& progress = Progress()) {
  gavrel::parallel_for(
      n, kQueriesPerChunk, threads,
      [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        body(begin / kQueriesPerChunk, begin, end, poll);
      },
      progress);
}

}  // namespace search
}  // namespace gavrel

#endif
