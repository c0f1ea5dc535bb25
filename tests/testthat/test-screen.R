# Screening the secondary network: readings and stations far off a known
# smooth field are flagged, good ones kept.

test_that("readings far off the field are flagged, good ones kept, the table as it was", {
  sets <- screen_sets()
  screened <- screen_secondary(sets$primary, sets$secondary, values = "t", threads = 2)
  expect_s3_class(screened, c("gavrel_screen", "data.frame"), exact = TRUE)
  expect_identical(as.data.frame(screened)[names(sets$secondary)], sets$secondary)
  expect_named(screened, c(names(sets$secondary), "t_primary", "t_buddy", "t_z_primary",
                           "t_z_buddy", "flagged"))
  bad <- 1:25
  expect_gte(sum(screened$flagged[bad]), 23)
  expect_lte(sum(screened$flagged[-bad]), 9)
  # the primary comparison is blend_at() of the primary set alone
  alone <- blend_at(sets$secondary[c("lon", "lat")], sets$primary, values = "t", threads = 2)
  expect_identical(screened$t_primary, alone$t)
  # the buddy check leaves the reading itself out
  buddies <- cv_blend(sets$secondary, values = "t", threads = 2)
  expect_identical(screened$t_buddy, buddies$t)
  expect_identical(screen_secondary(sets$primary, sets$secondary, values = "t", threads = 1),
                   screened)
  # a subset keeps its row names, as blend_at() keeps those of `at`
  part <- sets$secondary[-(1:3), ]
  expect_identical(rownames(screen_secondary(sets$primary, part, values = "t", threads = 1)),
                   rownames(part))
})

test_that("with two values, a reading is flagged where either is far off", {
  sets <- screen_sets(bad = 0)
  sets$secondary$rh <- 2 * screen_field(sets$secondary$lat, sets$secondary$lon) +
    rnorm(500, sd = 0.3)
  sets$primary$rh <- 2 * screen_field(sets$primary$lat, sets$primary$lon)
  sets$secondary$t[1:10] <- sets$secondary$t[1:10] + 2
  sets$secondary$rh[11:20] <- sets$secondary$rh[11:20] - 2.5
  both <- screen_secondary(sets$primary, sets$secondary, values = c("t", "rh"), threads = 2)
  expect_true(all(c("rh_primary", "rh_z_buddy") %in% names(both)))
  expect_gte(sum(both$flagged[1:10]), 9)
  expect_gte(sum(both$flagged[11:20]), 9)
  expect_lte(sum(both$flagged[-(1:20)]), 9)
  # each value alone sees its own faults only
  expect_lte(sum(screen_secondary(sets$primary, sets$secondary, values = "t",
                                  threads = 2)$flagged[11:20]), 1)
})

test_that("stations that read too high every hour are flagged, and the map left is better", {
  sets <- hourly_screen_sets()
  args <- list(sets$primary, sets$secondary, values = "t", by = "hour", station = "station",
               threads = 2)
  screened <- do.call(screen_secondary, args)
  expect_identical(screened, do.call(screen_secondary, args))
  per_station <- tapply(screened$station_flagged, screened$station, unique)
  expect_type(per_station, "logical")
  biased <- names(per_station) %in% sets$biased
  expect_gte(sum(per_station[biased]), 18)
  expect_lte(sum(per_station[!biased]), 4)
  # the readings alone look plausible: most are within the readings' limits
  expect_lt(mean(screened$t_z_primary[screened$station %in% sets$biased] > 3), 0.9)
  expect_identical(screened$flagged | screened$station_flagged, screened$flagged)

  grid <- expand.grid(lon = seq(0.05, 2.95, length.out = 25), lat = seq(0.05, 2.95, length.out = 25))
  truth <- screen_field(grid$lon, grid$lat) + 1 / 10
  hour <- screened[screened$hour == 1, ]
  rmse <- function(secondary) {
    map <- blend_at(grid, sets$primary[sets$primary$hour == 1, ], secondary, values = "t",
                    threads = 2)
    sqrt(mean((map$t - truth)^2))
  }
  expect_lte(rmse(hour[!hour$flagged, ]), 0.9 * rmse(hour))
})

