# Installs what gavrel needs, then gavrel itself from this folder. Packages
# come from the repositories of the user's own R setting, getOption("repos").
repos <- getOption("repos")
if (is.null(repos) || !length(repos) || any(repos == "@CRAN@")) {
  stop("No package repository is set: set one first, for instance with ",
       "options(repos = c(CRAN = \"<your CRAN mirror>\")) in ~/.Rprofile, or chooseCRANmirror().",
       call. = FALSE)
}
needed <- c("Rcpp", "RcppThread", "parallelly", "cli", "testthat", "future", "future.apply")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing, repos = repos, Ncpus = 2L)
install.packages(".", repos = NULL, type = "source", quiet = TRUE, INSTALL_opts = "--preclean")
if (!requireNamespace("gavrel", quietly = TRUE)) stop("gavrel did not install")
