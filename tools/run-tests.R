# Runs the test suite against the installed gavrel and ends with a line
# "N passed, N failed, N skipped"; the exit status is 1 on any failure.
# GAVREL_TEST_FILTER, when set, runs only the test files whose names match it.
Sys.setenv(NOT_CRAN = "true")  # the suite in full, the future backends included
cat("testing gavrel from", dirname(find.package("gavrel")), "\n")
filter <- Sys.getenv("GAVREL_TEST_FILTER")
run <- testthat::test_dir("tests/testthat", package = "gavrel", load_package = "installed",
                          filter = if (nzchar(filter)) filter else NULL,
                          reporter = "progress", stop_on_failure = FALSE)
results <- as.data.frame(run)
# as.data.frame() marks a test as errored only when the error is its last
# result, so that a warning recorded after the error hid it: errors are
# counted from every result of each test
errored <- vapply(run, function(test) {
  any(vapply(test$results, inherits, logical(1), "expectation_error"))
}, logical(1))
failed <- sum(results$failed) + sum(errored)
cat(sprintf("tests: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = as.integer(failed > 0))