test_that("good stations where the primary network is sparse are not taken for biased", {
  # no primary station in the north-east corner: the primary estimate there
  # is off by the same every hour
  sets <- hourly_screen_sets(biased = 0,
                             kept_primary = function(p) !(p$lon > 1.5 & p$lat > 1.5))
  screened <- screen_secondary(sets$primary, sets$secondary, values = "t", by = "hour",
                               station = "station", threads = 2)
  corner <- screened$lon > 1.5 & screened$lat > 1.5
  expect_gt(sum(abs(screened$t_station_z_primary[corner]) > 3.5), 0)
  expect_false(any(screened$station_flagged))
})

test_that("groups are screened apart, and readings without a primary group by their buddies", {
  sets <- hourly_screen_sets(n = 60, biased = 0)
  # an hour whose readings are all 2 higher is no fault of theirs
  sets$secondary$t[sets$secondary$hour == 5] <- sets$secondary$t[sets$secondary$hour == 5] + 2
  sets$primary$t[sets$primary$hour == 5] <- sets$primary$t[sets$primary$hour == 5] + 2
  # the secondary table has an hour that the primary lacks
  sets$primary <- sets$primary[sets$primary$hour != 7, ]
  far <- which(sets$secondary$hour == 7)[1:2]
  sets$secondary$t[far] <- sets$secondary$t[far] + 5
  expect_message(screened <- screen_secondary(sets$primary, sets$secondary, values = "t",
                                              by = "hour", threads = 2),
                 "1 group of `hour` in `secondary` has no primary rows and is screened by the buddy check alone: 7.",
                 fixed = TRUE, class = "gavrel_unmatched_groups")
  expect_true(all(is.na(screened$t_primary[sets$secondary$hour == 7])))
  expect_true(all(screened$flagged[far]))
  expect_lte(mean(screened$flagged[-far]), 0.01)
  # groups that are a factor match by value, in the order of its levels
  as_factor <- lapply(sets[c("primary", "secondary")], function(s) {
    s$hour <- factor(s$hour, levels = 48:1)
    s
  })
  factors <- screen_secondary(as_factor$primary, as_factor$secondary, values = "t", by = "hour",
                              threads = 2)
  expect_identical(factors$t_primary, screened$t_primary)
  expect_identical(factors$flagged, screened$flagged)
  # a sensor that moves every hour is compared at its own places
  moving <- sets$secondary
  moving$lon <- moving$lon + moving$hour * 1e-3
  moved <- screen_secondary(sets$primary, moving, values = "t", by = "hour", threads = 2)
  for (h in c(1, 30)) {
    rows <- moving$hour == h
    alone <- blend_at(moving[rows, c("lon", "lat")], sets$primary[sets$primary$hour == h, ],
                      values = "t", threads = 2)
    expect_identical(moved$t_primary[rows], alone$t)
  }
  # hours that match none of the primary's lose every primary comparison:
  # a warning says so, and the buddy check decides alone
  shifted <- sets$secondary
  shifted$hour <- shifted$hour + 100
  expect_warning(alone <- screen_secondary(sets$primary, shifted, values = "t", by = "hour",
                                           threads = 2),
                 "no reading is compared with the primary network", fixed = TRUE,
                 class = "gavrel_secondary_unmatched")
  expect_true(all(is.na(alone$t_primary)))
  expect_identical(alone$t_buddy, screened$t_buddy)
})

test_that("hourly readings screened without `by` are told, as blend_at() tells them", {
  sets <- hourly_screen_sets(n = 40, biased = 4)
  sets$primary <- sets$primary[sets$primary$hour <= 6, ]
  sets$secondary <- sets$secondary[sets$secondary$hour <= 6, ]
  r <- conditions_of(screen_secondary(sets$primary, sets$secondary, values = "t", threads = 1),
                     "gavrel_repeated_places")
  told <- vapply(r$conditions, conditionMessage, "")
  expect_length(told, 2)
  expect_match(told[1], paste("900 rows of `primary` share 150 places: readings of several",
                              "times? Give their time column as `by` to screen each time",
                              "apart."), fixed = TRUE)
  expect_match(told[2], paste("240 rows of `secondary` share 40 places: readings of several",
                              "times? The buddies of a reading are then mostly its own station's",
                              "readings at other times. Give their time column as `by`"),
               fixed = TRUE)
  r <- conditions_of(screen_secondary(sets$primary, sets$secondary, values = "t", by = "hour",
                                      threads = 1), "gavrel_repeated_places")
  expect_length(r$conditions, 0)
})

