// A raster's layers as the one buffer terra takes, written straight from
// the columns of estimates at its present cells.
#include <Rcpp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "interrupt_poll.h"
#include "parallel_for.h"
#include "workers.h"

namespace {

// Cells of the buffer written at a time by one thread, in every layer.
constexpr R_xlen_t kCellsPerChunk = R_xlen_t(1) << 15;

// The columns' values one after the other, read in order from any place:
// doubles as they are, integers as R turns them into doubles.
class ColumnValues {
 public:
  explicit ColumnValues(SEXP columns) {
    if (TYPEOF(columns) != VECSXP) throw std::invalid_argument("the columns must be a list");
    const R_xlen_t n = Rf_xlength(columns);
    starts_.assign(1, 0);
    for (R_xlen_t j = 0; j < n; ++j) {
      const SEXP column = VECTOR_ELT(columns, j);
      if (TYPEOF(column) != REALSXP && TYPEOF(column) != INTSXP) {
        throw std::invalid_argument("each column must hold doubles or integers");
      }
      real_.push_back(TYPEOF(column) == REALSXP ? REAL(column) : nullptr);
      ints_.push_back(TYPEOF(column) == INTSXP ? INTEGER(column) : nullptr);
      starts_.push_back(starts_.back() + Rf_xlength(column));
    }
  }

  R_xlen_t size() const { return starts_.back(); }

  // Reads values from place `from` on, one call at a time.
  class Reader {
   public:
    Reader(const ColumnValues& values, R_xlen_t from) : values_(values) {
      // the last column that starts at or before `from`, which holds it
      // unless `from` is the end
      column_ = std::upper_bound(values.starts_.begin(), values.starts_.end(), from) -
                values.starts_.begin() - 1;
      at_ = from - values.starts_[column_];
    }

    double next() {
      while (values_.starts_[column_] + at_ == values_.starts_[column_ + 1]) {
        ++column_;
        at_ = 0;
      }
      const R_xlen_t i = at_++;
      if (values_.real_[column_] != nullptr) return values_.real_[column_][i];
      const int v = values_.ints_[column_][i];
      return v == NA_INTEGER ? values_.na_ : static_cast<double>(v);
    }

   private:
    const ColumnValues& values_;
    std::ptrdiff_t column_;
    R_xlen_t at_;
  };

 private:
  std::vector<const double*> real_;
  std::vector<const int*> ints_;
  std::vector<R_xlen_t> starts_;
  // R's NA, read on R's thread
  const double na_ = NA_REAL;
};

}  // namespace

SEXP layer_buffer_cpp(SEXP columns, const Rcpp::LogicalVector& present, int n_layers, int threads) {
  if (n_layers < 0) throw std::invalid_argument("the number of layers must not be negative");
  const ColumnValues values(columns);
  const R_xlen_t n_cells = present.size();
  const int* is_present = present.begin();
  const R_xlen_t n_chunks = (n_cells + kCellsPerChunk - 1) / kCellsPerChunk;
  // the present cells before each chunk
  std::vector<R_xlen_t> before(n_chunks + 1, 0);
  for (R_xlen_t i = 0; i < n_cells; ++i) {
    if (is_present[i] == NA_LOGICAL) {
      throw std::invalid_argument("the cells present must be TRUE or FALSE");
    }
    before[i / kCellsPerChunk + 1] += is_present[i] != 0;
  }
  for (R_xlen_t k = 0; k < n_chunks; ++k) before[k + 1] += before[k];
  const R_xlen_t n_present = before[n_chunks];
  if (values.size() != n_present * n_layers) {
    throw std::invalid_argument("the columns must hold a value per present cell and layer");
  }
  // one column of doubles that holds every layer of cells all present is
  // the buffer as it is
  if (n_present == n_cells && Rf_xlength(columns) == 1) {
    const SEXP column = VECTOR_ELT(columns, 0);
    if (TYPEOF(column) == REALSXP && ATTRIB(column) == R_NilValue) return column;
  }
  if (n_cells > 0 && n_layers > R_XLEN_T_MAX / n_cells) {
    throw std::length_error("a buffer of so many layers does not fit in a vector");
  }
  Rcpp::NumericVector buffer(Rcpp::no_init(n_cells * n_layers));
  double* out = buffer.begin();
  const double na = NA_REAL;
  gavrel::parallel_for(n_cells, kCellsPerChunk, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step((end - begin) * n_layers);
                         const R_xlen_t chunk = begin / kCellsPerChunk;
                         for (R_xlen_t layer = 0; layer < n_layers; ++layer) {
                           double* cell = out + layer * n_cells;
                           if (before[chunk + 1] == before[chunk]) {
                             std::fill(cell + begin, cell + end, na);
                             continue;
                           }
                           ColumnValues::Reader read(values, layer * n_present + before[chunk]);
                           for (R_xlen_t i = begin; i < end; ++i)
                             cell[i] = is_present[i] ? read.next() : na;
                         }
                       });
  return buffer;
}
