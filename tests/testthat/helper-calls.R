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
