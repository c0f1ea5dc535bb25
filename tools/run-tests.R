# Runs the test suite against the installed gavrel and ends with a line
# "N passed, N failed, N skipped"; the exit status is 1 on any failure.
Sys.setenv(NOT_CRAN = "true")  # the suite in full, the future backends included
cat("testing gavrel from", dirname(find.package("gavrel")), "\n")
results <- as.data.frame(testthat::test_dir("tests/testthat", package = "gavrel",
                                            load_package = "installed",
                                            reporter = "progress", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("tests: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = as.integer(failed > 0))
