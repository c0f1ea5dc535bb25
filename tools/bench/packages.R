# The packages a benchmark compares with or reads its data from: Debian's
# builds where they can be had (as root with apt-get), else from the
# user's repositories, getOption("repos").
need_packages <- function(needed) {
  missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) && nzchar(Sys.which("apt-get")) && Sys.info()[["effective_user"]] == "root") {
    system2("apt-get", c("install", "-y", "-qq", paste0("r-cran-", missing)))
    missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  }
  if (length(missing)) install.packages(missing, repos = getOption("repos"))
}
