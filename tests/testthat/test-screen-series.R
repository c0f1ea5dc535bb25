# Faults in a station's own series: stuck runs and spikes, found against its
# own readings in time, where few neighbours could tell.

test_that("stuck runs and spikes are flagged in a sparse crowd, good readings kept", {
  sets <- hourly_screen_sets(n = 12, biased = 0)
  crowd <- sets$secondary
  crowd <- crowd[sample(nrow(crowd)), ]                 # the table in no order of time
  rows <- function(s, hours) which(crowd$station == s & crowd$hour %in% hours)
  stuck <- rows("s002", 10:30)
  crowd$t[stuck] <- crowd$t[rows("s002", 10)]
  spikes <- c(rows("s005", 20), rows("s007", 33), rows("s009", 3))
  crowd$t[spikes] <- crowd$t[spikes] + c(4, -5, 6)
  screened <- screen_secondary(sets$primary, crowd, values = "t", by = "hour",
                               station = "station", threads = 2)
  expect_true(all(screened$t_stuck[stuck]))
  expect_identical(which(screened$t_spike), sort(spikes))
  expect_true(all(screened$flagged[c(stuck, spikes)]))
  expect_identical(sum(screened$t_stuck), length(stuck))
  # the checks are off at Inf, and the table is the same but for them
  off <- screen_secondary(sets$primary, crowd, values = "t", by = "hour", station = "station",
                          stuck_run = Inf, z_spike = Inf, threads = 2)
  expect_false(any(off$t_stuck) || any(off$t_spike))
  expect_identical(off$t_z_primary, screened$t_z_primary)
  # a missing reading breaks a run, and is never a fault
  crowd$t[stuck[5]] <- NA
  gapped <- suppressMessages(screen_secondary(sets$primary, crowd, values = "t", by = "hour",
                                              station = "station", threads = 2))
  expect_false(gapped$t_stuck[stuck[5]] || gapped$t_spike[stuck[5]])
})

test_that("a log scale compares skewed readings, and their estimates stay in their unit", {
  set.seed(71)
  place <- function(n) data.frame(lon = runif(n, 0, 2), lat = runif(n, 45, 47))
  level <- function(p) exp(2 + p$lon / 2)
  a <- place(60)
  a$pm <- level(a) * exp(rnorm(60, sd = 0.05))
  b <- place(80)
  b$pm <- level(b) * exp(rnorm(80, sd = 0.1))
  b$pm[1:4] <- b$pm[1:4] * 3                       # reading three times too high
  b$pm[5] <- 0                                     # no logarithm
  expect_message(logged <- screen_secondary(a, b, values = "pm", transform = "log", threads = 1),
                 "1 reading of `secondary` is not positive", class = "gavrel_nonpositive_readings")
  expect_true(all(logged$flagged[1:4]))
  expect_false(logged$flagged[5])
  expect_true(is.na(logged$pm_z_primary[5]))
  # the primary comparison is the exponential of the log-scale blend
  alone <- blend_at(b[c("lon", "lat")], transform(a, pm = log(pm)), values = "pm", threads = 1)
  expect_equal(logged$pm_primary, exp(alone$pm), tolerance = 1e-15)
  expect_error(screen_secondary(a, b, values = "pm", transform = "sqrt", threads = 1),
               "`transform` must be NULL or \"log\"", class = "gavrel_argument_error")
})
