# Places of points: the distinct places of a table's rows, the means of a
# value over each place or station, and the note on tables whose rows mostly
# repeat their places (a network's readings of many times without `by`).

# The distinct places of points as ids 1, 2, ..., by hashing each
# coordinate's few distinct values (a network's stations); match() takes
# -0 as 0, as equality does. Pairs of codes that fit in as many slots as
# points are numbered through a table of the pairs, else by hashing.
place_ids <- function(lon, lat) {
  lon_values <- distinct(lon)
  lat_values <- distinct(lat)
  slots <- as.double(length(lon_values)) * length(lat_values)
  place <- (match(lon, lon_values) - 1) * length(lat_values) + match(lat, lat_values)
  if (slots > length(lon)) return(match(place, unique(place)))
  cumsum(tabulate(place, slots) > 0)[place]
}

# unique() of a long plain vector, block by block: a hash table sized for
# all of it scatters its few distinct values over more memory than caches
# hold, and costs more than the blocks' own tables.
kBlockOfUnique <- 2^18
distinct <- function(x) {
  n <- length(x)
  if (is.object(x) || n <= kBlockOfUnique) return(unique(x))
  first <- seq(1, n, by = kBlockOfUnique)
  unique(unlist(lapply(first, function(i) unique(x[i:min(n, i + kBlockOfUnique - 1)])),
                use.names = FALSE))
}

# Each station's mean over its readings that have a value (NA for none).
station_means <- function(x, ids) {
  n <- max(ids)
  present <- !is.na(x)
  sums <- tabulate_sum(ids[present], x[present], n)
  counts <- tabulate(ids[present], n)
  means <- sums / counts
  means[counts == 0] <- NA_real_
  means
}

tabulate_sum <- function(ids, x, n) {
  sums <- numeric(n)
  totals <- rowsum(x, ids, reorder = TRUE)
  sums[as.integer(rownames(totals))] <- totals[, 1]
  sums
}

# Rows beyond the first at a place, more than this many and at least half of
# a table's rows, are taken for readings of several times.
kRepeatedRows <- 10

# Without `by`, a set whose rows mostly repeat a place, such as hourly
# readings of a network in one table, is most likely several times of it
# read as one: a message names `by`, once for each such set. Places are
# counted by hashing, and a set whose longitudes are mostly distinct is
# passed over after one hash.
repeated_places_messages <- function(a, b, by, screening = FALSE) {
  if (!is.null(by)) return(invisible())
  sets <- list(primary = a, secondary = b)
  for (name in names(sets)) {
    lon <- sets[[name]]$lon
    n <- length(lon)
    least <- max(kRepeatedRows + 1, n / 2)
    if (n - length(unique(lon)) < least) next
    places <- max(0L, place_ids(lon, sets[[name]]$lat))
    if (n - places < least) next
    # a screening's buddies of a reading would be its own station's others
    buddies <- if (screening && name == "secondary") {
      "The buddies of a reading are then mostly its own station's readings at other times."
    }
    cli::cli_inform(
      c(i = paste(c("{n} rows of `{name}` share {places} place{?s}: readings of several times?",
                    buddies, "Give their time column as `by` to",
                    if (screening) "screen" else "estimate", "each time apart."), collapse = " ")),
      class = "gavrel_repeated_places")
  }
}
