# The places of points, as screening, plots and the note on repeated places
# number them.
test_that("places are told apart by value, few or many, and -0 is 0", {
  place_ids <- gavrel:::place_ids
  same_partition <- function(ids, lon, lat) {
    key <- paste(lon, lat)
    expect_identical(match(ids, ids), match(key, key))
  }
  # fewer pairs of distinct coordinates than points: numbered through a table
  lon <- rep(c(1, 2, 1, -0, 0, 2, 3), 2)
  lat <- rep(c(5, 5, 6, 7, 7, 5, 5), 2)
  ids <- place_ids(lon, lat)
  same_partition(ids, lon + 0, lat)
  expect_identical(sort(unique(ids)), seq_len(max(ids)))
  # more pairs of distinct coordinates than points: hashed
  set.seed(3)
  lon <- rep(runif(30), 2)
  lat <- rep(runif(30), 2)
  ids <- place_ids(lon, lat)
  same_partition(ids, lon, lat)
  expect_identical(sort(unique(ids)), seq_len(30L))
  # values first seen in a later block of a long vector
  x <- c(rep(c(3, 1), 2^18), 2, 1, 4)
  expect_identical(gavrel:::distinct(x), unique(x))
  expect_identical(gavrel:::distinct(as.character(x)), unique(as.character(x)))
})
