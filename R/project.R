#' Blended inverse-distance-weighted estimate
#'
#' Estimates the two components of a value at a query point from a primary
#' and a secondary set of neighbouring items, each item a distance from the
#' query and two value components. `project_one()` takes one query;
#' `project_batch()` takes many, their items packed into flat vectors (see
#' [pack_neighbours()]).
#'
#' Within the primary set, item `i` weighs `w_i = 1 / (dist_a[i]^power_a +
#' epsilon)`; its share is `w_i / sum(w)` and the set's means are
#' `P1 = sum(val1_a * share)` and `P2 = sum(share * val2_a)`. The secondary
#' set gives `T1`, `T2` in the same way with `power_b`, or in flat mode
#' (`flat_secondary = TRUE`) its plain sums scaled by `1 / sum(v)`, which is
#' neither their mean nor a weighted mean unless every weight is 1.
#'
#' The two sets are blended with the logistic weight
#' `L = 1 / (1 + exp(-x))`, where `x = (n_a / n_b)^(1 / sqrt(n_b)) *
#' blend_slope + blend_intercept` for set sizes `n_a` and `n_b`:
#' `E1 = T1 * L + P1 * (1 - L)` and `E2 = P2 * (1 - L) + T2 * L`. So `L`
#' is the secondary set's share and `1 - L` the primary set's;
#' [blend_share()] gives `L` for any set sizes. The secondary set is left
#' unread when `primary_only` is true, when it is empty, or when `L` is 0
#' or `NaN`; then `E1 = P1` and `E2 = P2` (or `NaN`).
#' An empty primary set gives `NA` estimates.
#'
#' Every sum runs in item order and every formula in a fixed order of IEEE
#' double operations, so results are reproducible bit for bit (up to the
#' last-bit rounding of the C library's `pow` and `exp`), and a batch row
#' equals `project_one()` on the row's items. `NA` and `NaN` are not treated
#' specially: they run through the arithmetic (a missing distance makes both
#' estimates `NaN`, a missing value only its own component). An exponent of
#' 0 gives every item weight `1 / (1 + epsilon)`, whatever its distance.
#'
#' @section Warnings and errors:
#' In `project_one()`, a value vector shorter than its set's distance
#' vector raises one warning "subscript out of bounds (index i >= vector
#' size n)" per read past its end, with the zero-based index, and the read
#' yields `NA`; nothing outside a vector is ever read. `project_batch()`
#' checks its slices before it reads any: an offset or count that is
#' missing, negative or not a whole number, a row vector without one entry
#' per query, and a slice that runs past the end of its set's distance or
#' value vectors are each an error of class `"gavrel_argument_error"` that
#' names the first such query.
#'
#' @param dist_a,dist_b Distances of the primary and secondary items from the
#'   query, in any one unit (only their powers enter).
#' @param val1_a,val2_a,val1_b,val2_b The two value components of each
#'   primary (`_a`) and secondary (`_b`) item, at the same positions as its
#'   distance.
#' @param power_a,power_b Exponents applied to the primary and secondary
#'   distances, single numbers (2 is the classic inverse-square weighting).
#' @param blend_intercept,blend_slope Intercept and slope of the blend
#'   argument `x`, single numbers.
#' @param primary_only Use the primary set alone (`TRUE`, or `NA`), or blend
#'   in the secondary set (`FALSE`). A single logical.
#' @param flat_secondary Secondary values enter unweighted (`TRUE`, or
#'   `NA`), or inverse-distance weighted (`FALSE`). A single logical.
#' @param epsilon Added to every powered distance before it is inverted, a
#'   single number; use a small positive value when a distance can be 0.
#' @return `project_one()`: a numeric vector `c(E1, E2, n_a, n_b)`, the two
#'   estimates and the two set sizes.
#' @seealso [pack_neighbours()] to build the batch's vectors.
#' @examples
#' project_one(dist_a = c(1, 2), val1_a = c(10, 20), val2_a = c(1, 3),
#'             dist_b = c(1, 2), val1_b = c(30, 40), val2_b = c(5, 7),
#'             power_a = 1, power_b = 1, blend_intercept = 0, blend_slope = 0,
#'             epsilon = 0)
#'
#' # the same items for three queries; the second has no primary items
#' project_batch(dist_a = c(1, 2), val1_a = c(10, 20), val2_a = c(1, 3),
#'               start_a = c(0L, 0L, 1L), count_a = c(2L, 0L, 1L),
#'               dist_b = c(1, 2), val1_b = c(30, 40), val2_b = c(5, 7),
#'               start_b = c(0L, 0L, 1L), count_b = c(2L, 2L, 1L),
#'               power_a = 1, power_b = 1, blend_intercept = 0,
#'               blend_slope = 0, epsilon = 0, threads = 1)
#' @export
project_one <- function(dist_a, val1_a, val2_a, dist_b, val1_b, val2_b, power_a, power_b,
                        blend_intercept, blend_slope, primary_only = FALSE,
                        flat_secondary = FALSE, epsilon) {
  .Call(`_gavrel_project_one_cpp`, dist_a, val1_a, val2_a, dist_b, val1_b, val2_b, power_a,
        power_b, blend_intercept, blend_slope, primary_only, flat_secondary, epsilon)
}

#' @rdname project_one
#' @param start_a,start_b Integer vectors: for each query, the zero-based
#'   position of its first primary and secondary item in the flat vectors.
#'   `start_a` sets the number of queries.
#' @param count_a,count_b Integer vectors: for each query, the number of its
#'   primary and secondary items. A primary count of 0 gives an `NA` row; a
#'   secondary count of 0 leaves the secondary set unused.
#' @param threads Number of threads for `project_batch()`; see
#'   [gavrel_threads()].
#' @return `project_batch()`: a numeric matrix with one row per query and
#'   the columns `E1` and `E2` (unnamed; its only attribute is `dim`).
#' @export
project_batch <- function(dist_a, val1_a, val2_a, start_a, count_a, dist_b, val1_b, val2_b,
                          start_b, count_b, power_a, power_b, blend_intercept, blend_slope,
                          primary_only = FALSE, flat_secondary = FALSE, epsilon,
                          threads = gavrel_threads()) {
  # every slice is checked before any is read; a missing argument is left
  # to the call, which names it
  if (!missing(start_a) && !missing(count_a)) {
    check_batch_slices(start_a, count_a, list(dist_a, val1_a, val2_a), "start_a", "count_a",
                       c("dist_a", "val1_a", "val2_a"))
    if (!missing(start_b) && !missing(count_b)) {
      check_batch_slices(start_b, count_b, list(dist_b, val1_b, val2_b), "start_b", "count_b",
                         c("dist_b", "val1_b", "val2_b"), n = length(start_a))
    }
  }
  # the settings' list is built where the arguments were, so that they are
  # still evaluated in the order of the call
  .Call(`_gavrel_project_batch_parallel_cpp`,
        list(dist = dist_a, val1 = val1_a, val2 = val2_a, start = start_a, count = count_a),
        list(dist = dist_b, val1 = val1_b, val2 = val2_b, start = start_b, count = count_b),
        list(power_a = power_a, power_b = power_b, blend_intercept = blend_intercept,
             blend_slope = blend_slope, primary_only = primary_only,
             flat_secondary = flat_secondary, epsilon = epsilon),
        check_threads(threads))
}
