# Draws man/figures/blend-weight.png: how the secondary set's blend weight L
# moves with the two set sizes, for a few slopes and intercepts.
# Run from the package folder: Rscript tools/figure-blend.R
library(gavrel)

# With primary values 0 and secondary values 1 at equal weights, E1 is L.
blend_weight <- function(n_a, n_b, intercept, slope) {
  project_one(rep(1, n_a), rep(0, n_a), rep(0, n_a), rep(1, n_b), rep(1, n_b), rep(1, n_b),
              power_a = 0, power_b = 0, blend_intercept = intercept, blend_slope = slope,
              epsilon = 0)[1]
}

settings <- list(c(intercept = 0, slope = -1), c(intercept = 1, slope = -1),
                 c(intercept = -2, slope = 1), c(intercept = 0, slope = -3))
n_b <- 1:40
n_a <- c(2, 5, 10, 20)
colours <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a")

png("man/figures/blend-weight.png", width = 1000, height = 760, res = 120)
par(mfrow = c(2, 2), mar = c(4, 4, 2.5, 1), las = 1)
for (s in settings) {
  plot(NA, xlim = range(n_b), ylim = c(0, 1), xlab = "secondary set size n_b",
       ylab = "blend weight L",
       main = sprintf("intercept %g, slope %g", s[["intercept"]], s[["slope"]]))
  abline(h = c(0, 0.5, 1), col = "grey85")
  for (i in seq_along(n_a)) {
    l <- vapply(n_b, function(b) blend_weight(n_a[i], b, s[["intercept"]], s[["slope"]]), 0)
    lines(n_b, l, col = colours[i], lwd = 2)
  }
  legend("right", legend = paste("n_a =", n_a), col = colours, lwd = 2, bty = "n", cex = 0.8)
}
invisible(dev.off())
