# A secondary set with reference readings beside its own: the crowd's
# readings off by noise, the reference the truth.
referenced <- function(rows = 1:120) {
  q <- quake_sets()
  set.seed(5)
  secondary <- q$secondary[rows, ]
  secondary$mag_ref <- secondary$mag
  secondary$depth_ref <- secondary$depth
  secondary$mag <- secondary$mag + rnorm(length(rows), sd = 0.2)
  list(primary = q$primary, secondary = secondary)
}

test_that("each secondary site's estimate is blend_at() there without its row", {
  x <- referenced()
  gaps <- x$secondary
  gaps$depth[c(3, 9)] <- NA                          # the values' gaps differ
  days <- lapply(x, function(t) rbind(cbind(t, day = 1), cbind(t[-(1:30), ], day = 2)))
  cases <- list(
    plain = list(primary = x$primary, secondary = x$secondary, values = c("mag", "depth")),
    one = list(primary = x$primary, secondary = x$secondary, values = "depth"),
    gaps = list(primary = x$primary, secondary = gaps, values = c("mag", "depth")),
    by = list(primary = days$primary, secondary = days$secondary, values = c("mag", "depth"),
              by = "day"))
  for (name in names(cases)) {
    case <- cases[[name]]
    reference <- paste0(case$values, "_ref")
    cv <- suppressMessages(do.call(cv_blend, c(case, k_a = 8, k_b = 4,
                                               list(reference = reference))))
    sites <- attr(cv, "secondary")
    expect_identical(nrow(sites), nrow(case$secondary), info = name)
    for (i in c(1, 9, nrow(case$secondary))) {
      alone <- suppressMessages(do.call(blend_at, c(
        list(case$secondary[i, c("lon", "lat")], case$primary, case$secondary[-i, ]),
        case[setdiff(names(case), c("primary", "secondary"))], k_a = 8, k_b = 4)))
      if (!is.null(case$by)) alone <- alone[alone$day == case$secondary$day[i], ]
      for (v in case$values) {
        expect_identical(sites[[v]][i], alone[[v]], info = paste(name, i, v))
        expect_identical(sites[[paste0(v, "_residual")]][i],
                         case$secondary[[paste0(v, "_ref")]][i] - alone[[v]])
      }
      counts <- intersect(names(alone), c("n_a", "n_b", "n_a_mag", "n_b_depth"))
      expect_identical(unlist(sites[i, counts]), unlist(alone[counts]), info = paste(name, i))
    }
  }
  errors <- summary(cv)
  expect_identical(errors$sites, rep(c("primary", "secondary"), each = 2))
  expect_equal(errors$rmse[3], sqrt(mean(sites$mag_residual^2)))
  # the sites' readings are kept beside their reference
  expect_identical(sites$mag_reading, days$secondary$mag)
})

test_that("a reference is checked before the data", {
  x <- referenced()
  expect_error(cv_blend(x$primary, values = "mag", reference = "mag_ref"),
               "`reference` names columns of `secondary`: give a secondary set.", fixed = TRUE,
               class = "gavrel_argument_error")
  expect_error(cv_blend(x$primary, x$secondary, values = c("mag", "depth"), reference = "mag_ref"),
               "`reference` must name two columns of `secondary`, one per value of `values`.",
               fixed = TRUE, class = "gavrel_argument_error")
  expect_error(cv_blend(x$primary, x$secondary, values = "mag", reference = "truth"),
               "`secondary` has no column \"truth\"", fixed = TRUE,
               class = "gavrel_argument_error")
  expect_error(cv_blend(x$primary, x$secondary, values = "mag", reference = "mag_ref",
                        trend = ~ lat),
               "`reference` cannot be scored with a `trend` yet", fixed = TRUE,
               class = "gavrel_argument_error")
})

test_that("tuning reports each row's errors at the secondary sites, ranked at the primary", {
  x <- referenced()
  grid <- data.frame(k_b = c(2, 8), blend_slope = c(-1, 1))
  tuned <- tune_blend(x$primary, x$secondary, grid, values = c("mag", "depth"), k_a = 8,
                      reference = c("mag_ref", "depth_ref"))
  expect_true(all(c("rmse_mag_secondary", "rmse_depth_secondary") %in% names(tuned)))
  for (i in seq_len(nrow(tuned))) {
    cv <- cv_blend(x$primary, x$secondary, values = c("mag", "depth"), k_a = 8,
                   k_b = tuned$k_b[i], blend_slope = tuned$blend_slope[i],
                   reference = c("mag_ref", "depth_ref"))
    at_sites <- summary(cv)
    expect_equal(tuned$rmse_mag_secondary[i], at_sites$rmse[3])
    expect_equal(tuned$rmse_depth_secondary[i], at_sites$rmse[4])
  }
  expect_identical(tuned$score, sort(tuned$score))
  expect_named(summary(tuned), c("k_b", "blend_slope", "rmse_mag", "sd_mag", "rmse_mag_scaled",
                                 "rmse_depth", "sd_depth", "rmse_depth_scaled", "score",
                                 "rmse_mag_secondary", "rmse_depth_secondary"))
  # the best settings go to blend_at() without the reference
  expect_false("reference" %in% names(attr(tuned, "best")))
})

test_that("the sites are matched to values by name, and summarised with the whole only", {
  x <- referenced()
  days <- lapply(x, function(t) rbind(cbind(t, day = 1), cbind(t, day = 2)))
  call <- function(reference) {
    cv_blend(days$primary, days$secondary, values = c("mag", "depth"), by = "day", k_a = 8,
             k_b = 4, reference = reference)
  }
  cv <- call(c("mag_ref", "depth_ref"))
  expect_identical(attr(call(c(depth = "depth_ref", mag = "mag_ref")), "secondary"),
                   attr(cv, "secondary"))
  expect_error(call(c(mag = "mag_ref", rh = "depth_ref")),
               "`reference` named by values must name each of `values` (\"mag\", \"depth\") once.",
               fixed = TRUE, class = "gavrel_argument_error")
  # a part of the rows is not scored beside every site
  expect_message(part <- summary(cv[cv$day == 1, ]), "summarise it whole",
                 class = "gavrel_secondary_sites_whole")
  expect_identical(part, suppressMessages(summary(cv[cv$day == 1, ], by = FALSE)))
  expect_false("sites" %in% names(part))
  # a column the sites lack splits the primary rows, and pools the sites
  by_fold <- summary(cv, by = "fold")
  at_sites <- by_fold[by_fold$sites == "secondary", ]
  expect_identical(nrow(at_sites), 2L)
  expect_true(all(is.na(at_sites$fold)))
  expect_identical(at_sites$n, summary(cv)$n[3:4])
  by_day <- summary(cv, by = TRUE)
  expect_identical(by_day$day, rep(c(1, 2, 1, 2), each = 2))
})
