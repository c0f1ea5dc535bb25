#' Plots of cross-validations and tunings
#'
#' Base graphics only. For a cross-validation ([cv_blend()]): the observed
#' against the estimated values of each component, with the line of equal
#' values, and the residuals (observed minus estimated) on a map of the
#' stations in longitude and latitude, coloured from blue (estimate too
#' high) to red (too low); stations without a residual are grey crosses.
#' A row of two panels per value fills the page. With `by`, the map shows
#' each station (a place) once, coloured by its mean residual over the
#' groups. The legend lies beside the map, outside the points.
#' For a tuning ([tune_blend()]): the score of every row against each
#' setting the grid varies, one panel each, with the best score at each
#' value joined by a line.
#'
#' @param x A result of [cv_blend()] or [tune_blend()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' cv <- cv_blend(obs[seq(1, 1000, 2), ], obs[seq(2, 1000, 2), ], k_a = 8, k_b = 4,
#'                values = c("mag", "depth"), threads = 1)
#' plot(cv)
#' grid <- expand.grid(power_a = c(1, 2, 3), k_a = c(4, 8))
#' plot(tune_blend(obs[seq(1, 1000, 2), ], obs[seq(2, 1000, 2), ], grid,
#'                 values = c("mag", "depth"), threads = 1))
#' @export
plot.gavrel_cv <- function(x, ...) {
  check_result_attributes(x, "x", "values")
  values <- attr(x, "values")
  stations <- station_lonlat(x)
  pooled <- !is.null(attr(x, "by"))
  # with groups, a station's residuals over them are one point of the map
  place <- if (pooled) place_ids(stations$lon, stations$lat) else seq_along(stations$lon)
  first <- match(seq_len(max(place, 0L)), place)
  old <- graphics::par(mfrow = c(length(values), 2))
  on.exit(graphics::par(old))
  for (v in values) {
    estimated <- x[[v]]
    observed <- x[[paste0(v, "_observed")]]
    graphics::plot(estimated, observed, xlim = axis_range(estimated, observed),
                   ylim = axis_range(observed), xlab = "estimated", ylab = "observed", main = v)
    graphics::abline(0, 1, col = "grey40")
    residual <- x[[paste0(v, "_residual")]]
    if (pooled) residual <- station_means(residual, place)
    residual_map(lapply(stations, `[`, first), residual,
                 paste(v, if (pooled) "mean residuals per station" else "residuals"))
  }
  invisible(x)
}

#' @rdname plot.gavrel_cv
#' @export
plot.gavrel_tune <- function(x, ...) {
  check_result_attributes(x, "x", c("metric", "values"))
  settings <- tuned_settings(x)
  varied <- settings[vapply(settings, function(s) length(unique(x[[s]])) > 1L, logical(1))]
  if (!length(varied)) varied <- settings
  # panels side by side, in rows of up to three
  old <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(varied))))
  on.exit(graphics::par(old))
  for (s in varied) score_against(x[[s]], x$score, s)
  invisible(x)
}

# The stations of a cross-validation in longitude and latitude: from the
# geometry of an sf result, or from its coordinate columns.
station_lonlat <- function(x) {
  if (is_sf(x)) return(sf_points(x, "x"))
  check_result_attributes(x, "x", "coords")
  coords <- attr(x, "coords")
  if (!all(coords %in% names(x))) {
    abort_argument(sprintf("`x` has no columns \"%s\" and \"%s\" to map the stations by.",
                           coords[1], coords[2]))
  }
  list(lon = x[[coords[1]]], lat = x[[coords[2]]])
}

# The limits of a plot's axis: the range of the finite `x`, as plot() takes it;
# with none (no estimate, no score), that of `otherwise`, or 0 to 1, so that
# the panel is drawn empty.
axis_range <- function(x, otherwise = NULL) {
  if (any(is.finite(x))) return(range(x, finite = TRUE))
  if (any(is.finite(otherwise))) return(range(otherwise, finite = TRUE))
  c(0, 1)
}

# A map of residuals, coloured in seven classes symmetric about 0, the
# legend in a margin of its own on the right.
residual_map <- function(stations, residual, title) {
  largest <- max(abs(residual), 0, na.rm = TRUE)
  breaks <- seq(-1, 1, length.out = 8) * (if (largest > 0) largest else 1)
  palette <- grDevices::hcl.colors(7, "Blue-Red")
  class <- cut(residual, breaks, include.lowest = TRUE)
  missing <- is.na(class)
  labels <- rev(levels(class))
  old <- graphics::par(mar = replace(graphics::par("mar"), 4,
                                     2 + 0.7 * max(nchar(labels)) * 0.6))
  on.exit(graphics::par(old))
  lonlat_frame(stations, title)
  graphics::points(stations$lon[missing], stations$lat[missing], pch = 4, col = "grey60")
  graphics::points(stations$lon[!missing], stations$lat[!missing], pch = 21, col = "grey40",
                   bg = palette[class[!missing]])
  usr <- graphics::par("usr")
  graphics::legend(usr[2], usr[4], legend = labels, pt.bg = rev(palette), pch = 21,
                   col = "grey40", cex = 0.7, bg = "white", xpd = NA, bty = "n")
}

# An empty map of points in longitude and latitude, its aspect that of the
# middle latitude, where a degree of longitude is shorter than one of
# latitude away from the equator.
lonlat_frame <- function(points, title, ...) {
  settings <- utils::modifyList(list(asp = 1 / cos(mean(points$lat) * pi / 180),
                                     xlab = "longitude", ylab = "latitude", main = title),
                                list(...))
  do.call(graphics::plot, c(list(points$lon, points$lat, type = "n"), settings))
}

# A legend centred below the plot region, under the axis title, where no
# point lies.
below_legend <- function(legend, ...) {
  below <- (graphics::par("mgp")[1] + 1.2) * graphics::par("csi") / graphics::par("pin")[2]
  graphics::legend("top", legend, inset = c(0, 1 + below), xpd = NA, bty = "n", ...)
}

# The score of every tuning row against one setting, its values evenly
# spaced (Inf and TRUE/FALSE included), and the best score at each value.
score_against <- function(setting, score, name) {
  levels <- sort(unique(setting))
  at <- match(setting, levels)
  best <- vapply(seq_along(levels), function(i) {
    s <- score[at == i & !is.na(score)]
    if (length(s)) min(s) else NA_real_
  }, numeric(1))
  graphics::plot(at, score, xaxt = "n", xlim = c(0.5, length(levels) + 0.5),
                 ylim = axis_range(score), xlab = name, ylab = "score")
  graphics::axis(1, at = seq_along(levels), labels = format(levels))
  graphics::lines(seq_along(levels), best, col = "grey40")
}
