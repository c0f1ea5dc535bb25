# Thousands of calls with arguments of every R type, length and awkward
# value: each either returns a result of the documented shape or fails with a
# C++Error condition (or the host's rejection of the argument count).
fuzz_value <- function() {
  n <- sample(0:6, 1)
  numbers <- c(0, 1, -1, 2.5, NA, NaN, Inf, -Inf, 1e308, -1e-308, .Machine$integer.max)
  integers <- c(0L, 1L, -1L, 3L, NA, .Machine$integer.max, -.Machine$integer.max)
  switch(sample(10, 1),
         sample(numbers, n, replace = TRUE),
         sample(integers, n, replace = TRUE),
         sample(c(TRUE, FALSE, NA), n, replace = TRUE),
         sample(c("a", "1", NA), n, replace = TRUE),
         as.list(sample(numbers, n, replace = TRUE)),
         NULL,
         complex(real = sample(numbers, n, replace = TRUE), imaginary = 1),
         as.raw(sample(0:255, n, replace = TRUE)),
         function(x) x,
         new.env())
}

expect_fuzzed_call <- function(routine, n_args, check_result) {
  args <- replicate(n_args + sample(c(0, 0, 0, 0, -1, 1), 1), fuzz_value(), simplify = FALSE)
  outcome <- tryCatch(suppressWarnings(do.call(.Call, c(list(routine), args, PACKAGE = "gavrel"))),
                      error = identity)
  if (inherits(outcome, "error")) {
    ok <- inherits(outcome, "C++Error") ||
      grepl("Incorrect number of arguments", conditionMessage(outcome), fixed = TRUE)
    if (!ok) fail(paste("unexpected error:", conditionMessage(outcome)))
    else succeed()
  } else {
    expect_true(length(args) == n_args && check_result(outcome, args))
  }
}

test_that("random arguments never crash and fail only with C++Error conditions", {
  set.seed(1234)
  for (i in 1:2000) {
    expect_fuzzed_call("_gavrel_haversine_cpp", 5, function(r, a) {
      is.double(r) && is.null(attributes(r)) &&
        length(r) == if (any(lengths(a[1:4]) == 0)) 0 else max(lengths(a[1:4]))
    })
    expect_fuzzed_call("_gavrel_project_one_cpp", 13, function(r, a) {
      is.double(r) && is.null(attributes(r)) && length(r) == 4 &&
        identical(r[3:4], as.double(lengths(a[c(1, 4)])))
    })
    expect_fuzzed_call("_gavrel_project_batch_cpp", 17, function(r, a) {
      is.double(r) && identical(attributes(r), list(dim = c(length(a[[4]]), 2L)))
    })
  }
})
