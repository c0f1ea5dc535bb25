# Plots draw on any device and give back what they drew, invisibly.
test_that("plots of a cross-validation and a tuning draw and return their input invisibly", {
  sets <- cv_sets()
  sets$primary$depth[5] <- NA
  cv <- suppressMessages(do.call(cv_blend, c(sets, cv_args)))
  grid <- expand.grid(power_a = c(1, 2), max_dist_a = c(2e5, Inf), flat_secondary = FALSE)
  tuned <- suppressMessages(do.call(tune_blend, c(list(sets$primary, sets$secondary, grid),
                                                  cv_args[names(cv_args) != "power_a"])))
  results <- list(cv, tuned, tuned[1, ])
  if (requireNamespace("sf", quietly = TRUE)) {
    projected <- lapply(sets, function(s) {
      sf::st_transform(sf::st_as_sf(s, coords = c("lon", "lat"), crs = 4326), 3832)
    })
    results <- c(results, list(suppressMessages(do.call(cv_blend, c(projected, cv_args)))))
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (x in results) {
    expect_identical(expect_invisible(plot(x)), x)
    expect_identical(graphics::par("mfrow"), c(1L, 1L))
  }
})
