test_that("the routine table registers the entry points with their argument counts, .Call only", {
  routines <- getDLLRegisteredRoutines("gavrel")
  calls <- routines$.Call
  expected <- c(
    # the original three, unchanged
    "_gavrel_haversine_cpp" = 5L, "_gavrel_project_one_cpp" = 13L, "_gavrel_project_batch_cpp" = 17L,
    "_gavrel_haversine_parallel_cpp" = 6L, "_gavrel_haversine_matrix_cpp" = 6L,
    "_gavrel_haversine_seq_cpp" = 5L, "_gavrel_project_batch_parallel_cpp" = 4L,
    "_gavrel_neighbour_index_cpp" = 2L, "_gavrel_nearest_neighbours_cpp" = 8L,
    "_gavrel_project_row_batch_cpp" = 4L, "_gavrel_blend_searched_cpp" = 9L,
    "_gavrel_blend_groups_cpp" = 10L, "_gavrel_blend_apart_cpp" = 9L,
    "_gavrel_station_union_cpp" = 6L, "_gavrel_complete_union_cpp" = 6L,
    "_gavrel_group_positions_cpp" = 2L, "_gavrel_group_rows_cpp" = 2L,
    "_gavrel_group_neighbours_cpp" = 8L,
    "_gavrel_blend_share_cpp" = 4L, "_gavrel_error_terms_cpp" = 3L,
    "_gavrel_interval_bounds_cpp" = 5L, "_gavrel_raster_cells_cpp" = 5L,
    "_gavrel_layer_buffer_cpp" = 4L, "_gavrel_blocks_in_order_cpp" = 4L,
    "_gavrel_trend_fits_cpp" = 8L)
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1)), expected)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("dynamic lookup is off: only registered names resolve", {
  dll <- getLoadedDLLs()[["gavrel"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  expect_true(is.loaded("_gavrel_haversine_cpp", PACKAGE = "gavrel"))
  expect_false(is.loaded("R_init_gavrel", PACKAGE = "gavrel"))
  expect_error(.Call("R_init_gavrel", PACKAGE = "gavrel"))
})

test_that("the host rejects a wrong number of arguments before the entry point runs", {
  cases <- list(
    list(name = "_gavrel_haversine_cpp", expected = 5),
    list(name = "_gavrel_project_one_cpp", expected = 13),
    list(name = "_gavrel_project_batch_cpp", expected = 17)
  )
  for (case in cases) {
    for (n in case$expected + c(-1, 1)) {
      args <- c(list(case$name), rep(list(1), n), list(PACKAGE = "gavrel"))
      expect_error(do.call(.Call, args),
                   sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                           n, case$expected, case$name), fixed = TRUE)
    }
  }
})

test_that("the registered symbol objects reach the routines", {
  sym <- get("_gavrel_haversine_cpp", envir = asNamespace("gavrel"))
  expect_s3_class(sym, "NativeSymbolInfo")
  expect_identical(.Call(sym, 0, 0, 180, 0, 1), pi)
})
