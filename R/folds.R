#' Deterministic spatial folds
#'
#' Assigns each point to a block on the sphere about `size` across: bands
#' of latitude `size` high, each cut into cells of longitude about `size`
#' wide at the band's middle. Blocks are numbered from south to north and
#' west to east, counting only the blocks that hold a point, so the folds
#' depend on the coordinates alone.
#'
#' @param x The points: a data frame with the `coords` columns or an `sf`
#'   object of points.
#' @param size The size of a block, in the unit of `radius`.
#' @inheritParams blend_at
#' @return An integer vector of fold ids, one per row of `x`.
#' @examples
#' folds <- spatial_folds(data.frame(lon = datasets::quakes$long,
#'                                   lat = datasets::quakes$lat), size = 2e5)
#' table(folds)
#' @export
spatial_folds <- function(x, size, coords = c("lon", "lat"), radius = 6371008.8) {
  check_names(coords, "coords")
  if (!is.numeric(size) || length(size) != 1L || !is.finite(size) || size <= 0) {
    abort_argument("`size` must be a single positive finite number.")
  }
  check_radius(radius)
  points <- point_coordinates(x, coords, "x")
  height <- size / radius * 180 / pi
  band <- pmin(floor((points$lat + 90) / height), ceiling(180 / height) - 1)
  middle <- pmin(-90 + (band + 0.5) * height, 90)
  cells <- pmax(1, floor(360 * cos(middle * pi / 180) / height))
  cell <- pmin(floor(((points$lon + 180) %% 360) / 360 * cells), cells - 1)
  block <- band * (floor(360 / height) + 1) + cell
  match(block, sort(unique(block)))
}
