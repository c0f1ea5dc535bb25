test_that("the R functions pass their arguments straight to the routines", {
  expect_identical(haversine(c(0, 10), 0, 180, 0, radius = 1), call_haversine(c(0, 10), 0, 180, 0, 1))
  expect_identical(haversine(0, 0, 180, 0), 6371008.8 * pi)
  expect_identical(do.call(project_one, example_one), one_with())
  expect_identical(do.call(project_batch, example_batch), batch_with())
  expect_identical(project_one(1, 2, 3, 1, 1, 1, 1, 1, 0, 0, epsilon = 0),
                   call_one(1, 2, 3, 1, 1, 1, 1, 1, 0, 0, FALSE, FALSE, 0))
  # the module's own errors and warnings reach the user unchanged (haversine()
  # refuses a text coordinate itself, as the other distance shapes do)
  expect_error(project_one("a", 2, 3, 1, 1, 1, 1, 1, 0, 0, epsilon = 0),
               class = "Rcpp::not_compatible")
  expect_warning(project_one(1:3, 1:2, 1:3, 1, 1, 1, 1, 1, 0, 0, epsilon = 0), oob(2, 2), fixed = TRUE)
})

neighbours <- list(
  primary = list(data.frame(dist = c(1, 2), val1 = c(10, 20), val2 = c(1, 3)),
                 NULL,
                 data.frame(dist = 2, val1 = 20, val2 = 3)),
  secondary = list(data.frame(dist = c(1, 2), val1 = c(30, 40), val2 = c(5, 7)),
                   data.frame(dist = c(1, 2), val1 = c(30, 40), val2 = c(5, 7)),
                   data.frame(dist = 2, val1 = 40, val2 = 7))
)

test_that("pack_neighbours builds the flat vectors and zero-based offsets", {
  packed <- pack_neighbours(neighbours$primary, neighbours$secondary)
  expect_identical(packed$start_a, c(0L, 2L, 2L))
  expect_identical(packed$count_a, c(2L, 0L, 1L))
  expect_identical(packed$start_b, c(0L, 2L, 4L))
  expect_identical(packed$dist_b, c(1, 2, 1, 2, 2))
  expect_identical(names(packed), names(formals(project_batch))[1:10])
  args <- c(list(neighbours$primary, neighbours$secondary), example_batch[11:17])
  expect_identical(do.call(project_neighbours, args), batch_with())
  unpacked <- unpack_neighbours(packed)
  expect_equal(unpacked$primary[c(1, 3)], neighbours$primary[c(1, 3)])
  expect_identical(nrow(unpacked$primary[[2]]), 0L)
  expect_equal(unpacked$secondary, neighbours$secondary)
})

test_that("pack_neighbours counts a table given as a list by its columns' length", {
  as_lists <- lapply(neighbours, lapply, function(t) if (!is.null(t)) as.list(t))
  expect_identical(pack_neighbours(as_lists$primary, as_lists$secondary),
                   pack_neighbours(neighbours$primary, neighbours$secondary))
  ragged <- as_lists$primary
  ragged[[3]]$dist <- c(2, 3)
  expect_error(pack_neighbours(ragged, as_lists$secondary),
               paste("`primary` table 3 has columns \"dist\", \"val1\", \"val2\" of lengths 2, 1, 1:",
                     "give one value per neighbour in each."),
               fixed = TRUE, class = "gavrel_argument_error")
})

test_that("unpack_neighbours takes a packed batch only, and three column names", {
  packed <- pack_neighbours(neighbours$primary, neighbours$secondary)
  found <- list(start = c(0L, 1L), count = c(1L, 1L), index = 1:2, dist = c(1, 2))
  for (bad in list(found, packed[-4], unclass(packed$dist_a))) {
    expect_error(unpack_neighbours(bad),
                 "`packed` must be a list as pack_neighbours() returns it.", fixed = TRUE,
                 class = "gavrel_argument_error")
  }
  expect_error(unpack_neighbours(packed, columns = c("d", "x")),
               "'columns' must name the distance column and the two value columns", fixed = TRUE)
})

test_that("pack_neighbours handles empty batches, other column names, and bad input", {
  empty <- pack_neighbours(list(), list())
  expect_identical(empty$start_a, integer(0))
  expect_identical(empty$dist_b, numeric(0))
  renamed <- lapply(neighbours, lapply, function(t) if (!is.null(t)) stats::setNames(t, c("d", "x", "y")))
  expect_identical(pack_neighbours(renamed$primary, renamed$secondary, columns = c("d", "x", "y")),
                   pack_neighbours(neighbours$primary, neighbours$secondary))
  expect_error(pack_neighbours(neighbours$primary, neighbours$secondary[1:2]), "one table per query")
  # one table of three columns for three queries
  expect_error(pack_neighbours(neighbours$primary[[1]], neighbours$secondary), "one table per query")
  expect_error(pack_neighbours(neighbours$primary, neighbours$secondary, columns = c("d", "x", "y")),
               "primary table 1 has no column 'd'")
})
