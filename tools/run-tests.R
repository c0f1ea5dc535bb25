# Runs the test suite against the installed gavrel and ends with a line
# "N passed, N failed, N skipped"; the exit status is 1 on any failure.
# GAVREL_TEST_FILTER, when set, runs only the test files whose names match it.
Sys.setenv(NOT_CRAN = "true")  # the suite in full, the future backends included
cat("testing gavrel from", dirname(find.package("gavrel")), "\n")
filter <- Sys.getenv("GAVREL_TEST_FILTER")
results <- as.data.frame(testthat::test_dir("tests/testthat", package = "gavrel",
                                            load_package = "installed",
                                            filter = if (nzchar(filter)) filter else NULL,
                                            reporter = "progress", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("tests: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = as.integer(failed > 0))
