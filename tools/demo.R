# A short tour of gavrel: distances, one estimate, and a batch.
library(gavrel)

cities <- data.frame(name = c("Lisbon", "Oslo", "Nairobi", "Lima"),
                     lon = c(-9.14, 10.75, 36.82, -77.04), lat = c(38.72, 59.91, -1.29, -12.05))
km <- haversine(cities$lon[1], cities$lat[1], cities$lon, cities$lat, radius = 6371.0088)
cat("Great-circle distance from Lisbon (km):\n")
print(setNames(round(km, 1), cities$name))

cat("\nOne query, primary and secondary neighbours blended (E1, E2, n_a, n_b):\n")
print(project_one(dist_a = c(1, 2), val1_a = c(10, 20), val2_a = c(1, 3),
                  dist_b = c(1, 2), val1_b = c(30, 40), val2_b = c(5, 7),
                  power_a = 1, power_b = 1, blend_intercept = 0, blend_slope = 0,
                  epsilon = 0))

cat("\nA batch of 100000 queries with 10 + 5 neighbours each:\n")
set.seed(1)
n <- 100000
dist_a <- rexp(10 * n); dist_b <- rexp(5 * n)
t <- system.time(e <- project_batch(dist_a, rnorm(10 * n), rnorm(10 * n), seq(0L, by = 10L, length.out = n),
                                    rep(10L, n), dist_b, rnorm(5 * n), rnorm(5 * n),
                                    seq(0L, by = 5L, length.out = n), rep(5L, n),
                                    power_a = 2, power_b = 2, blend_intercept = -1, blend_slope = 1,
                                    epsilon = 1e-9))
print(head(e, 3))
cat(sprintf("%d rows in %.3f s\n", nrow(e), t[["elapsed"]]))
