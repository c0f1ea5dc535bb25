# The package's formulas written in R, one R operation per IEEE operation and
# every sum as an explicit left-to-right loop. R's own arithmetic rounds each
# operation and calls the same libm, so these give the bits the compiled code
# must give, whatever flags compiled it. Powers other than 2 keep R's `^` on
# the C library's pow.
degrees_to_radians <- 0.017453292519943295

# The haversine term of equal-length coordinate vectors, before its bound.
ref_haversine_term <- function(l1, p1, l2, p2) {
  t <- sin(((p2 - p1) * degrees_to_radians) * 0.5)
  s <- sin(((l2 - l1) * degrees_to_radians) * 0.5)
  c1 <- cos(p1 * degrees_to_radians)
  c2 <- cos(p2 * degrees_to_radians)
  ((c1 * c2) * s) * s + t * t
}

ref_haversine <- function(lon1, lat1, lon2, lat2, radius) {
  lengths <- c(length(lon1), length(lat1), length(lon2), length(lat2))
  if (any(lengths == 0)) return(numeric(0))
  i <- seq_len(max(lengths)) - 1
  l1 <- lon1[i %% lengths[1] + 1]
  p1 <- lat1[i %% lengths[2] + 1]
  l2 <- lon2[i %% lengths[3] + 1]
  p2 <- lat2[i %% lengths[4] + 1]
  a <- ref_haversine_term(l1, p1, l2, p2)
  a[!is.na(a) & a > 1] <- 1
  out <- suppressWarnings((radius + radius) * asin(sqrt(a)))
  out[is.na(l1) | is.na(p1) | is.na(l2) | is.na(p2)] <- NA_real_
  out
}

ref_weights <- function(dist, power, epsilon) 1 / (dist^power + epsilon)

ref_sum <- function(x) {
  total <- 0
  for (v in x) total <- total + v
  total
}

ref_weighted_means <- function(dist, val1, val2, power, epsilon) {
  w <- ref_weights(dist, power, epsilon)
  q <- w / ref_sum(w)
  c(ref_sum(val1 * q), ref_sum(q * val2))
}

ref_flat_terms <- function(dist, val1, val2, power, epsilon) {
  scale <- 1 / ref_sum(ref_weights(dist, power, epsilon))
  c(scale * ref_sum(val1), ref_sum(val2) * scale)
}

ref_blend_weight <- function(n_a, n_b, slope, intercept) {
  x <- (n_a / n_b)^(1 / sqrt(n_b)) * slope + intercept
  1 / (exp(-x) + 1)
}

# (E1, E2) for one query whose sets are whole vectors of equal lengths.
ref_estimate <- function(dist_a, val1_a, val2_a, dist_b, val1_b, val2_b, power_a, power_b,
                         blend_intercept, blend_slope, primary_only, flat_secondary, epsilon) {
  n_a <- length(dist_a)
  n_b <- length(dist_b)
  if (n_a == 0) return(c(NA_real_, NA_real_))
  p <- ref_weighted_means(dist_a, val1_a, val2_a, power_a, epsilon)
  l <- 0
  k <- 1
  t <- c(0, 0)
  if (!primary_only && n_b >= 1) {
    l <- ref_blend_weight(n_a, n_b, blend_slope, blend_intercept)
    k <- 1 - l
    if (isTRUE(l > 0)) {
      t <- if (flat_secondary) {
        ref_flat_terms(dist_b, val1_b, val2_b, power_b, epsilon)
      } else {
        ref_weighted_means(dist_b, val1_b, val2_b, power_b, epsilon)
      }
    }
  }
  c(t[1] * l + p[1] * k, p[2] * k + t[2] * l)
}

# The neighbours of each query by brute force: every observation ranked by
# its haversine() distance, then by index.
ref_neighbours <- function(lon, lat, at_lon, at_lat, k, max_dist = Inf, radius = 6371008.8) {
  found <- lapply(seq_along(at_lon), function(i) {
    d <- haversine(at_lon[i], at_lat[i], lon, lat, radius, threads = 1)
    ranked <- order(d, seq_along(d))
    kept <- utils::head(ranked[d[ranked] <= max_dist], k)
    list(index = as.integer(kept), dist = d[kept])
  })
  count <- vapply(found, function(f) length(f$index), integer(1))
  list(start = as.integer(cumsum(count) - count), count = count,
       index = as.integer(unlist(lapply(found, `[[`, "index"))),
       dist = as.double(unlist(lapply(found, `[[`, "dist"))))
}
