#' Deterministic spatial folds
#'
#' Assigns each point to a block on the sphere about `size` across: bands
#' of latitude `size` high, each cut into cells of longitude about `size`
#' wide at the band's middle. Blocks are numbered from south to north and
#' west to east, counting only the blocks that hold a point, so the folds
#' depend on the coordinates alone.
#'
#' @param x The points: a data frame with the `coords` columns or an `sf`
#'   object of points.
#' @param size The size of a block, in the unit of `radius`.
#' @inheritParams blend_at
#' @return An integer vector of fold ids, one per row of `x`. When most
#'   points are alone in their block and `size` is under a tenth of the
#'   median distance from a point to its nearest other point, the folds are
#'   little more than leave-one-out, as when `size` was meant in km but
#'   `radius` is in metres: a warning of class `"gavrel_small_blocks"` says
#'   so.
#' @examples
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' folds <- spatial_folds(obs, size = 2e5)
#' table(folds)
#' # cross-validation that leaves out whole blocks of 200 km at a time
#' cv <- cv_blend(obs, folds = folds, k_a = 8, values = c("mag", "depth"), threads = 1)
#' summary(cv)
#' @export
spatial_folds <- function(x, size, coords = c("lon", "lat"), radius = 6371008.8) {
  check_names(coords, "coords")
  if (!is.numeric(size) || length(size) != 1L || !is.finite(size) || size <= 0) {
    abort_argument("`size` must be a single positive finite number.")
  }
  check_radius(radius)
  points <- point_coordinates(x, coords, "x")
  height <- size / radius * 180 / pi
  band <- pmin(floor((points$lat + 90) / height), ceiling(180 / height) - 1)
  middle <- pmin(-90 + (band + 0.5) * height, 90)
  cells <- pmax(1, floor(360 * cos(middle * pi / 180) / height))
  cell <- pmin(floor(((points$lon + 180) %% 360) / 360 * cells), cells - 1)
  block <- band * (floor(360 / height) + 1) + cell
  folds <- match(block, sort(unique(block)))
  warn_small_blocks(folds, points, size, radius)
  folds
}

# Blocks that hold most places alone and are far smaller than the places'
# spacing are most likely a slip of unit. Places, not rows: a long table
# holds each station once per hour.
warn_small_blocks <- function(folds, points, size, radius) {
  places <- !duplicated(cbind(points$lon, points$lat))
  folds <- folds[places]
  points <- subset_rows(points, places)
  n <- length(folds)
  alone <- sum(tabulate(folds)[folds] == 1L)
  if (n < 2L || alone <= n / 2) return(invisible())
  spacing <- stats::median(nearest_other(points, radius))
  if (size * 10 >= spacing) return(invisible())
  rlang::warn(sprintf(paste("%d of %d places are alone in their block: blocks of size %s are",
                            "under a tenth of the median spacing of the places, %s. `size` is",
                            "in the unit of `radius` (metres by default)."),
                      alone, n, format(size), format(signif(spacing, 3))),
              class = "gavrel_small_blocks")
}

# The distance from each point to its nearest other point.
nearest_other <- function(points, radius) {
  found <- neighbours_of(points, points, 2, Inf, radius, gavrel_threads())
  found$dist[found$start + 2L]
}

# K folds of sizes as equal as can be, at random: each id of 1..K goes to
# n %/% K rows or one more.
random_folds <- function(n, k) sample(rep_len(seq_len(k), n))

# K random folds, within each group where there are groups (as many as it
# has rows, for a group of fewer than K, which a message names), drawn
# group after group in sorted order.
random_folds_by <- function(n, k, group, by) {
  if (is.null(group)) return(random_folds(n, k))
  folds <- integer(n)
  keys <- group_keys(group)
  # each group's rows found in one pass, not a scan of every row per group
  rows_of <- split(seq_len(n), factor(match(group, keys), seq_along(keys)))
  for (rows in rows_of) folds[rows] <- random_folds(length(rows), min(k, length(rows)))
  # a group of one row is told of where it cannot be cross-validated at all
  sizes <- lengths(rows_of, use.names = FALSE)
  fewer <- keys[sizes > 1L & sizes < k]
  if (length(fewer)) {
    cli::cli_inform(c(i = paste("{length(fewer)} group{?s} of `{by}` {cli::qty(length(fewer))}",
                                "ha{?s/ve} fewer rows than `folds` = {k}:",
                                "{group_labels(fewer)}",
                                "{?is/are} cross-validated leave-one-out.")),
                    class = "gavrel_folds_leave_one_out")
  }
  folds
}
