#' @keywords internal
#' @useDynLib gavrel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
