// The routine table, and its registration when R loads the library.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "boundary/entry_points.h"

namespace {

// Ties the name that R code passes to .Call to a C function's address and its argument count, and
// hands that table to R at load time. R checks the count on a call through a registered routine,
// so a function that gains or loses a parameter needs its number changed here too. The row of
// nulls marks the end of the table, so new entries go above it.
const R_CallMethodDef call_entries[] = {
    {"_gavrel_haversine_cpp", (DL_FUNC)&_gavrel_haversine_cpp, 5},
    {"_gavrel_project_one_cpp", (DL_FUNC)&_gavrel_project_one_cpp, 13},
    {"_gavrel_project_batch_cpp", (DL_FUNC)&_gavrel_project_batch_cpp, 17},
    {"_gavrel_haversine_parallel_cpp", (DL_FUNC)&_gavrel_haversine_parallel_cpp, 6},
    {"_gavrel_haversine_matrix_cpp", (DL_FUNC)&_gavrel_haversine_matrix_cpp, 6},
    {"_gavrel_haversine_seq_cpp", (DL_FUNC)&_gavrel_haversine_seq_cpp, 5},
    {"_gavrel_project_batch_parallel_cpp", (DL_FUNC)&_gavrel_project_batch_parallel_cpp, 4},
    {"_gavrel_neighbour_index_cpp", (DL_FUNC)&_gavrel_neighbour_index_cpp, 2},
    {"_gavrel_nearest_neighbours_cpp", (DL_FUNC)&_gavrel_nearest_neighbours_cpp, 8},
    {"_gavrel_project_row_batch_cpp", (DL_FUNC)&_gavrel_project_row_batch_cpp, 4},
    {"_gavrel_blend_searched_cpp", (DL_FUNC)&_gavrel_blend_searched_cpp, 9},
    {"_gavrel_blend_groups_cpp", (DL_FUNC)&_gavrel_blend_groups_cpp, 10},
    {"_gavrel_blend_apart_cpp", (DL_FUNC)&_gavrel_blend_apart_cpp, 9},
    {"_gavrel_station_union_cpp", (DL_FUNC)&_gavrel_station_union_cpp, 6},
    {"_gavrel_complete_union_cpp", (DL_FUNC)&_gavrel_complete_union_cpp, 6},
    {"_gavrel_group_positions_cpp", (DL_FUNC)&_gavrel_group_positions_cpp, 2},
    {"_gavrel_group_rows_cpp", (DL_FUNC)&_gavrel_group_rows_cpp, 2},
    {"_gavrel_group_neighbours_cpp", (DL_FUNC)&_gavrel_group_neighbours_cpp, 8},
    {"_gavrel_blend_share_cpp", (DL_FUNC)&_gavrel_blend_share_cpp, 4},
    {"_gavrel_error_terms_cpp", (DL_FUNC)&_gavrel_error_terms_cpp, 3},
    {"_gavrel_interval_bounds_cpp", (DL_FUNC)&_gavrel_interval_bounds_cpp, 5},
    {"_gavrel_raster_cells_cpp", (DL_FUNC)&_gavrel_raster_cells_cpp, 5},
    {"_gavrel_layer_buffer_cpp", (DL_FUNC)&_gavrel_layer_buffer_cpp, 4},
    {"_gavrel_blocks_in_order_cpp", (DL_FUNC)&_gavrel_blocks_in_order_cpp, 4},
    {"_gavrel_trend_fits_cpp", (DL_FUNC)&_gavrel_trend_fits_cpp, 8},
    {NULL, NULL, 0}};

}  // namespace

// R finds this function by its name, R_init_ followed by the library's name, so both the name and
// the C linkage have to stay.
extern "C" void R_init_gavrel(DllInfo* dll) {
  // The third argument is the slot for .Call routines; the nulls stand for .C, .Fortran and
  // .External.
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  // FALSE limits lookups by name to the registered table, so an entry point left out of it isn't
  // found.
  R_useDynamicSymbols(dll, FALSE);
}
