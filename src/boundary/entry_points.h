// The .Call entry points, as the routine table in init.cpp registers them.
#ifndef GAVREL_BOUNDARY_ENTRY_POINTS_H
#define GAVREL_BOUNDARY_ENTRY_POINTS_H

#include <Rinternals.h>

extern "C" {

// the three original routines
SEXP _gavrel_haversine_cpp(SEXP lon1, SEXP lat1, SEXP lon2, SEXP lat2, SEXP radius);
// Every argument is a bare SEXP, so the compiler cannot catch two of them swapped: the order here
// is the contract with the R call. The blend's intercept comes before its slope, as in
// EstimateSettings, while _gavrel_blend_share_cpp takes the slope first.
SEXP _gavrel_project_one_cpp(SEXP dist_a, SEXP val1_a, SEXP val2_a, SEXP dist_b, SEXP val1_b,
                             SEXP val2_b, SEXP power_a, SEXP power_b, SEXP blend_intercept,
                             SEXP blend_slope, SEXP primary_only, SEXP flat_secondary,
                             SEXP epsilon);
// Each set brings its neighbours' columns together with a start and a count, and the seven
// settings follow in the same order as in _gavrel_project_one_cpp. A setting added here changes
// the argument count, which the routine table must match.
SEXP _gavrel_project_batch_cpp(SEXP dist_a, SEXP val1_a, SEXP val2_a, SEXP start_a, SEXP count_a,
                               SEXP dist_b, SEXP val1_b, SEXP val2_b, SEXP start_b, SEXP count_b,
                               SEXP power_a, SEXP power_b, SEXP blend_intercept, SEXP blend_slope,
                               SEXP primary_only, SEXP flat_secondary, SEXP epsilon);

// the package's own, which take their estimate settings as one named list
SEXP _gavrel_haversine_parallel_cpp(SEXP lon1, SEXP lat1, SEXP lon2, SEXP lat2, SEXP radius,
                                    SEXP threads);
SEXP _gavrel_haversine_matrix_cpp(SEXP lon1, SEXP lat1, SEXP lon2, SEXP lat2, SEXP radius,
                                  SEXP threads);
SEXP _gavrel_haversine_seq_cpp(SEXP lon, SEXP lat, SEXP radius, SEXP pad, SEXP threads);
SEXP _gavrel_project_batch_parallel_cpp(SEXP set_a, SEXP set_b, SEXP settings, SEXP threads);
SEXP _gavrel_neighbour_index_cpp(SEXP lon, SEXP lat);
// at_grid is NULL when the queries share no coordinates, or a list of four read by position:
// longitudes, latitudes, then each query's one-based ids into them.
SEXP _gavrel_nearest_neighbours_cpp(SEXP index, SEXP at_lon, SEXP at_lat, SEXP at_grid, SEXP k,
                                    SEXP max_dist, SEXP radius, SEXP threads);
SEXP _gavrel_project_row_batch_cpp(SEXP set_a, SEXP set_b, SEXP settings, SEXP threads);
SEXP _gavrel_blend_searched_cpp(SEXP index_a, SEXP index_b, SEXP at_lon, SEXP at_lat, SEXP at_grid,
                                SEXP values_a, SEXP values_b, SEXP settings, SEXP threads);
SEXP _gavrel_blend_groups_cpp(SEXP index_a, SEXP index_b, SEXP at_lon, SEXP at_lat, SEXP at_grid,
                              SEXP n_groups, SEXP members_a, SEXP members_b, SEXP settings,
                              SEXP threads);
SEXP _gavrel_blend_apart_cpp(SEXP index_a, SEXP index_b, SEXP at_lon, SEXP at_lat, SEXP at_grid,
                             SEXP values_a, SEXP values_b, SEXP settings, SEXP threads);
SEXP _gavrel_station_union_cpp(SEXP lon, SEXP lat, SEXP val1, SEXP val2, SEXP rows, SEXP sizes);
SEXP _gavrel_complete_union_cpp(SEXP lon, SEXP lat, SEXP val1, SEXP val2, SEXP rows, SEXP sizes);
SEXP _gavrel_group_positions_cpp(SEXP x, SEXP keys);
SEXP _gavrel_group_rows_cpp(SEXP positions, SEXP keys);
SEXP _gavrel_trend_fits_cpp(SEXP x, SEXP y, SEXP group_start, SEXP group_rows, SEXP cell,
                            SEXP fit_group, SEXP fit_cell, SEXP threads);
SEXP _gavrel_group_neighbours_cpp(SEXP index, SEXP n_groups, SEXP members, SEXP at_lon, SEXP at_lat,
                                  SEXP queries, SEXP search, SEXP threads);
// The four vectors need one length, as nothing is recycled. Sizes 4 and 1 with slope 1 and
// intercept -4 give a ratio of 4 to the power 1, so x = 4 * 1 - 4 = 0 and the share is 1 / (1 + 1)
// = 0.5.
SEXP _gavrel_blend_share_cpp(SEXP n_a, SEXP n_b, SEXP blend_slope, SEXP blend_intercept);
SEXP _gavrel_error_terms_cpp(SEXP features, SEXP floors, SEXP settings);
SEXP _gavrel_interval_bounds_cpp(SEXP features, SEXP estimate, SEXP model, SEXP settings,
                                 SEXP threads);
// The mask runs row by row, so 3 columns and 2 rows need 6 values. Its last value, at offset 5,
// belongs to column 3 of row 2, and with lonlat that cell's query gets lon_id 3 and lat_id 2.
SEXP _gavrel_raster_cells_cpp(SEXP xs, SEXP ys, SEXP mask, SEXP lonlat, SEXP threads);
SEXP _gavrel_layer_buffer_cpp(SEXP columns, SEXP present, SEXP n_layers, SEXP threads);
SEXP _gavrel_blocks_in_order_cpp(SEXP parts, SEXP part_of, SEXP place, SEXP block);
}

#endif
