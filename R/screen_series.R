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
  order <- order(ids, time_order)
  y <- raw[order]
  station <- ids[order]
  same_station <- c(FALSE, station[-1] == station[-n])
  # runs of one value, a missing reading breaking them
  repeated <- same_station & c(FALSE, y[-1] == y[-n])
  repeated[is.na(repeated)] <- FALSE
  run <- cumsum(!repeated)
  stuck <- tabulate(run)[run] >= stuck_run & !is.na(y)
  compared <- reading[order]
  residual <- compared - ifelse(is.na(expected[order]), 0, expected[order])
  change <- c(NA, diff(residual))
  change[!same_station] <- NA
  scale <- tapply(abs(change), factor(station, seq_len(max(ids))), stats::median, na.rm = TRUE)
  scale <- pmax(1.4826 * as.vector(scale)[station], floor)
  after <- c(change[-1], NA)
  spike <- abs(change) > z_spike * scale & abs(after) > z_spike * scale &
    sign(change) != sign(after)
  spike[is.na(spike)] <- FALSE
  list(stuck = stuck[order(order)], spike = spike[order(order)])
}
