# CRAN's limit: the suite never runs more than two threads by default.
if (is.null(getOption("gavrel.threads"))) options(gavrel.threads = 2L)
