# A short tour: distances between a few cities, then blended estimates.
library(gavrel)
haversine <- function(lon1, lat1, lon2, lat2, radius) {
  .Call("_gavrel_haversine_cpp", lon1, lat1, lon2, lat2, radius, PACKAGE = "gavrel")
}
cities <- data.frame(name = c("Lisbon", "Oslo", "Nairobi", "Lima"),
                     lon = c(-9.14, 10.75, 36.82, -77.04), lat = c(38.72, 59.91, -1.29, -12.05))
km <- haversine(cities$lon[1], cities$lat[1], cities$lon, cities$lat, 6371.0088)
cat("Great-circle distance from Lisbon (km):\n")
print(setNames(round(km, 1), cities$name))
