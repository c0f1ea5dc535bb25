#' Blended estimates at query points
#'
#' The whole job in one call: for each query point, its nearest primary
#' (and secondary) observations on the sphere, and the blended
#' inverse-distance-weighted estimate of the two value components from them
#' (see [project_one()] for the formulas).
#'
#' The estimates equal, bit for bit, [project_batch()] applied to what
#' [find_neighbours()] returns for each set with the same arguments, at any
#' thread count and under any `future` plan.
#'
#' @param at The query points: a data frame with the `coords` columns, a
#'   two-column numeric matrix (longitude, latitude), an `sf` or `sfc`
#'   object of points, a terra `SpatRaster` or a `stars` object.
#' @param primary,secondary The observations: data frames with the `coords`
#'   columns and the two `values` columns, or `sf` point objects with the
#'   `values` columns. `secondary = NULL` uses the primary set alone.
#' @param k_a,k_b The number of nearest primary and secondary observations
#'   that each query uses; `Inf` for every observation within `max_dist_a`
#'   or `max_dist_b`. The search stops at the distance limit as well as at
#'   the count, so a search of every observation within a radius costs
#'   about what it finds.
#' @param max_dist_a,max_dist_b The largest distance, in the unit of
#'   `radius`, at which a primary or secondary observation is used.
#' @param power_a,power_b,blend_intercept,blend_slope,flat_secondary As in
#'   [project_one()]; the powers must be finite and non-negative (a
#'   negative power would weigh far observations above near ones, an
#'   infinite one give `NaN` weights). The blend weight `L` is the
#'   secondary set's share of each estimate and `1 - L` the primary set's
#'   ([blend_share()] gives it).
#'   With the default `blend_slope = -1`, `L` is 0.27 for sets of equal
#'   size, falls toward 0 as the primary set outnumbers the secondary, and
#'   stays below one half.
#' @param epsilon Added to every powered distance before it is inverted: a
#'   finite non-negative number (an infinite one would give every weight 0
#'   and every estimate `NaN`). The default, 1e-300, is far below any
#'   powered distance that arises in practice, so it changes no other weight, yet it gives an observation at
#'   distance 0 a finite weight: a query placed exactly on an observation
#'   then returns that observation's values (to rounding, and blended with
#'   the secondary set's estimate when there is one) instead of `NaN`.
#' @param coords Names of the longitude and latitude columns of tables.
#' @param values Names of the two value columns, or of one, whose estimate
#'   alone is then made, with the bits it has beside another. There is no
#'   default: a missing `values` is an error that lists the primary table's
#'   numeric columns.
#' @param radius Radius of the sphere; distances are in its unit.
#' @param threads Number of threads in each process; see [gavrel_threads()].
#' @param chunk_size Queries per chunk when a `future` plan with several
#'   workers is set; `NULL` for four chunks per worker.
#' @param na_rm Leave out missing readings (`TRUE`), or let the missing
#'   values run through the estimates (`FALSE`). With `TRUE`, each value is
#'   estimated from the observations that have it, with the bits of the call
#'   on the table filtered for that value with that value alone; a message
#'   of class `"gavrel_missing_values"` says how many were left out, once
#'   per set. When the two values' gaps differ, the counts are given per
#'   value: `n_a_<value>` and `n_b_<value>` instead of `n_a` and `n_b`. A
#'   missing coordinate is an error either way.
#' @param min_a,min_b The fewest primary (secondary) neighbours, at most `k_a` (`k_b`), within
#'   `max_dist_a` (`max_dist_b`) a query must have to use that set. A query
#'   short of `min_a` gets `NA` estimates; one short of `min_b` is estimated
#'   from the primary set alone, exactly as with `secondary = NULL`.
#' @param by The name of a column of the observation tables (both, when
#'   there is a secondary set) that groups them, such as a time step. Groups
#'   that are times (`POSIXct`) or dates (`Date`) are the times of a raster
#'   result; so is text, as read from a CSV file, when every group is an ISO
#'   8601 date (`"2020-01-31"`) or every group an ISO 8601 date-time
#'   (`"2020-01-31 12:00"`, `"2020-01-31T12:00:00+02:00"`; UTC where the
#'   text has no offset). Such text still names the layers as it stands,
#'   stays text in a table, and is matched between the tables as text.
#' @param counts Whether the result has the counts of neighbours (`n_a`,
#'   `n_b`, or per value) after the estimates; `FALSE` leaves them out.
#' @param filename For a `SpatRaster` `at`: a file to write the result to,
#'   block by block, so that a raster larger than memory can be estimated.
#'   With `by`, one file per output is written beside it,
#'   `<stem>_<output>.<ext>` (`hourly_temp.tif` for `"hourly.tif"`), with a
#'   layer per group, named after it. The file must be GeoTIFF (`.tif`,
#'   `.tiff`), netCDF (`.nc`) or Erdas Imagine (`.img`), formats that keep
#'   every layer in one file. In GeoTIFF and Erdas Imagine files terra keeps
#'   the layer names in the file and the times in a side file
#'   (`.aux.json`), so that `terra::rast()` and `terra::sds()` read both
#'   back. `stars::read_stars()` does not read that side file: it gives the
#'   groups as a dimension `"band"` named after the layers, and
#'   `stars::st_set_dimensions(s, 3, values = terra::time(terra::rast(file)),
#'   names = "time")` sets their times back. netCDF files need the ncdf4
#'   package and are written by
#'   `terra::writeCDF()` under the CF conventions: without `by`, a variable
#'   per output, named after it; with `by`, a variable named after the
#'   output with the groups along a dimension `"time"` when they are times
#'   or dates, which `terra::rast()` (in `terra::time()`) and
#'   `stars::read_stars()` read back as times, and along a dimension named
#'   after `by`, numbered, otherwise. Their data are compressed (deflate
#'   level 4), and the counts are integers. terra names the layers of a netCDF
#'   variable after it (`mag_1`, `mag_2`, ...): the groups' own names are
#'   kept in GeoTIFF and Erdas Imagine files only. `terra::writeCDF()`
#'   writes a file whole, reading its raster a block at a time, so the
#'   estimates go block by block to a GeoTIFF beside the file first: memory
#'   stays bounded, and the folder holds both for a while. Each file is
#'   written under a temporary name beside it and takes its name only when
#'   complete: a failed or interrupted call leaves no file behind. terra
#'   reads a cell left out of the estimate back from a file as `NaN`, where
#'   the result in memory has `NA`.
#' @param units,long_names For a `SpatRaster` `at`: the unit and the long
#'   name of each value, as text named by the value (`units = c(temp =
#'   "degC")`), for the result's layers (`terra::units()`; with `by`, each
#'   output's `terra::longnames()`) and its files. netCDF files keep both
#'   for every variable, GeoTIFF and Erdas Imagine files the units (in
#'   terra's side file). In netCDF files the counts have the unit `"1"` (a
#'   number, in the CF conventions) and long names such as "number of
#'   primary neighbours used".
#' @param overwrite Whether existing files may be replaced; when `FALSE`, any
#'   existing file of the result is an error raised before any work.
#' @param datatype The data type of the files written with `filename`, as
#'   terra names it: `"FLT8S"` (doubles, the estimates' own bits) or, for
#'   instance, `"FLT4S"`. A netCDF file takes `"FLT8S"`, `"FLT4S"`,
#'   `"INT4S"` or `"INT2S"` (netCDF's double, float, int and short).
#' @param trend `NULL`, or a one-sided formula of covariates (`~ elevation`,
#'   `~ sqrt(dist)`): a linear model of each value on them is fitted by least
#'   squares to the primary readings of each group, the residuals of both
#'   sets (from that fit) are blended, and the trend at each query is added
#'   back (residual kriging's idea, with inverse-distance weights). The
#'   covariates are columns of `primary`, `secondary` and `at` (a table or
#'   `sf` points), each of one class in all of them, or layers of
#'   `covariates` where a table has no such column; a raster `at` reads
#'   them from the layers of `covariates`, or else from its own layers. A term without a finite value (`log(0)`)
#'   counts as missing. Terms are formed row by row, so
#'   use fixed transformations (`sqrt()`, `log()`, `I(x^2)`) rather than
#'   ones that depend on the whole table, such as `poly()` or `scale()`. An
#'   observation without a covariate is left out (a message of class
#'   `"gavrel_missing_covariates"`); a query without one is not estimated
#'   (`NA`, its counts too), with one warning of class
#'   `"gavrel_queries_without_covariates"`. A trend that cannot be fitted
#'   in a group (fewer readings than terms, collinear terms) is an argument
#'   error naming the group. `blend_at()` gives the coefficients as the
#'   result's attribute `"trend"`: a table with a row per group (with `by`)
#'   and value; `cv_blend()` fits one per fold and keeps none.
#' @param trend_on `"primary"` to fit the trend to the primary readings, or
#'   `"both"` to fit it to the readings of both sets.
#' @param trend_values Whether the result has each value's trend at the
#'   query, `<value>_trend`, after the estimates (extra outputs of a
#'   raster).
#' @param covariates `NULL`, or a raster of covariates of `trend` (a terra
#'   `SpatRaster`, or a stars object with an attribute per covariate) in any
#'   coordinate system: a covariate named like one of its layers is read
#'   from it (in the cell that holds the point) at every observation and
#'   query that has no column of it, and at every cell of a raster `at`,
#'   so that a map needs only the raster (a DEM, say). A station's own
#'   column (its surveyed height) thus takes precedence over the raster's
#'   cell.
#'   A raster result equals, bit for bit, the table of its cell centres
#'   with the same `covariates`.
#' @param level `NULL`, or a probability such as 0.9: each value's prediction
#'   interval at that level, `<value>_lower` and `<value>_upper`, follows
#'   the estimates (extra outputs of a raster, a layer per group with
#'   `by`). See Intervals.
#' @param error_model With `by`: `"pooled"` fits one error model to the
#'   residuals of every group, each group keeping its own scale (a windy
#'   hour its wider intervals); `"group"` fits each group alone, which
#'   needs more observations per group (see Intervals).
#' @section Intervals:
#' With `level`, the observations are first cross-validated, leave-one-out
#' with the call's settings (and trend), as [cv_blend()] does. An error
#' model is fitted to those residuals: the logarithm of their size is
#' regressed by least squares on what an estimate knows where it is made,
#' the logarithm of the distance to its nearest primary observation, the
#' logarithm of the weighted spread of its neighbours' values (the blend of
#' their squares less the square of the blend), the secondary set's share
#' `L` and how much nearer the nearest secondary observation is, and the
#' logarithm of its count of primary neighbours. Each residual divided by
#' the model's scale at its place gives a scaled residual; the interval at
#' a query is the estimate, less its scale times the `level` quantile of
#' the sizes of the negative scaled residuals, up to the estimate plus its
#' scale times that quantile of the positive ones (ranks
#' `ceiling((n + 1) * level)` of `n`, as in split conformal prediction).
#' Skewed errors thus give skewed intervals, and every interval holds its
#' estimate.
#'
#' The coverage holds out of sample as far as the observations are like
#' the queries: the model sees how errors grow with distance only over the
#' distances between observations, and the scale at a query stays within
#' the range it gives the observations, so a query far beyond them gets
#' the widest scale seen there, not one extrapolated without bound. With `"pooled"`, the slopes and the
#' quantiles are shared by the groups, and each group has its own scale;
#' a group with fewer than 3 cross-validated residuals has no intervals.
#' With `"group"`, each group needs enough residuals for its own
#' quantiles: at least 9 at level 0.9, 19 at 0.95. A term enters the
#' model only where at least 10 residuals per term show it (the secondary
#' set's terms only where that many estimates used it); without any, the
#' scale is one per group.
#' Observations repeated at their places (each one's twin stays in when it
#' is left out) leave most residuals at 0, which tells nothing of the
#' errors at a query: such a group has no intervals either.
#' Estimates without an interval get `NA` bounds, with one warning of
#' class `"gavrel_intervals_not_fitted"` that says why. The estimates
#' themselves are the same bits with and without `level`. Intervals cost
#' the cross-validation of the observations, a search of each query's
#' nearest observation and, for two values, a blend of their squares.
#' @param ... Nothing: every setting after `secondary` is given by name. An
#'   argument from other packages' habits (`k`, `nmax`, `idp`, `power`,
#'   `maxdist`, `max_dist`, `newdata`, ...) is an error naming the one to
#'   use, and a setting given by position an error too.
#' @return For points, a data frame (an `sf` object, tibble or data.table
#'   when `at` is one) with
#'   one row per query, in input order: the query table's own columns (a
#'   matrix's two, an `sf` object's attributes; none may be named like an
#'   output), then the two estimates, named after
#'   `values` (with `level`, then each value's `<value>_lower` and
#'   `<value>_upper`), then `n_a` and `n_b`, the numbers of primary and secondary
#'   neighbours used (0 for a set not used, `NA` for a query without a
#'   longitude/latitude or a masked cell, which is not estimated). The rows
#'   keep the row names
#'   of a data frame or `sf` `at` (not its automatic 1, 2, ...). With
#'   `by`, one such row per
#'   group and query, ordered by group and then by query, with the `by`
#'   column first. For a raster without `by`, a raster of the same class
#'   with the layers (or attributes) `values[1]`, `values[2]`, `n_a` and
#'   `n_b` (with `level`, each value's bounds after the estimates). With
#'   `by`, a `SpatRaster` `at` gives a terra
#'   `SpatRasterDataset` with one sub-dataset per output, each with a layer
#'   per group named after it (and, for groups that are times or dates,
#'   those in `terra::time()`); a `stars` `at` gives a stars object with the
#'   outputs as attributes and a dimension that holds the groups, named
#'   `"time"` for times and dates (the name that stars and terra both take
#'   as time, so that `terra::rast()` reads the result) and after `by`
#'   otherwise. Layers of times are named in ISO 8601 with their offset from
#'   UTC, such as `"2005-10-30T02:00:00+02:00"`, so that the hour that
#'   repeats when the clocks go back names two layers apart and each can be
#'   picked by its name; `terra::time()` holds the times themselves. Dates
#'   name their layers as `"2020-01-31"`, other groups as text (numbers that
#'   print alike, such as 0.3 and 0.1 + 0.2, with all their digits). A terra
#'   result that would not fit in terra's memory allowance
#'   (`terra::free_RAM()` and `terraOptions(memfrac =)`, or
#'   `terraOptions(todisk = TRUE)`) is written block by block to temporary
#'   files in terra's temporary folder (one per output with `by`) and
#'   returned on them; a stars result that would not fit is returned as a
#'   `stars_proxy` on such files, with a message of class
#'   `"gavrel_result_on_disk"`. A progress bar runs over the blocks of long
#'   raster jobs.
#' @examples
#' # earthquakes off Fiji: a primary and a secondary network of stations
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' primary <- obs[seq(1, nrow(obs), by = 2), ]
#' secondary <- obs[seq(2, nrow(obs), by = 2), ]
#' at <- data.frame(lon = c(180, 182, 170), lat = c(-20, -25, -15))
#' blend_at(at, primary, secondary, k_a = 8, k_b = 4, values = c("mag", "depth"),
#'          threads = 1)
#'
#' # with 90 % prediction intervals from the cross-validated errors
#' blend_at(at, primary, secondary, k_a = 8, k_b = 4, values = "mag", level = 0.9,
#'          threads = 1)
#'
#' # a series: the readings of two days, estimated day by day
#' days <- rbind(cbind(primary, day = as.Date("2024-05-01")),
#'               cbind(primary, day = as.Date("2024-05-02")))
#' days$mag <- days$mag + as.numeric(days$day - days$day[1]) / 2
#' blend_at(at, days, k_a = 8, values = c("mag", "depth"), by = "day", threads = 1)
#'
#' \dontrun{
#' # loading terra itself takes some seconds
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # a map per day on a terra grid, a layer per day with its date
#'   grid <- terra::rast(terra::ext(165, 188, -38, -10), res = 1, crs = "EPSG:4326")
#'   maps <- blend_at(grid, days, k_a = 8, values = c("mag", "depth"), by = "day",
#'                    threads = 1)
#'   print(maps)
#'   print(terra::time(maps[["mag"]]))
#'   # written to files that keep the dates: maps_mag.tif, maps_depth.tif, ...
#'   file <- file.path(tempdir(), "maps.tif")
#'   blend_at(grid, days, k_a = 8, values = c("mag", "depth"), by = "day", threads = 1,
#'            filename = file, overwrite = TRUE)
#'   mag <- terra::rast(file.path(tempdir(), "maps_mag.tif"))
#'   print(terra::time(mag))
#'   terra::plot(mag, range = range(terra::values(mag)))
#'   unlink(Sys.glob(file.path(tempdir(), "maps_*")))
#' }
#' }
#' @export
blend_at <- function(at, primary, secondary = NULL, ..., k_a = 16, k_b = 16, max_dist_a = Inf,
                     max_dist_b = Inf, power_a = 2, power_b = power_a, blend_intercept = 0,
                     blend_slope = -1, flat_secondary = FALSE, epsilon = 1e-300,
                     coords = c("lon", "lat"), values, radius = 6371008.8,
                     threads = gavrel_threads(), chunk_size = NULL, na_rm = TRUE, min_a = 1,
                     min_b = 1, by = NULL, counts = TRUE, filename = NULL, overwrite = FALSE,
                     datatype = "FLT8S", units = NULL, long_names = NULL, trend = NULL,
                     trend_on = "primary", covariates = NULL, trend_values = FALSE,
                     level = NULL, error_model = "pooled") {
  # every argument is checked before the data are looked at
  check_other_habits(list(...), names(formals(blend_at)))
  check_names(coords, "coords")
  if (missing(values)) no_values(primary, coords, by)
  check_values(values)
  check_flag(na_rm, "na_rm")
  check_by(by, coords, values)
  settings <- estimate_settings(k_a, k_b, max_dist_a, max_dist_b, power_a, power_b,
                                blend_intercept, blend_slope, flat_secondary, epsilon, radius,
                                min_a, min_b)
  # A worker takes the default that its own cores give, unless told.
  threads <- if (missing(threads)) NULL else check_threads(threads)
  # the threads of this process's own steps around the estimates: a
  # raster's queries, the buffers of its layers, the notes on its queries
  own_threads <- if (is.null(threads)) gavrel_threads() else threads
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size, "chunk_size")
  check_flag(counts, "counts")
  check_output_file(filename, overwrite, at)
  check_datatype(datatype, filename)
  check_output_labels(units, "units", values, at)
  check_output_labels(long_names, "long_names", values, at)
  model <- trend_model(trend, trend_on)
  if (!is.null(covariates) && is.null(model)) covariates_without_trend()
  check_flag(trend_values, "trend_values")
  if (trend_values && is.null(model)) {
    abort_argument("`trend_values` adds the values of a `trend`: give one, such as `trend = ~ elevation`.")
  }
  trend_outputs <- if (trend_values) paste0(values, "_trend")
  level <- check_level(level)
  pooled <- check_error_model(error_model) == "pooled"
  bound_outputs <- if (!is.null(level)) interval_names(values)
  covariates <- check_covariates(covariates)
  target <- query_target(at, coords)
  on_cells <- !target$kind %in% c("table", "sf")
  # a raster's own layers are its cells' covariates
  if (!is.null(model) && on_cells) {
    if (is.null(covariates)) covariates <- check_covariates(at, "at")
    check_cell_covariates(model, covariates, "at")
  }
  kept <- function(outputs) if (counts) outputs else values
  target$columns <- query_columns(at, coords, c(by, bound_outputs, trend_outputs,
                                                kept(union(output_names(values, FALSE),
                                                           output_names(values, TRUE)))))
  # one value is estimated as the first of the pair (v, v)
  pair <- rep_len(values, 2L)
  a <- observations(primary, coords, pair, "primary", by, FALSE)
  b <- if (!is.null(secondary)) observations(secondary, coords, pair, "secondary", by, FALSE)
  # groups of classes that cannot be compared are an argument error, told
  # before any message about the data
  if (!is.null(b) && !is.null(by)) group_values(a$group, b$group, by)
  # the series holds every group of the primary table, also those whose
  # readings are all missing
  keys <- if (!is.null(by)) group_keys(a$group)
  n_groups <- max(1L, length(keys))
  if (!is.null(model)) {
    trended <- detrended_sets(model, primary, secondary, a, b, keys, by, values, covariates,
                              own_threads)
    a <- trended$a
    b <- trended$b
    trended[c("a", "b")] <- NULL
    # the queries' covariates: a table's rows (an sf table's located ones),
    # or a raster's cells, block by block
    query_design <- function(points) {
      rows <- if (!on_cells) {
        table <- if (inherits(at, "sfc")) {
          data.frame(row.names = seq_along(at))
        } else if (is_sf(at)) {
          sf::st_drop_geometry(at)
        } else {
          as.data.frame(at)
        }
        if (is.null(points$present)) table else table[points$present, , drop = FALSE]
      }
      trend_design(model, covariate_table(model, rows, points$lon, points$lat, covariates, "at"),
                   "at", trended$levels)
    }
    if (!on_cells) x_at <- query_design(target$points)
    lacking <- queries_without_covariates()
  }
  per_value <- na_rm && values_apart(a, b)
  outputs <- kept(output_names(values, per_value))
  # each value's bounds follow the estimates, then its trend
  outputs <- append(outputs, c(bound_outputs, trend_outputs), after = length(values))
  # every file the result takes is checked before the data's messages
  files <- output_files(filename, outputs, by)
  check_existing_files(files, overwrite)
  repeated_places_messages(a, b, by)
  if (na_rm) {
    a <- with_readings(a, "primary", pair)
    if (!is.null(b)) b <- with_readings(b, "secondary", pair)
    if (!per_value) {
      a <- with_all_readings(a)
      if (!is.null(b)) b <- with_all_readings(b)
    }
  }
  if (!length(a$lon)) abort_argument("`primary` has no observations to estimate from.")
  if (!is.null(b) && !length(b$lon)) empty_secondary_message()
  if (!is.null(level)) {
    models <- interval_models(primary, secondary, settings, coords, values, na_rm, own_threads,
                              by, model, covariates, level, pooled)
    not_fitted <- intervals_not_fitted(level, pooled)
  }
  groups <- observation_groups(a, b, by, keys)
  if (!is.null(by)) groups_without_primary_warning(groups, by, values, per_value)
  found <- neighbours_found()
  area <- observed_area(list(a, b), own_threads)
  far <- far_queries(area, settings$radius, own_threads)
  # the groups are matched once for the call, not once per block of queries
  value_sets <- if (per_value) lapply(1:2, function(j) value_groups(groups, j)) else list(groups)
  prepared <- lapply(value_sets, prepared_groups)
  # what the estimates need is prepared: the call's own copies of the tables
  # go before the result is built beside them
  # a secondary set that is empty, or in no group of the primary's, is told
  # above, not blamed on max_dist_b
  has_secondary <- !is.null(b) &&
    any(vapply(groups, function(group) group_rows(group$b) > 0L, logical(1)))
  # With intervals, one group's search in this process also blends the
  # squares of the values and keeps each set's nearest distance; groups in
  # unions, or queries over workers, have the squares blended and the
  # nearest observations searched apart.
  in_one_search <- !is.null(level) && future_workers() == 1L &&
    all(vapply(prepared, function(p) is.null(p$unions), logical(1)))
  if (in_one_search) {
    prepared <- lapply(prepared, function(p) list(group = with_squares(p$group)))
  } else if (!is.null(level)) {
    nearest <- lapply(value_sets, nearest_indexes)
    squares <- lapply(value_sets, function(sets) prepared_groups(squared_groups(sets)))
  }
  rm(a, b, groups, value_sets)
  # the squares' blends are no estimates of their own to tell of
  estimate_all <- function(points, j, of_squares = FALSE) {
    if (in_one_search) {
      return(found$add(estimate_group_spread(points, prepared[[j]]$group, settings,
                                             own_threads)))
    }
    from <- if (of_squares) squares else prepared
    e <- estimate_groups(points, from[[j]], settings, threads, chunk_size)
    if (of_squares) e else found$add(e)
  }
  each_value <- function(points, of_squares = FALSE) {
    if (per_value) {
      return(merged_values(lapply(1:2, estimate_all, points = points, of_squares = of_squares)))
    }
    unclass(estimate_all(points, 1, of_squares))
  }
  # every group's estimates in one long table, one group after the other
  estimate <- function(points) {
    far$see(points)
    estimates <- each_value(points)
    if (is.null(level)) return(if (length(values) == 1L) estimates[-2L] else estimates)
    features <- if (in_one_search) estimates else query_features(estimates, points)
    estimates <- without_features(estimates)
    if (length(values) == 1L) estimates <- estimates[-2L]
    with_bounds(estimates, features, models, rep(seq_len(n_groups), each = length(points$lon)),
                length(values), settings, not_fitted, own_threads)
  }
  # what the error models read at the queries, searched apart: each value's
  # spread of the neighbours' values (from the blend of their squares) and
  # nearest distances
  query_features <- function(estimates, points) {
    blended_squares <- unclass(each_value(points, TRUE))[1:2]
    dist <- lapply(nearest, nearest_in_groups, points = points, settings = settings,
                   threads = own_threads)
    e <- with_spread(estimates, blended_squares, dist[[1]]$a, dist[[1]]$b)
    if (per_value) e[c("dist_a_2", "dist_b_2")] <- dist[[2]]
    e
  }
  if (!is.null(model)) {
    residual_estimate <- estimate
    estimate <- function(points) {
      x <- if (on_cells) query_design(points) else x_at
      lacking$see(x)
      with_trend(residual_estimate(points), x, trended$coefficients, length(values),
                 trend_values, with_bounds = !is.null(level))
    }
  }
  # the values come first in every estimate, the counts after them
  estimate_outputs <- function(points) {
    plain_table(stats::setNames(unclass(estimate(points))[seq_along(outputs)], outputs))
  }
  result <- if (target$kind == "terra") {
    terra_result(target, estimate_outputs, outputs, by, keys, files, datatype, own_threads,
                 output_labels(outputs, units, long_names, values, level))
  } else if (target$kind == "stars" && stars_goes_to_disk(target, length(outputs) * n_groups)) {
    tell_stars_cells(target)
    stars_on_disk(target, estimate_outputs, outputs, by, keys, own_threads)
  } else {
    # a table's estimates are made at once: what they were made from goes
    # before the result is built beside them
    shape_result(target, function() {
      on.exit(prepared <<- NULL)
      estimate_outputs(target$points)
    }, by, keys, own_threads)
  }
  found$warn(settings, has_secondary)
  far$warn()
  if (!is.null(model)) lacking$warn()
  if (!is.null(level)) not_fitted$warn(models$failed)
  result <- like_input(result, at)
  if (!is.null(model)) attr(result, "trend") <- trend_table(trended$coefficients, values, by, keys)
  result
}