test_that("screen_secondary() checks its arguments", {
  sets <- screen_sets(bad = 0)
  expect_argument_errors(screen_secondary, list(primary = sets$primary,
                                                secondary = sets$secondary, values = "t",
                                                threads = 1), list(
    list(list(values = NULL), "`values` must name one or two columns."),
    list(list(k_b = 0), "`k_b` must be a single whole number of at least 1, or Inf for every observation within `max_dist_b`."),
    list(list(station = 1), "`station` must be the name of one column."),
    list(list(station = "place"), "`secondary` has no column \"place\"; its columns are: id, lon, lat, t."),
    list(list(station = "lat"), "`station` names the coordinate column \"lat\": name a column of station ids."),
    list(list(station = "t"), "`station` names the value column \"t\": name a column of station ids."),
    list(list(station = "id", by = "id"), "`station` names the `by` column \"id\": name a column"),
    list(list(z_primary = -1), "`z_primary` must be a single positive number."),
    list(list(z_station = NA_real_), "`z_station` must be a single positive number."),
    list(list(min_scale = c(1, 2)), "`min_scale` must be one positive number or one per value (1)."),
    list(list(k = 4), "`k` is not an argument here: use `k_a`"),
    list(list(z_stations = 3), "`z_stations` is not an argument here: did you mean `z_station`?"),
    list(list(idp = 1), "`idp` is not an argument here: use `power_a` (and `power_b`)"),
    list(list(secondary = sets$secondary[1, ]),
         "`secondary` must hold at least two readings to screen."),
    list(list(by = "hour"), "`primary` has no column \"hour\"; its columns are: lon, lat, t.")))
  expect_error(screen_secondary(sets$primary, sets$secondary, threads = 1),
               "`values` is missing", class = "gavrel_argument_error")
  # settings are taken by name only
  expect_error(screen_secondary(sets$primary, sets$secondary, "t", 8),
               "Every argument must be named after the ones this function takes in order.",
               fixed = TRUE, class = "gavrel_argument_error")
  with_station <- sets$secondary
  with_station$station <- c(NA, seq_len(499))
  expect_error(screen_secondary(sets$primary, with_station, values = "t", station = "station"),
               "`secondary$station` has a missing value at row 1.", fixed = TRUE,
               class = "gavrel_argument_error")
})

test_that("a screening's own columns replace the secondary table's, with a warning", {
  sets <- screen_sets(bad = 0)
  sets$secondary$flagged <- "yes"
  expect_warning(screened <- screen_secondary(sets$primary, sets$secondary, values = "t",
                                              threads = 1),
                 class = "gavrel_replaced_columns")
  expect_type(screened$flagged, "logical")
  expect_identical(names(screened)[ncol(screened)], "flagged")
})

test_that("a screening's map draws to a file", {
  sets <- hourly_screen_sets(n = 40, biased = 4)
  screened <- screen_secondary(sets$primary, sets$secondary, values = "t", by = "hour",
                               station = "station", threads = 2)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_identical(expect_invisible(plot(screened)), screened)
  # settings of plot() pass on, and the primary network is in view
  plot(screened, main = "crowd", xlim = c(-10, 10))
  expect_equal(graphics::par("usr")[1:2], c(-10, 10) + c(-0.8, 0.8))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  places <- attr(screened, "primary_places")
  expect_identical(length(places$lon), nrow(unique(sets$primary[c("lon", "lat")])))
})

