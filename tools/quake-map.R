# The package's main job on data that ships with R: earthquakes off Fiji
# (datasets::quakes) split into a primary and a secondary network, estimates
# of magnitude and depth on a longitude/latitude grid, and a map of them.
# Sourced by tools/demo.R and by README.Rmd.

quake_networks <- function() {
  quakes <- datasets::quakes
  obs <- data.frame(lon = quakes$long, lat = quakes$lat, mag = quakes$mag, depth = quakes$depth)
  list(primary = obs[seq(1, nrow(obs), by = 2), ], secondary = obs[seq(2, nrow(obs), by = 2), ])
}

quake_grid <- function(step = 0.25) {
  expand.grid(lon = seq(164, 189, by = step), lat = seq(-39, -10, by = step))
}

estimate_quake_grid <- function(step = 0.25) {
  networks <- quake_networks()
  grid <- quake_grid(step)
  # the result keeps the grid's own columns before the estimates
  gavrel::blend_at(grid, networks$primary, networks$secondary, k_a = 16, k_b = 8,
                   max_dist_a = 3e5, max_dist_b = 3e5, values = c("mag", "depth"))
}

# The map of each estimate and of the neighbours used, each panel with a
# colour bar in its unit beside it. Cells without an estimate stay blank.
draw_quake_map <- function(estimates) {
  lon <- sort(unique(estimates$lon))
  lat <- sort(unique(estimates$lat))
  as_grid <- function(v) matrix(v, length(lon), length(lat))
  networks <- quake_networks()
  used <- ifelse(estimates$n_a > 0, estimates$n_a + estimates$n_b, NA)
  panels <- list(
    list(values = estimates$depth, title = "Estimated depth", unit = "km",
         colours = grDevices::hcl.colors(24, "YlOrRd", rev = TRUE)),
    list(values = estimates$mag, title = "Estimated magnitude", unit = "magnitude",
         colours = grDevices::hcl.colors(24, "Viridis")),
    list(values = used, title = "Neighbours used (n_a + n_b)", unit = "count",
         colours = grDevices::hcl.colors(diff(range(used, na.rm = TRUE)) + 1, "BluYl",
                                         rev = TRUE), whole = TRUE))
  old <- graphics::par(las = 1)
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  })
  graphics::layout(matrix(seq_len(2 * length(panels)), 1), widths = rep(c(5, 1.3), length(panels)))
  for (p in panels) {
    breaks <- colour_breaks(p$values, length(p$colours), isTRUE(p$whole))
    graphics::par(mar = c(4, 4, 3, 0.5))
    graphics::image(lon, lat, as_grid(p$values), col = p$colours, breaks = breaks, asp = 1,
                    useRaster = TRUE,
                    xlab = "longitude", ylab = "latitude", main = p$title)
    graphics::points(networks$primary$lon, networks$primary$lat, pch = 20, cex = 0.25)
    graphics::points(networks$secondary$lon, networks$secondary$lat, pch = 3, cex = 0.25,
                     col = "grey30")
    if (identical(p, panels[[1]])) {
      graphics::legend("bottomleft", c("primary", "secondary"), pch = c(20, 3),
                       col = c("black", "grey30"), bty = "n", cex = 0.9, title = "stations")
    }
    draw_colour_bar(breaks, p$colours, p$unit)
  }
}

# Breaks for `n` colours over the range of `values`: even steps, or for
# whole numbers one colour per number.
colour_breaks <- function(values, n, whole) {
  r <- range(values, na.rm = TRUE)
  if (whole) return(seq(r[1] - 0.5, r[2] + 0.5, by = 1))
  seq(r[1], r[2], length.out = n + 1)
}

# A vertical bar of `colours` between `breaks`, its axis labelled in `unit`.
draw_colour_bar <- function(breaks, colours, unit) {
  graphics::par(mar = c(8, 0.5, 6, 3.5))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, 1), ylim = range(breaks), xaxs = "i", yaxs = "i")
  n <- length(breaks)
  graphics::rect(0, breaks[-n], 1, breaks[-1], col = colours, border = NA)
  graphics::box()
  graphics::axis(4)
  graphics::mtext(unit, side = 3, line = 0.6, adj = 0)
}
