# Fixtures of the screening tests: crowds around a known smooth field.

screen_field <- function(lon, lat) sin(lon) + cos(lat)

# 150 primary stations (noise sd 0.1) and 500 secondary readings (sd 0.3)
# over a small region, the first `bad` of them `shift` too high.
screen_sets <- function(bad = 25, shift = 2) {
  set.seed(11)
  primary <- data.frame(lon = runif(150, 0, 3), lat = runif(150, 0, 3))
  primary$t <- screen_field(primary$lon, primary$lat) + rnorm(150, sd = 0.1)
  secondary <- data.frame(id = 1:500, lon = runif(500, 0, 3), lat = runif(500, 0, 3))
  secondary$t <- screen_field(secondary$lon, secondary$lat) + rnorm(500, sd = 0.3)
  secondary$t[seq_len(bad)] <- secondary$t[seq_len(bad)] + shift
  list(primary = primary, secondary = secondary)
}

# 48 hours of `n` crowd stations, the first `biased` of them 1.5 too high
# every hour, and the 150 primary stations (or those `kept_primary` leaves).
hourly_screen_sets <- function(n = 200, biased = 20, kept_primary = NULL) {
  set.seed(12)
  places <- data.frame(lon = runif(150, 0, 3), lat = runif(150, 0, 3))
  if (!is.null(kept_primary)) places <- places[kept_primary(places), ]
  stations <- data.frame(station = sprintf("s%03d", seq_len(n)), lon = runif(n, 0, 3),
                         lat = runif(n, 0, 3))
  hourly <- function(table, sd, shift) {
    do.call(rbind, lapply(1:48, function(h) {
      table$hour <- h
      table$t <- screen_field(table$lon, table$lat) + h / 10 + rnorm(nrow(table), sd = sd) + shift
      table
    }))
  }
  list(primary = hourly(places, 0.1, 0),
       secondary = hourly(stations, 0.3, rep(c(1.5, 0), c(biased, n - biased))),
       biased = stations$station[seq_len(biased)])
}
