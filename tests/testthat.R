library(testthat)
library(gavrel)

test_check("gavrel")
