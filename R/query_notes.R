# What a call tells of its queries: those without a longitude/latitude,
# and, kept track of over its blocks of queries and told once it ends,
# those that found no neighbour and those far outside the observations'
# area.

# Queries (points or cells) that have no place on the globe.
unlocated_message <- function(n, what) {
  if (n == 0) return(invisible())
  cli::cli_inform(
    c(i = paste("{n} {what}{cli::qty(n)}{?s} of `at` ha{?s/ve} no longitude/latitude (beyond the globe or",
                "the coordinate system's domain, or empty): left unestimated, NA in every",
                "output.")),
    class = "gavrel_unprojectable_cells")
}

# Keeps track, over the blocks of a call, of whether any query found a
# primary or a secondary neighbour, so that a distance limit that leaves
# every query without one is told once, when the call ends.
neighbours_found <- function() {
  queried <- FALSE
  found_a <- found_b <- FALSE
  list(
    # the largest count (NA only where a trend lacks its covariates) says
    # whether any is above 0, without a vector of comparisons
    add = function(e) {
      queried <<- queried || length(e$n_a) > 0L
      found_a <<- found_a || max(0L, e$n_a, na.rm = TRUE) > 0L
      found_b <<- found_b || max(0L, e$n_b, na.rm = TRUE) > 0L
      e
    },
    warn = function(settings, has_secondary, held_out = FALSE) {
      # in a cross-validation, the folds alone can leave no primary neighbour
      if (held_out && queried && !found_a && !is.finite(settings$max_dist_a)) {
        cli::cli_warn(
          c(paste("No held-out observation has a primary neighbour outside its fold: every",
                  "estimate is NA."),
            i = "Each fold leaves out its own rows: give two folds or more (per group with `by`)."),
          class = "gavrel_no_neighbours")
        return(invisible())
      }
      limit <- if (queried && !found_a && is.finite(settings$max_dist_a)) {
        c("max_dist_a", "primary")
      } else if (queried && found_a && has_secondary && !found_b &&
                 is.finite(settings$max_dist_b)) {
        c("max_dist_b", "secondary")
      }
      if (is.null(limit)) return(invisible())
      cli::cli_warn(
        c("No query has a {limit[2]} neighbour within `{limit[1]}` = {format(settings[[limit[1]]])}.",
          i = "Distances are in the unit of `radius` (metres by default)."),
        class = "gavrel_no_neighbours")
    })
}

# The area the observations cover, as a cap on the unit sphere: a centre
# (the direction of the mean unit vector of up to kAreaSample of them) and
# the angle from it to the farthest one. NULL for observations spread
# round the globe, whose centre says nothing: no query is far from them.
kAreaSample <- 10000
observed_area <- function(sets, threads) {
  lon <- unlist(lapply(sets, `[[`, "lon"), use.names = FALSE)
  lat <- unlist(lapply(sets, `[[`, "lat"), use.names = FALSE)
  if (!length(lon)) return(NULL)
  picked <- unique(round(seq(1, length(lon), length.out = min(length(lon), kAreaSample))))
  phi <- lat[picked] * pi / 180
  lambda <- lon[picked] * pi / 180
  x <- mean(cos(phi) * cos(lambda))
  y <- mean(cos(phi) * sin(lambda))
  z <- mean(sin(phi))
  length <- sqrt(x^2 + y^2 + z^2)
  if (!is.finite(length) || length < 0.5) return(NULL)
  centre <- c(atan2(y, x), asin(z / length)) * 180 / pi
  cap <- max(haversine(centre[1], centre[2], lon, lat, radius = 1, threads = threads))
  list(lon = centre[1], lat = centre[2], cap = cap)
}

# A query is far outside the observations' area beyond twice its cap, and
# at least five degrees (some 550 km) beyond the cap, so that a map around
# a small cluster of stations stays quiet.
kFarCaps <- 2
kFarMargin <- 5 * pi / 180

# Keeps track of the queries far outside the observations' area (swapped
# longitude and latitude, or coordinates in another CRS), to warn of them
# once, with how far the farthest lies beyond it.
far_queries <- function(area, radius, threads) {
  force(area)
  n <- 0
  beyond <- 0
  list(
    see = function(points) {
      if (is.null(area)) return(invisible())
      angle <- haversine(area$lon, area$lat, points$lon, points$lat, radius = 1,
                         threads = threads)
      far <- which(angle > max(kFarCaps * area$cap, area$cap + kFarMargin))
      if (length(far)) {
        n <<- n + length(far)
        beyond <<- max(beyond, max(angle[far]) - area$cap)
      }
    },
    warn = function() {
      if (n == 0) return(invisible())
      distance <- if (radius == 6371008.8) {
        paste(format(round(beyond * radius / 1000), big.mark = ","), "km")
      } else {
        paste(format(signif(beyond * radius, 3), big.mark = ","), "in the unit of `radius`")
      }
      cli::cli_warn(
        c(paste("{n} quer{?y/ies} lie{?s/} far outside the observations' area, up to",
                "{distance} beyond it: {cli::qty(n)}{?its/their} estimates come from distant",
                "observations."),
          i = paste("Check that longitude and latitude are not swapped, and that `at` and the",
                    "observations share a CRS.")),
        class = "gavrel_far_queries")
    })
}
