# Direct calls of the registered routines, by their registered names.
call_haversine <- function(...) .Call("_gavrel_haversine_cpp", ..., PACKAGE = "gavrel")
call_one <- function(...) .Call("_gavrel_project_one_cpp", ..., PACKAGE = "gavrel")
call_batch <- function(...) .Call("_gavrel_project_batch_cpp", ..., PACKAGE = "gavrel")

# The worked example's neighbours, as one query.
example_one <- list(
  dist_a = c(1, 2), val1_a = c(10, 20), val2_a = c(1, 3),
  dist_b = c(1, 2), val1_b = c(30, 40), val2_b = c(5, 7),
  power_a = 1, power_b = 1, blend_intercept = 0, blend_slope = 0,
  primary_only = FALSE, flat_secondary = FALSE, epsilon = 0
)

# The same items packed for a batch of three queries.
example_batch <- list(
  dist_a = c(1, 2), val1_a = c(10, 20), val2_a = c(1, 3),
  start_a = c(0L, 0L, 1L), count_a = c(2L, 0L, 1L),
  dist_b = c(1, 2), val1_b = c(30, 40), val2_b = c(5, 7),
  start_b = c(0L, 0L, 1L), count_b = c(2L, 2L, 1L),
  power_a = 1, power_b = 1, blend_intercept = 0, blend_slope = 0,
  primary_only = FALSE, flat_secondary = FALSE, epsilon = 0
)

# A call with some arguments replaced (NULL included) and the others as in `base`.
call_with <- function(fun, base, ...) {
  base[names(list(...))] <- list(...)
  do.call(fun, base)
}
one_with <- function(...) call_with(call_one, example_one, ...)
batch_with <- function(...) call_with(call_batch, example_batch, ...)

# Messages of every warning an expression raises, in order, and its value.
collect_warnings <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    messages[[length(messages) + 1L]] <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

oob <- function(index, size) {
  sprintf("subscript out of bounds (index %s >= vector size %s)", index, size)
}

# Collects the conditions of one class that an expression signals, and its value.
conditions_of <- function(expr, class) {
  caught <- list()
  value <- withCallingHandlers(expr, condition = function(c) {
    if (inherits(c, class)) {
      caught[[length(caught) + 1L]] <<- c
      if (inherits(c, "message")) invokeRestart("muffleMessage")
      if (inherits(c, "warning")) invokeRestart("muffleWarning")
    }
  })
  list(value = value, conditions = caught)
}

# The search routines, called directly, and valid arguments for them over a
# few stations, to be replaced one by one.
call_index <- function(...) .Call("_gavrel_neighbour_index_cpp", ..., PACKAGE = "gavrel")
call_nearest <- function(...) .Call("_gavrel_nearest_neighbours_cpp", ..., PACKAGE = "gavrel")
call_searched <- function(...) .Call("_gavrel_blend_searched_cpp", ..., PACKAGE = "gavrel")

search_example <- function() {
  obs <- awkward_points(40, 11)
  index <- call_index(obs$lon, obs$lat)
  at <- list(at_lon = c(obs$lon[5], 100), at_lat = c(obs$lat[5], -45))
  # the searches that estimate take the queries as a grid of their own
  grid <- list(at_grid = list(at$at_lon, at$at_lat, 1:2, 1:2))
  list(obs = obs, index = index,
       nearest = c(list(index = index), at, list(at_grid = NULL),
                   list(k = 3, max_dist = Inf, radius = 6371, threads = 1L)),
       searched = c(list(index_a = index, index_b = index), at, grid,
                    list(values_a = list(val1 = obs$lon, val2 = obs$lat),
                         values_b = list(val1 = obs$lat, val2 = obs$lon),
                         settings = search_settings, threads = 1L)),
       grouped = c(list(index_a = index, index_b = index), at, grid,
                   grouped_rows(obs),
                   list(settings = search_settings, threads = 1L)),
       # two groups searched apart, each over its own index
       apart = c(list(index_a = list(index, index), index_b = list(index, index)), at, grid,
                 list(values_a = list(list(val1 = obs$lon, val2 = obs$lat),
                                      list(val1 = obs$lat, val2 = obs$lon)),
                      values_b = list(list(val1 = obs$lat, val2 = obs$lon),
                                      list(val1 = -obs$lat, val2 = obs$lon)),
                      settings = search_settings, threads = 1L)))
}

# Two groups over the stations of `obs` as the grouped routine takes them:
# the first has every station, the second every other one.
grouped_rows <- function(obs) {
  n <- length(obs$lon)
  in_both <- seq_len(n) %in% seq(1, n, by = 2)
  # station u's entries: the first group's row u, then the second's
  group <- as.vector(rbind(0L, ifelse(in_both, 1L, NA)))
  row <- as.vector(rbind(seq_len(n), ifelse(in_both, n + cumsum(in_both), NA)))
  members <- function(val1, val2) {
    list(start = c(0L, cumsum(1L + in_both)), group = group[!is.na(group)],
         row = as.integer(row[!is.na(row)]), val1 = rep(val1, 1L + in_both),
         val2 = rep(val2, 1L + in_both))
  }
  list(n_groups = 2L, members_a = members(obs$lon, obs$lat), members_b = members(obs$lat, obs$lon))
}

# The settings list of the search routines, valid for search_example().
search_settings <- list(k_a = 3, k_b = 2, max_dist_a = Inf, max_dist_b = Inf, min_a = 1,
                        min_b = 1, power_a = 2, power_b = 2, blend_intercept = 0,
                        blend_slope = 1, primary_only = FALSE, flat_secondary = FALSE,
                        epsilon = 1e-9, radius = 6371, nearest = FALSE)

# A call of the search-and-estimate routine with some settings replaced.
searched_with <- function(ex, ...) {
  settings <- search_settings
  settings[names(list(...))] <- list(...)
  call_with(call_searched, ex$searched, settings = settings)
}

# One set of a packed batch as the package's own batch routine takes it.
batch_set <- function(args, set) {
  stats::setNames(args[paste0(c("dist", "val1", "val2", "start", "count"), "_", set)],
                  c("dist", "val1", "val2", "start", "count"))
}

# The settings of a packed batch as the package's own batch routines take them.
batch_settings <- function(args) {
  args[c("power_a", "power_b", "blend_intercept", "blend_slope", "primary_only",
         "flat_secondary", "epsilon")]
}

# External pointers that are not an index of this package, and one that was
# and has been saved and read back.
foreign_pointers <- function(index) {
  list(empty = new("externalptr"),
       routine = getDLLRegisteredRoutines("stats")$.Call[[1]]$address,
       own_routine = getNativeSymbolInfo("_gavrel_haversine_cpp", "gavrel")$address,
       restored = unserialize(serialize(index, NULL)))
}

# Each case is a list of the arguments that differ from `args` and the
# message of the argument error the call must raise.
expect_argument_errors <- function(fun, args, cases) {
  for (case in cases) {
    call_args <- args
    call_args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(fun, call_args), case[[2]], fixed = TRUE,
                 class = "gavrel_argument_error")
  }
}

# Grids that reach round the globe from a regional network, where the
# warning that queries lie far outside its area is meant.
far_queries_meant <- function(expr) {
  withCallingHandlers(expr, gavrel_far_queries = function(w) invokeRestart("muffleWarning"))
}
