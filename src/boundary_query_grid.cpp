// The queries' shared coordinates, checked once as R hands them over, and
// the queries of a raster's block of cells, formed from its rows and columns.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/query_grid_list.h"
#include "core/exact_arith.h"
#include "interrupt_poll.h"
#include "parallel_for.h"

namespace gavrel {

namespace {

// Whether a query has a place on the globe; one without is left to the
// check of the queries themselves, which refuses it with its own message.
bool placed(double lon, double lat) {
  return exact::is_finite(lon) && exact::is_finite(lat) && !exact::greater(std::fabs(lat), 90.0);
}

// One axis of the grid: its values, and each query's one-based id into them.
struct Axis {
  const double* value = nullptr;
  R_xlen_t n = 0;
  const int* id = nullptr;
};

// What is wrong with an axis' values and ids as a whole, or nothing.
std::string axis_shape_fault(SEXP values, SEXP ids, R_xlen_t n_queries, const char* axis) {
  if (TYPEOF(values) != REALSXP || TYPEOF(ids) != INTSXP) {
    return std::string("the grid's ") + axis + " values must be doubles and its ids integers";
  }
  if (Rf_xlength(ids) != n_queries)
    return std::string("the grid needs a ") + axis + " id per query";
  return std::string();
}

Axis axis_of(SEXP values, SEXP ids) { return {REAL(values), Rf_xlength(values), INTEGER(ids)}; }

// What a query's id on an axis names: its coordinate, a value other than
// its coordinate, or nothing.
enum class IdFault { kNone, kOutside, kOtherValue };

IdFault id_fault(const Axis& axis, R_xlen_t i, double coord, bool query_placed) {
  const int id = axis.id[i];
  if (id < 1 || id > axis.n) return IdFault::kOutside;
  return query_placed && !exact::equal(axis.value[id - 1], coord) ? IdFault::kOtherValue
                                                                  : IdFault::kNone;
}

[[noreturn]] void throw_id_fault(IdFault fault, const char* axis) {
  throw std::invalid_argument(std::string("the grid's ") + axis +
                              (fault == IdFault::kOutside
                                   ? " ids must name its values"
                                   : " values must be those of the queries"));
}

// Queries checked at a time by one thread.
constexpr R_xlen_t kQueriesPerCheck = R_xlen_t(1) << 15;

// Cells of a raster's block formed at a time by one thread, in whole rows.
constexpr R_xlen_t kCellsPerChunk = R_xlen_t(1) << 15;

// Which cells of a block are present in its mask: those not NA.
class CellMask {
 public:
  CellMask(SEXP mask, R_xlen_t n_cells) {
    if (Rf_isNull(mask)) return;
    if ((TYPEOF(mask) != REALSXP && TYPEOF(mask) != INTSXP && TYPEOF(mask) != LGLSXP) ||
        Rf_xlength(mask) != n_cells) {
      throw std::invalid_argument("the mask must be NULL or a number per cell");
    }
    if (TYPEOF(mask) == REALSXP) {
      real_ = REAL(mask);
    } else {
      codes_ = TYPEOF(mask) == INTSXP ? INTEGER(mask) : LOGICAL(mask);
    }
  }

  // Sets present[j] to 1 where cell `first` + j is present, 0 elsewhere.
  void read(R_xlen_t first, R_xlen_t n, int* present) const {
    if (real_ != nullptr) {
      for (R_xlen_t j = 0; j < n; ++j) present[j] = !exact::is_nan(real_[first + j]);
    } else if (codes_ != nullptr) {
      for (R_xlen_t j = 0; j < n; ++j) present[j] = codes_[first + j] != NA_INTEGER;
    } else {
      std::fill(present, present + n, 1);
    }
  }

