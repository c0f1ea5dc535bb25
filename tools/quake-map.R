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
  estimates <- gavrel::blend_at(grid, networks$primary, networks$secondary, k_a = 16, k_b = 8,
                                max_dist_a = 3e5, max_dist_b = 3e5, values = c("mag", "depth"))
  cbind(grid, estimates)
}

draw_quake_map <- function(estimates) {
  lon <- sort(unique(estimates$lon))
  lat <- sort(unique(estimates$lat))
  as_grid <- function(v) matrix(v, length(lon), length(lat))
  networks <- quake_networks()
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1), las = 1)
  on.exit(graphics::par(old))
  panels <- list(list(column = "depth", title = "Estimated depth (km)",
                      colours = grDevices::hcl.colors(24, "YlOrRd", rev = TRUE)),
                 list(column = "mag", title = "Estimated magnitude",
                      colours = grDevices::hcl.colors(24, "Viridis")))
  for (p in panels) {
    graphics::image(lon, lat, as_grid(estimates[[p$column]]), col = p$colours, asp = 1,
                    xlab = "longitude", ylab = "latitude", main = p$title)
    graphics::points(networks$primary$lon, networks$primary$lat, pch = 20, cex = 0.25)
    graphics::points(networks$secondary$lon, networks$secondary$lat, pch = 3, cex = 0.25,
                     col = "grey30")
  }
}
