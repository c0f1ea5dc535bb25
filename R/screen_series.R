# Faults in a station's own series, found over time rather than among
# neighbours, so that they show where the crowd is sparse: a value stuck
# over a run of readings, and spikes, a reading that jumps away from both
# its station's readings before and after it, and back.

# Per reading (in table order), whether it lies in a run of at least
# `stuck_run` equal readings (`raw`) of its station in a row (in time
# order), and whether it is a spike: its difference from the primary
# estimate (`expected`, or the reading itself where there is none, both on
# the scale they are compared on) changes by more than `z_spike` times its
# station's robust scale of such changes, from the reading before and to
# the reading after, in opposite directions.
series_faults <- function(raw, reading, expected, ids, time_order, stuck_run, z_spike, floor) {
  n <- length(reading)
  order <- order(ids, time_order, method = "radix")
  station <- ids[order]
  same_station <- c(FALSE, station[-1L] == station[-n])
  # runs of one value, a missing reading breaking them
  y <- raw[order]
  repeated <- same_station & c(FALSE, y[-1L] == y[-n])
  repeated[is.na(repeated)] <- FALSE
  run <- cumsum(!repeated)
  stuck <- tabulate(run)[run] >= stuck_run & !is.na(y)
  estimate <- expected[order]
  estimate[is.na(estimate)] <- 0
  residual <- reading[order] - estimate
  change <- c(NA, residual[-1L] - residual[-n])
  change[!same_station] <- NA
  limit <- z_spike * pmax(1.4826 * station_medians(abs(change), station, max(ids)), floor)[station]
  after <- c(change[-1L], NA)
  spike <- abs(change) > limit & abs(after) > limit & sign(change) != sign(after)
  spike[is.na(spike)] <- FALSE
  back <- integer(n)
  back[order] <- seq_len(n)
  list(stuck = stuck[back], spike = spike[back])
}

# The median of `x` within each of `n_stations` stations (NA for one with
# none), from one sort of all of them.
station_medians <- function(x, station, n_stations) {
  kept <- !is.na(x)
  station <- station[kept]
  x <- x[kept]
  sorted <- x[order(station, x, method = "radix")]
  counts <- tabulate(station, n_stations)
  starts <- cumsum(counts) - counts
  # the middle one, or the two middle ones, of each station's (a station
  # without any reads the first, and is NA)
  low <- ifelse(counts > 0L, starts + (counts + 1L) %/% 2L, 1L)
  high <- ifelse(counts > 0L, starts + counts %/% 2L + 1L, 1L)
  medians <- (sorted[low] + sorted[high]) / 2
  medians[counts == 0L] <- NA
  medians
}