 private:
  const double* real_ = nullptr;
  const int* codes_ = nullptr;
};

}  // namespace

search::QueryGrid query_grid_from(SEXP grid, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat, int threads) {
  search::QueryGrid out;
  // queries of unequal lengths are refused by their own check, before any
  // grid is read
  if (Rf_isNull(grid) || at_lon.size() != at_lat.size()) return out;
  if (TYPEOF(grid) != VECSXP || Rf_xlength(grid) != 4) {
    throw std::invalid_argument(
        "the queries' grid must be NULL or a list of longitudes, latitudes and their ids");
  }
  const SEXP lon_values = VECTOR_ELT(grid, 0), lat_values = VECTOR_ELT(grid, 1);
  const SEXP lon_ids = VECTOR_ELT(grid, 2), lat_ids = VECTOR_ELT(grid, 3);
  const R_xlen_t n = at_lon.size();
  const std::string lon_shape = axis_shape_fault(lon_values, lon_ids, n, "longitude");
  if (!lon_shape.empty()) throw std::invalid_argument(lon_shape);
  // the latitudes' shape is told only once every longitude has passed
  const std::string lat_shape = axis_shape_fault(lat_values, lat_ids, n, "latitude");
  const Axis lon = axis_of(lon_values, lon_ids);
  const Axis lat = lat_shape.empty() ? axis_of(lat_values, lat_ids) : Axis();
  const double *q_lon = at_lon.begin(), *q_lat = at_lat.begin();
  // each chunk's first fault on each axis, so that the one reported is the
  // first of a check query by query
  struct FirstFaults {
    R_xlen_t at[2];
    IdFault fault[2];
  };
  std::vector<FirstFaults> first((n + kQueriesPerCheck - 1) / kQueriesPerCheck,
                                 FirstFaults{{n, n}, {IdFault::kNone, IdFault::kNone}});
  gavrel::parallel_for(
      n, kQueriesPerCheck, threads, [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        poll.step(end - begin);
        FirstFaults& f = first[begin / kQueriesPerCheck];
        for (int a = 0; a < (lat.id != nullptr ? 2 : 1); ++a) {
          const Axis& axis = a == 0 ? lon : lat;
          const double* coord = a == 0 ? q_lon : q_lat;
          for (R_xlen_t i = begin; i < end; ++i) {
            const IdFault fault = id_fault(axis, i, coord[i], placed(q_lon[i], q_lat[i]));
            if (fault != IdFault::kNone) {
              f.at[a] = i;
              f.fault[a] = fault;
              break;
            }
          }
        }
      });
  const char* axes[2] = {"longitude", "latitude"};
  for (int a = 0; a < 2; ++a) {
    if (a == 1 && !lat_shape.empty()) throw std::invalid_argument(lat_shape);
    for (const FirstFaults& f : first) {
      if (f.fault[a] != IdFault::kNone) throw_id_fault(f.fault[a], axes[a]);
    }
  }
  out.lon_values = lon.value;
  out.lat_values = lat.value;
  out.lon_id = lon.id;
  out.lat_id = lat.id;
  out.n_lon = lon.n;
  out.n_lat = lat.n;
  return out;
}

Rcpp::List raster_cells_cpp(const Rcpp::NumericVector& xs, const Rcpp::NumericVector& ys, SEXP mask,
                            bool lonlat, int threads) {
  const R_xlen_t n_cols = xs.size(), n_rows = ys.size();
  if (lonlat && (n_cols > INT_MAX || n_rows > INT_MAX)) {
    throw std::length_error("a grid's rows and columns must each be at most 2147483647");
  }
  const R_xlen_t n_cells = n_cols * n_rows;
  const CellMask cells(mask, n_cells);
  const double *x = xs.begin(), *y = ys.begin();
  // without longitude/latitude, every cell has a place until PROJ says
  // otherwise; with, a cell has one where its column and its row have
  std::vector<int> col_placed(n_cols, 1), row_placed(n_rows, 1);
  if (lonlat) {
    for (R_xlen_t c = 0; c < n_cols; ++c) col_placed[c] = exact::is_finite(x[c]);
    for (R_xlen_t r = 0; r < n_rows; ++r) row_placed[r] = placed(0.0, y[r]);
  }
  const R_xlen_t rows_per_chunk = n_cols > 0 ? std::max<R_xlen_t>(1, kCellsPerChunk / n_cols) : 1;
  const auto for_rows = [&](auto&& row_body) {
    gavrel::parallel_for(n_rows, rows_per_chunk, threads,
                         [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                           poll.step((end - begin) * n_cols);
                           for (R_xlen_t r = begin; r < end; ++r) row_body(r);
                         });
  };
  // which cells are queries, and each row's queries and cells without a
  // place; then where each row's queries start
  Rcpp::LogicalVector present(Rcpp::no_init(n_cells));
  int* is_query = present.begin();
  std::vector<R_xlen_t> start(n_rows + 1, 0), unplaced(n_rows, 0);
  for_rows([&](R_xlen_t r) {
    int* query = is_query + r * n_cols;
    cells.read(r * n_cols, n_cols, query);
    const int row_ok = row_placed[r];
    R_xlen_t in_mask = 0, queries = 0;
    for (R_xlen_t c = 0; c < n_cols; ++c) {
      in_mask += query[c];
      query[c] &= row_ok & col_placed[c];
      queries += query[c];
    }
    start[r + 1] = queries;
    unplaced[r] = in_mask - queries;
  });
  double unlocated = 0;
  for (R_xlen_t r = 0; r < n_rows; ++r) {
    start[r + 1] += start[r];
    unlocated += static_cast<double>(unplaced[r]);
  }
  const R_xlen_t n_queries = start[n_rows];
  Rcpp::NumericVector lon(Rcpp::no_init(n_queries)), lat(Rcpp::no_init(n_queries));
  Rcpp::RObject lon_id, lat_id;
  if (lonlat) {
    lon_id = Rcpp::IntegerVector(Rcpp::no_init(n_queries));
    lat_id = Rcpp::IntegerVector(Rcpp::no_init(n_queries));
  }
  double *q_lon = lon.begin(), *q_lat = lat.begin();
  int *q_col = lonlat ? INTEGER(lon_id) : nullptr, *q_row = lonlat ? INTEGER(lat_id) : nullptr;
  for_rows([&](R_xlen_t r) {
    const int* query = is_query + r * n_cols;
    R_xlen_t q = start[r];
    if (q == start[r + 1]) return;
    for (R_xlen_t c = 0; c < n_cols; ++c) {
      if (!query[c]) continue;
      q_lon[q] = x[c];
      q_lat[q] = y[r];
      if (q_col != nullptr) {
        q_col[q] = static_cast<int>(c + 1);
        q_row[q] = static_cast<int>(r + 1);
      }
      ++q;
    }
  });
  // a count as R's sum() of logicals gives it
  const Rcpp::RObject unlocated_count = unlocated <= INT_MAX
                                            ? Rf_ScalarInteger(static_cast<int>(unlocated))
                                            : Rf_ScalarReal(unlocated);
  return Rcpp::List::create(Rcpp::Named("lon") = lon, Rcpp::Named("lat") = lat,
                            Rcpp::Named("lon_id") = lon_id, Rcpp::Named("lat_id") = lat_id,
                            Rcpp::Named("present") = present,
                            Rcpp::Named("unlocated") = unlocated_count);
}

}  // namespace gavrel
