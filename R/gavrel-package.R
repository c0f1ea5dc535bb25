#' @keywords internal
#' @useDynLib gavrel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom cli cli_progress_bar
"_PACKAGE"
