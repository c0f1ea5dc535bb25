# Knits README.Rmd into README.md, its figures into man/figures/. Run from
# the package folder, with gavrel installed: Rscript tools/knit-readme.R
if (!requireNamespace("knitr", quietly = TRUE)) stop("knitr is needed: install.packages(\"knitr\")")
knitr::knit("README.Rmd", "README.md", quiet = TRUE)
