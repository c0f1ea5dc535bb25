# The stations of many groups (hours, say) as one union per set, so that
# each query is searched once for all groups: a group takes its nearest
# stations off the union's ranked list, skipping those it lacks.

# Both sets' unions of a run of groups, and whether they use the primary
# set alone.
group_union <- function(groups) {
  primary_only <- is.null(groups[[1]]$b)
  list(a = station_union(lapply(groups, `[[`, "a")),
       b = if (!primary_only) station_union(lapply(groups, `[[`, "b")),
       primary_only = primary_only)
}

# One set's union over its groups' tables: the stations' coordinates, every
# group's values one after the other, and `rows`, a matrix of a row per group
# and a column per station holding the group's one-based row of the values
# there (0 where it lacks the station). A group's rows follow its own table,
# which orders its ties as a search of it alone does.
station_union <- function(sets) {
  column <- function(name) as.double(unlist(lapply(sets, `[[`, name), use.names = FALSE))
  lon <- column("lon")
  lat <- column("lat")
  group <- rep.int(seq_along(sets), vapply(sets, function(set) length(set$lon), integer(1)))
  station <- station_of_rows(lon, lat, group)
  first <- !duplicated(station)
  rows <- matrix(0L, length(sets), sum(first))
  rows[cbind(group, station)] <- seq_along(lon)
  list(lon = lon[first], lat = lat[first], rows = rows, val1 = column("val1"),
       val2 = column("val2"))
}

# Each row's station: its exact coordinates and, where a group has several
# rows at one place, which of them it is, so that they stay apart.
station_of_rows <- function(lon, lat, group) {
  place <- place_codes(lon, lat)
  # whole numbers below 2^53, as each factor is below the number of rows
  key <- place + (occurrence(group, place) - 1) * length(place)
  match(key, unique(key))
}

# Which occurrence of its place within its group each row is: 1 for the
# first, 2 for the second, ...
occurrence <- function(group, place) {
  n <- length(place)
  if (n == 0L) return(integer(0))
  o <- order(group, place, method = "radix")
  starts <- which(c(TRUE, diff(group[o]) != 0 | diff(place[o]) != 0))
  within <- integer(n)
  within[o] <- seq_len(n) - rep.int(starts, diff(c(starts, n + 1L))) + 1L
  within
}

# The estimates of every group of a union at checked queries, a data frame
# each, with the bits of one call on that group alone.
estimate_union <- function(queries, union, settings, threads) {
  b <- if (union$primary_only) list(rows = matrix(0L, nrow(union$a$rows), 0L), val1 = numeric(0),
                                    val2 = numeric(0)) else union$b
  e <- .Call(`_gavrel_blend_groups_cpp`, index_of_set(union, "a"),
             if (!union$primary_only) index_of_set(union, "b"),
             queries$lon, queries$lat, queries$grid, union$a$rows, union$a$val1, union$a$val2, b$rows, b$val1,
             b$val2, c(settings, primary_only = union$primary_only), threads)
  lapply(seq_along(e$count_a), function(g) {
    plain_table(list(val1 = e$estimates[[2 * g - 1]], val2 = e$estimates[[2 * g]],
                     n_a = e$count_a[[g]], n_b = e$count_b[[g]]))
  })
}
