#' @keywords internal
#' @useDynLib gavrel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom cli cli_progress_bar
#' @importFrom rlang inform
"_PACKAGE"

# rlang is imported because cli::cli_inform() raises its messages through it.
