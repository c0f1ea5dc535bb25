# A short tour of gavrel's main job: from two tables of observations to
# blended estimates on a grid, and a map of them.
library(gavrel)
source("tools/quake-map.R")

networks <- quake_networks()
cat(sprintf("Observations: %d primary and %d secondary earthquakes off Fiji (datasets::quakes)\n",
            nrow(networks$primary), nrow(networks$secondary)))
cat(sprintf("Threads: %d (see ?gavrel_threads)\n\n", gavrel_threads()))

timing <- system.time(estimates <- estimate_quake_grid())
cat(sprintf("Estimated magnitude and depth at %d grid points in %.2f s; a few in the thick of it:\n",
            nrow(estimates), timing[["elapsed"]]))
print(utils::head(estimates[estimates$n_a == 16 & estimates$n_b == 8, ], 4), row.names = FALSE)

cat("\nThe k nearest of one point, with their exact great-circle distances in km:\n")
near <- find_neighbours(networks$primary$lon, networks$primary$lat, 180, -20, k = 3,
                        radius = 6371.0088)
print(cbind(networks$primary[near$index, ], km = round(near$dist, 2)), row.names = FALSE)

map <- file.path(getwd(), "gavrel-demo-map.png")
grDevices::png(map, width = 1800, height = 620, res = 120)
draw_quake_map(estimates)
invisible(grDevices::dev.off())
cat("\nMap of the estimates written to", map, "\n")
