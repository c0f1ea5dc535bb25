# Builds the package's site into docs/ with pkgdown, offline: the package
# is installed into a temporary library, the examples and articles are run
# against it, and the site is written to docs/ (open docs/index.html).
# Run from the package folder: Rscript tools/site.R
# Fails when an example or an article chunk ends in an error.
if (!requireNamespace("pkgdown", quietly = TRUE)) {
  stop("pkgdown is needed: install.packages(\"pkgdown\"), or on Debian and Ubuntu ",
       "apt-get install r-cran-pkgdown.", call. = FALSE)
}
if (!file.exists("_pkgdown.yml")) stop("Run this from the package folder.", call. = FALSE)
# pkgdown would otherwise ask CRAN and Bioconductor for the package's page;
# the Bootstrap 5 template ships its assets with the site, so nothing else
# needs the network
options(pkgdown.internet = FALSE)
# the examples and articles take at most two threads, as on CRAN
options(gavrel.threads = 2L)
if (!nzchar(Sys.getenv("MAKEFLAGS"))) {
  Sys.setenv(MAKEFLAGS = paste0("-j", min(4L, parallel::detectCores())))
}
lib <- tempfile("gavrel-site-lib")
dir.create(lib)
# built afresh, so that no object file of an earlier build is reused
install.packages(".", lib = lib, repos = NULL, type = "source", quiet = TRUE,
                 INSTALL_opts = "--preclean")
if (!requireNamespace("gavrel", lib.loc = lib, quietly = TRUE)) stop("gavrel did not install")
.libPaths(c(lib, .libPaths()))
# built whole each time, so that no page of an earlier build outlives its source
pkgdown::clean_site(".")
pkgdown::build_site(".", preview = FALSE, install = FALSE, new_process = FALSE)

# pkgdown shows an error of an example or an article in the page and goes
# on; a site with one is not a site to publish
pages <- list.files("docs", pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
failed <- pages[vapply(pages, function(p) {
  any(grepl("class=['\"]r-err", readLines(p, warn = FALSE)))
}, logical(1))]
if (length(failed)) {
  stop("An example or article ends in an error, in: ", paste(failed, collapse = ", "),
       call. = FALSE)
}
source("tools/site/offline.R")
cat("The site is in docs/: open docs/index.html in a browser.\n")
