# Two networks of stations from the earthquake data that ships with R.
quake_sets <- function() {
  obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
                    mag = datasets::quakes$mag, depth = datasets::quakes$depth)
  list(primary = obs[seq(1, nrow(obs), by = 2), ], secondary = obs[seq(2, nrow(obs), by = 2), ],
       at = data.frame(lon = seq(165, 188, length.out = 37), lat = seq(-38, -10, length.out = 37)))
}

# Random points, with the cases that break a careless search: exact
# duplicates (ties), both poles, and both sides of the antimeridian.
awkward_points <- function(n, seed) {
  set.seed(seed)
  lon <- runif(n, -180, 180)
  lat <- asin(runif(n, -1, 1)) * 180 / pi
  m <- n %/% 10
  lon[1:m] <- lon[m + 1:m]
  lat[1:m] <- lat[m + 1:m]
  lat[2 * m + 1:3] <- c(90, -90, 90)
  lon[3 * m + 1:m] <- sample(c(179.9999, -179.9999, 180, -180), m, replace = TRUE)
  lat[3 * m + 1:m] <- runif(m, -5, 5)
  list(lon = lon, lat = lat)
}

# The estimate columns of a result, without the query table's own columns.
estimates_of <- function(r, columns = c("mag", "depth", "n_a", "n_b")) {
  unname(as.matrix(as.data.frame(r)[columns]))
}