test_that("the buddy check is cv_blend() of the secondary table alone, bit for bit", {
  sets <- hourly_screen_sets(n = 60, biased = 6)
  crowd <- sets$secondary
  crowd$rh <- crowd$t * 2
  sets$primary$rh <- sets$primary$t * 2
  set.seed(13)
  absent <- crowd[-sample(nrow(crowd), 300), ]
  gaps <- absent
  gaps$t[c(3, 70, 500)] <- NA
  gaps$rh[c(4, 71)] <- NA
  moving <- absent
  moving$lon <- moving$lon + moving$hour * 1e-3
  shared <- absent
  shared[2, c("lon", "lat")] <- shared[1, c("lon", "lat")]
  cases <- list(fixed = absent, gaps = gaps, moving = moving, shared = shared)
  for (case in names(cases)) {
    crowd <- cases[[case]]
    screened <- suppressMessages(screen_secondary(sets$primary, crowd, values = c("t", "rh"),
                                                  by = "hour", k_b = 5, threads = 2))
    cv <- suppressMessages(cv_blend(crowd, values = c("t", "rh"), by = "hour", k_a = 5,
                                    threads = 2))
    expect_identical(screened$t_buddy, cv$t, info = case)
    expect_identical(screened$rh_buddy, cv$rh, info = case)
  }
})

test_that("sf readings are screened at their places, their geometry kept last", {
  skip_if_not_installed("sf")
  sets <- screen_sets()
  points <- sf::st_transform(sf::st_as_sf(sets$secondary, coords = c("lon", "lat"), crs = 4326),
                             3035)
  screened <- screen_secondary(sets$primary, points, values = "t", threads = 2)
  plain <- screen_secondary(sets$primary, sets$secondary, values = "t", threads = 2)
  expect_s3_class(screened, c("gavrel_screen", "sf", "data.frame"), exact = TRUE)
  expect_identical(names(screened)[ncol(screened)], "geometry")
  expect_identical(sf::st_crs(screened), sf::st_crs(points))
  expect_equal(screened$t_primary, plain$t_primary, tolerance = 1e-6)
  expect_identical(screened$flagged, plain$flagged)
  part <- points[-(1:3), ]
  expect_identical(rownames(screen_secondary(sets$primary, part, values = "t", threads = 1)),
                   rownames(part))
})

test_that("the primary comparison by groups is blend_at() of each group at its readings", {
  sets <- hourly_screen_sets(n = 40, biased = 4)
  crowd <- sets$secondary
  crowd$rh <- crowd$t * 2
  primary <- sets$primary
  primary$rh <- primary$t * 2
  # hour 5 without primary readings, gaps of each value apart in hour 9
  primary <- primary[primary$hour != 5, ]
  primary$t[primary$hour == 9][1:3] <- NA
  primary$rh[primary$hour == 9][4] <- NA
  moving <- crowd
  moving$lon <- moving$lon + moving$hour * 1e-3
  cases <- list(fixed = crowd, moving = moving)
  for (case in names(cases)) {
    crowd <- cases[[case]]
    screened <- suppressWarnings(suppressMessages(
      screen_secondary(primary, crowd, values = c("t", "rh"), by = "hour", k_a = 6,
                       threads = 2)))
    for (h in c(1, 5, 9, 48)) {
      rows <- crowd$hour == h
      alone <- if (h == 5) list(t = rep(NA_real_, sum(rows)), rh = rep(NA_real_, sum(rows))) else
        suppressMessages(blend_at(crowd[rows, c("lon", "lat")], primary[primary$hour == h, ],
                                  values = c("t", "rh"), k_a = 6, threads = 2))
      expect_identical(screened$t_primary[rows], alone$t, info = paste(case, h))
      expect_identical(screened$rh_primary[rows], alone$rh, info = paste(case, h))
    }
  }
})

test_that("robust scores take each group's median and MAD: even counts, gaps, one reading", {
  residual <- c(1, 4, 2, 10, NA, 3, -1, NA, NA, 5, 0.25, 0.5, 0.5, 0.75)
  parts <- list(1:4, 5:7, 8:9, 10, 11:14)
  scores <- gavrel:::robust_scores(residual, parts, 0.1)
  expected <- function(r, floor) {
    centred <- r - stats::median(r, na.rm = TRUE)
    centred / max(1.4826 * stats::median(abs(centred), na.rm = TRUE), floor)
  }
  z <- c(expected(residual[1:4], 0.1), expected(residual[5:7], 0.1), NA, NA,
         expected(residual[10], 0.1), expected(residual[11:14], 0.1))
  expect_identical(scores$z, z)
  # one reading is its own median, scored 0 over the floor
  expect_identical(scores$z[10], 0)
  expect_identical(scores$centred[1:4], residual[1:4] - 3)
})
