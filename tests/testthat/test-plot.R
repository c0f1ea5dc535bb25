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

test_that("a cross-validation's plot fills the page for one value, and maps stations once with groups", {
  sets <- cv_sets()
  hourly <- lapply(sets, function(s) do.call(rbind, lapply(1:3, function(h) {
    s$hour <- h
    s$mag <- s$mag + h / 10
    s
  })))
  one <- do.call(cv_blend, c(sets, cv_args[names(cv_args) != "values"], values = "mag"))
  grouped <- do.call(cv_blend, c(hourly, cv_args, by = "hour"))
  # what the plot asks of par() and points(), seen from inside them
  seen <- new.env()
  suppressMessages({
    trace(graphics::par, bquote(if (!is.null(list(...)$mfrow)) assign("layout", list(...)$mfrow,
                                                                    envir = .(seen))),
          print = FALSE)
    trace(graphics::points, bquote(assign("drawn", c(get0("drawn", .(seen)), length(x)),
                                          envir = .(seen))), print = FALSE)
  })
  on.exit(suppressMessages({
    untrace(graphics::par)
    untrace(graphics::points)
  }), add = TRUE)
  for (x in list(one, grouped)) {
    seen$drawn <- NULL
    file <- tempfile(fileext = ".png")
    grDevices::png(file)
    plot(x)
    grDevices::dev.off()
    expect_gt(file.size(file), 0)
    unlink(file)
    expect_identical(seen$layout, c(length(attr(x, "values")), 2))
  }
  # each map of the groups' cross-validation draws each station once
  # (points() draws the stations without a residual, then those with one)
  places <- nrow(unique(sets$primary[c("lon", "lat")]))
  expect_identical(sum(seen$drawn[1:2]), places)
})

test_that("results without any estimate or score still plot, as empty panels", {
  sets <- cv_sets()
  # groups of one row each: every estimate is NA
  alone <- suppressMessages(cv_blend(cbind(sets$primary[1:4, ], day = 1:4),
                                     cbind(sets$secondary, day = 1), values = c("mag", "depth"),
                                     by = "day"))
  # a constant component has no spread to scale by: every score is NA
  constant <- sets$primary
  constant$depth <- 100
  unscored <- suppressMessages(tune_blend(constant, sets$secondary, data.frame(power_a = 1:2),
                                          values = c("mag", "depth")))
  expect_true(all(is.na(alone$mag)) && all(is.na(unscored$score)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (x in list(alone, unscored)) {
    expect_no_warning(expect_identical(expect_invisible(plot(x)), x))
    expect_identical(graphics::par("mfrow"), c(1L, 1L))
  }
})

test_that("summary() and plot() of a result that lost its attributes say how to keep them", {
  sets <- cv_sets()
  cv <- do.call(cv_blend, c(sets, cv_args))
  screened <- screen_secondary(sets$primary, sets$secondary, values = "mag", k_a = 6, k_b = 3)
  tuned <- do.call(tune_blend, c(list(sets$primary, sets$secondary,
                                      data.frame(power_a = c(1, 2, 3))),
                                 cv_args[names(cv_args) != "power_a"]))
  lost <- function(name, attributes, advice) {
    sprintf("`%s` has lost its %s, which subset() and picking columns drop: %s", name, attributes,
            advice)
  }
  rows <- function(name) sprintf("pick rows alone, as in `%s[rows, ]`.", name)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(summary(subset(cv, lat > -25))),
         lost("object", "attribute \"values\"", rows("object"))),
    list(quote(plot(subset(cv, lat > -25))), lost("x", "attribute \"values\"", rows("x"))),
    list(quote(plot(screened[, names(screened)])), lost("x", "attribute \"coords\"", rows("x"))),
    list(quote(summary(subset(tuned, power_a > 1))),
         lost("object", "attributes \"metric\" and \"values\"", rows("object"))),
    list(quote(plot(subset(tuned, power_a > 1))),
         lost("x", "attributes \"metric\" and \"values\"", rows("x"))),
    list(quote(summary(`$<-`(tuned, "sd_mag", NULL))),
         "`object` has lost its column `sd_mag`: pick rows alone, as in `object[rows, ]`."))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "gavrel_argument_error")
  }
  # rows picked alone keep what the methods read
  expect_identical(summary(cv[cv$lat > -25, ])$component, c("mag", "depth"))
  expect_invisible(plot(screened[screened$lat > -25, ]))
  # each tuning row carries its own scales, in any order or number
  expect_identical(summary(tuned[c(3, 1), ]), summary(tuned)[c(3, 1), ], ignore_attr = "row.names")
  expect_identical(summary(head(tuned, 2)), head(summary(tuned), 2))
})
