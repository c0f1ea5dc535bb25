# Fixtures of the cross-validation and tuning tests.
cv_sets <- function() {
  q <- quake_sets()
  primary <- q$primary[1:150, ]
  # stations at the same place: leaving one out keeps the others in
  primary[c(20, 21, 22), c("lon", "lat")] <- primary[rep(19, 3), c("lon", "lat")]
  primary$mag[21] <- 6.1
  list(primary = primary, secondary = q$secondary[1:120, ])
}
cv_args <- list(k_a = 6, k_b = 3, power_a = 1.5, blend_slope = -0.4, max_dist_b = 4e5,
                values = c("mag", "depth"))
estimate_columns <- c("mag", "depth", "n_a", "n_b")

# blend_at() at the rows `rows` of the primary table, from the table less `left_out`.
left_out_estimates <- function(sets, rows, left_out, args = cv_args) {
  r <- do.call(blend_at, c(list(sets$primary[rows, c("lon", "lat")],
                                sets$primary[-left_out, ], sets$secondary), args))
  unname(as.matrix(r[estimate_columns]))
}

# The named columns of a table, as a plain list.
columns_of <- function(x, names) lapply(stats::setNames(nm = names), function(n) x[[n]])

# The messages an expression gives, in order, and the error that ends it
# (NULL if none).
messages_and_error <- function(expr) {
  messages <- character()
  error <- tryCatch(withCallingHandlers({
    expr
    NULL
  }, message = function(m) {
    messages[[length(messages) + 1L]] <<- conditionMessage(m)
    invokeRestart("muffleMessage")
  }), error = identity)
  list(messages = messages, error = error)
}

# Hourly readings at `stations` (their row as `station`), each kept with
# chance `share`, of two values drawn at random; with `own`, each hour's
# stations moved a little, so that no two hours share a place.
hourly_readings <- function(stations, hours, share, own) {
  grid <- expand.grid(station = seq_len(nrow(stations)), hour = seq_len(hours))
  grid <- grid[runif(nrow(grid)) < share, ]
  table <- cbind(stations[grid$station, ], hour = grid$hour, station = grid$station)
  if (own) table$lon <- table$lon + table$hour / 100
  table$mag <- rnorm(nrow(table))
  table$depth <- rnorm(nrow(table))
  rownames(table) <- NULL
  table
}
