# Installs what gavrel needs from CRAN, then gavrel itself from this folder.
repos <- "https://cloud.r-project.org"
needed <- c("Rcpp", "testthat")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing, repos = repos)
install.packages(".", repos = NULL, type = "source", quiet = TRUE, INSTALL_opts = "--preclean")
if (!requireNamespace("gavrel", quietly = TRUE)) stop("gavrel did not install")
