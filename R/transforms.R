# Skewed values (PM, metals) screened and calibrated on a log scale, where
# their errors are about symmetric: readings are transformed on the way in
# and the results turned back into the readings' unit on the way out.

# The checked transform: NULL for none, or "log".
check_transform <- function(transform) {
  if (is.null(transform)) return(NULL)
  if (!identical(transform, "log")) {
    abort_argument("`transform` must be NULL or \"log\" (for skewed values such as PM or metals).")
  }
  transform
}

# A set's values on the transform's scale. A reading that is not positive
# has no logarithm: it is missing there (not scored, not fitted), told once.
transformed_set <- function(set, transform, name) {
  if (is.null(transform) || is.null(set)) return(set)
  lacking <- 0
  for (v in c("val1", "val2")) {
    x <- set[[v]]
    positive <- !is.na(x) & x > 0
    lacking <- max(lacking, sum(!is.na(x) & !positive))
    x[!positive] <- NA
    set[[v]] <- log(x)
  }
  if (lacking) {
    cli::cli_inform(c(i = paste("{lacking} reading{?s} of `{name}` {cli::qty(lacking)}{?is/are}",
                                "not positive and {?has/have} no logarithm: {?it is/they are}",
                                "left as {?it is/they are} (`transform = 'log'`).")),
                    class = "gavrel_nonpositive_readings")
  }
  set
}

# Values of the transform's scale back in the readings' unit.
back_transformed <- function(x, transform) if (is.null(transform)) x else exp(x)
