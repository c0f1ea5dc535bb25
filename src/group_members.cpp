// The stations of many groups' rows as one union, found in one pass by
// hashing each row's coordinates by their bits, which groups have each
// station, and their values station by station.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "workers.h"

namespace {

std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Distinct pairs of 64-bit keys, numbered 0, 1, ... as they are first met,
// in an open-addressed table at most half full. It starts small and grows
// with the keys: groups of one network have few distinct places however
// many rows they have, and a table that stays in the cache is looked up
// once per row.
class PairNumbers {
 public:
  PairNumbers() : slot_(16, -1), mask_(15) {}

  int number(std::uint64_t a, std::uint64_t b) {
    for (std::size_t s = hash(a, b) & mask_;; s = (s + 1) & mask_) {
      const int n = slot_[s];
      if (n < 0) {
        if (2 * (first_.size() + 1) > slot_.size()) {
          grow();
          return number(a, b);
        }
        slot_[s] = static_cast<int>(first_.size());
        first_.push_back(a);
        second_.push_back(b);
        return slot_[s];
      }
      if (first_[n] == a && second_[n] == b) return n;
    }
  }

 private:
  static std::size_t hash(std::uint64_t a, std::uint64_t b) {
    std::uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }

  void grow() {
    slot_.assign(2 * slot_.size(), -1);
    mask_ = slot_.size() - 1;
    for (std::size_t n = 0; n < first_.size(); ++n) {
      std::size_t s = hash(first_[n], second_[n]) & mask_;
      while (slot_[s] >= 0) s = (s + 1) & mask_;
      slot_[s] = static_cast<int>(n);
    }
  }

  std::vector<int> slot_;
  std::size_t mask_;
  std::vector<std::uint64_t> first_, second_;
};

// The groups' rows as station_union_cpp() and complete_union_cpp() take
// them, checked: rows[i] is the one-based table row of row i of the groups
// one after the other, sizes[g] rows of group g.
void check_group_rows(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                      const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2,
                      const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& sizes) {
  const R_xlen_t n_table = lon.size();
  if (lat.size() != n_table || val1.size() != n_table || val2.size() != n_table) {
    throw std::invalid_argument("the coordinates and values must be four vectors of one length");
  }
  const R_xlen_t n = rows.size();
  if (n > INT_MAX || sizes.size() > INT_MAX) {
    throw std::invalid_argument("the groups must have at most 2147483647 rows");
  }
  const int* table_row = rows.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    if (table_row[i] < 1 || table_row[i] > n_table) {
      throw std::invalid_argument("the groups' rows must lie within the table");
    }
  }
  R_xlen_t total = 0;
  for (const int size : sizes) {
    if (size < 0) throw std::invalid_argument("the groups' sizes must not be negative");
    total += size;
  }
  if (total != n) throw std::invalid_argument("the groups' sizes must add up to the rows");
}

}  // namespace

Rcpp::List station_union_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                             const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2,
                             const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& sizes) {
  check_group_rows(lon, lat, val1, val2, rows, sizes);
  const R_xlen_t n = rows.size();
  const int* table_row = rows.begin();
  const int* size = sizes.begin();
  const int n_groups = static_cast<int>(sizes.size());

  // Each row's place by the bits of its coordinates (0 and -0 apart), and
  // its station: the place's first station for the first row of a group
  // there, and a station of its own for each further row of that group
  // there, so that the rows stay apart. Stations are numbered as they are
  // first met; only those further rows are looked up, by (place, how many
  // of the group's rows came there before).
  PairNumbers places, further;
  std::vector<int> station(n), last_group, seen, first_station, further_station;
  int n_stations = 0;
  const double *x = lon.begin(), *y = lat.begin();
  R_xlen_t i = 0;
  for (int g = 0; g < n_groups; ++g) {
    for (int r = 0; r < size[g]; ++r, ++i) {
      const R_xlen_t t = table_row[i] - 1;
      const int place = places.number(bits_of(x[t]), bits_of(y[t]));
      if (place == static_cast<int>(last_group.size())) {
        last_group.push_back(-1);
        seen.push_back(0);
        first_station.push_back(n_stations++);
      }
      seen[place] = last_group[place] == g ? seen[place] + 1 : 1;
      last_group[place] = g;
      if (seen[place] == 1) {
        station[i] = first_station[place];
        continue;
      }
      const int extra = further.number(static_cast<std::uint64_t>(place),
                                       static_cast<std::uint64_t>(seen[place]));
      if (extra == static_cast<int>(further_station.size())) {
        further_station.push_back(n_stations++);
      }
      station[i] = further_station[extra];
    }
  }

  // each station's entries, a group and its row, in row order: the groups
  // of a station rise, as each has it once
  Rcpp::IntegerVector start(n_stations + 1);
  Rcpp::NumericVector station_lon(Rcpp::no_init(n_stations));
  Rcpp::NumericVector station_lat(Rcpp::no_init(n_stations));
  int* count = start.begin() + 1;
  double *first_lon = station_lon.begin(), *first_lat = station_lat.begin();
  for (R_xlen_t j = 0; j < n; ++j) {
    if (count[station[j]]++ == 0) {
      first_lon[station[j]] = x[table_row[j] - 1];
      first_lat[station[j]] = y[table_row[j] - 1];
    }
  }
  for (int s = 0; s < n_stations; ++s) count[s] += start[s];
  Rcpp::IntegerVector group(Rcpp::no_init(n)), row(Rcpp::no_init(n));
  Rcpp::NumericVector entry_val1(Rcpp::no_init(n)), entry_val2(Rcpp::no_init(n));
  std::vector<int> next(start.begin(), start.begin() + n_stations);
  int *entry_group = group.begin(), *entry_row = row.begin();
  const double *v1 = val1.begin(), *v2 = val2.begin();
  double *to1 = entry_val1.begin(), *to2 = entry_val2.begin();
  i = 0;
  for (int g = 0; g < n_groups; ++g) {
    for (int r = 0; r < size[g]; ++r, ++i) {
      const int e = next[station[i]]++;
      entry_group[e] = g;
      entry_row[e] = static_cast<int>(i + 1);
      to1[e] = v1[table_row[i] - 1];
      to2[e] = v2[table_row[i] - 1];
    }
  }
  return Rcpp::List::create(Rcpp::Named("lon") = station_lon, Rcpp::Named("lat") = station_lat,
                            Rcpp::Named("start") = start, Rcpp::Named("group") = group,
                            Rcpp::Named("row") = row, Rcpp::Named("val1") = entry_val1,
                            Rcpp::Named("val2") = entry_val2);
}

SEXP complete_union_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                        const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2,
                        const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& sizes) {
  check_group_rows(lon, lat, val1, val2, rows, sizes);
  const int n_groups = static_cast<int>(sizes.size());
  const int n_stations = n_groups > 0 ? sizes[0] : 0;
  for (const int size : sizes) {
    if (size != n_stations) return R_NilValue;
  }
  // group g's row u is at rows[g * n_stations + u]; its place must have the
  // bits of the first group's row u
  const int* table_row = rows.begin();
  const double *x = lon.begin(), *y = lat.begin();
  for (int g = 1; g < n_groups; ++g) {
    const int* group_row = table_row + static_cast<R_xlen_t>(g) * n_stations;
    for (int u = 0; u < n_stations; ++u) {
      const R_xlen_t first = table_row[u] - 1, own = group_row[u] - 1;
      if (bits_of(x[own]) != bits_of(x[first]) || bits_of(y[own]) != bits_of(y[first])) {
        return R_NilValue;
      }
    }
  }
  Rcpp::NumericVector station_lon(Rcpp::no_init(n_stations));
  Rcpp::NumericVector station_lat(Rcpp::no_init(n_stations));
  Rcpp::NumericMatrix pairs1(Rcpp::no_init(n_groups, n_stations));
  Rcpp::NumericMatrix pairs2(Rcpp::no_init(n_groups, n_stations));
  for (int u = 0; u < n_stations; ++u) {
    station_lon[u] = x[table_row[u] - 1];
    station_lat[u] = y[table_row[u] - 1];
  }
  // read group by group, each group's rows in table order, and written to
  // each station's column
  const double *v1 = val1.begin(), *v2 = val2.begin();
  double *to1 = pairs1.begin(), *to2 = pairs2.begin();
  for (int g = 0; g < n_groups; ++g) {
    const int* group_row = table_row + static_cast<R_xlen_t>(g) * n_stations;
    for (int u = 0; u < n_stations; ++u) {
      const R_xlen_t to = static_cast<R_xlen_t>(u) * n_groups + g;
      to1[to] = v1[group_row[u] - 1];
      to2[to] = v2[group_row[u] - 1];
    }
  }
  return Rcpp::List::create(Rcpp::Named("lon") = station_lon, Rcpp::Named("lat") = station_lat,
                            Rcpp::Named("val1") = pairs1, Rcpp::Named("val2") = pairs2);
}

Rcpp::IntegerVector group_positions_cpp(const Rcpp::NumericVector& x,
                                        const Rcpp::NumericVector& keys) {
  const double* key = keys.begin();
  const R_xlen_t n_keys = keys.size();
  if (n_keys > INT_MAX) throw std::invalid_argument("at most 2147483647 groups");
  for (R_xlen_t k = 1; k < n_keys; ++k) {
    if (!(key[k - 1] < key[k])) throw std::invalid_argument("the groups must rise");
  }
  const R_xlen_t n = x.size();
  Rcpp::IntegerVector position(Rcpp::no_init(n));
  int* to = position.begin();
  // rows come in runs of one group: the last one found is tried first
  R_xlen_t last = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (last < n_keys && key[last] == v) {
      to[i] = static_cast<int>(last + 1);
      continue;
    }
    const R_xlen_t at = std::lower_bound(key, key + n_keys, v) - key;
    if (at < n_keys && key[at] == v) {
      last = at;
      to[i] = static_cast<int>(at + 1);
    } else {
      to[i] = NA_INTEGER;
    }
  }
  return position;
}

Rcpp::List group_rows_cpp(const Rcpp::IntegerVector& positions, SEXP keys) {
  if (!Rf_isVector(keys) || Rf_xlength(keys) > INT_MAX) {
    throw std::invalid_argument("the groups' keys must be a vector of at most 2147483647");
  }
  const int n_groups = static_cast<int>(Rf_xlength(keys));
  const R_xlen_t n = positions.size();
  if (n > INT_MAX) throw std::invalid_argument("at most 2147483647 rows");
  const int* position = positions.begin();
  std::vector<int> count(static_cast<std::size_t>(n_groups), 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (position[i] == NA_INTEGER) continue;
    if (position[i] < 1 || position[i] > n_groups) {
      throw std::invalid_argument("the rows' groups must be NA or lie within the groups");
    }
    ++count[position[i] - 1];
  }
  Rcpp::List rows(n_groups);
  std::vector<int*> next(static_cast<std::size_t>(n_groups));
  for (int g = 0; g < n_groups; ++g) {
    Rcpp::IntegerVector own(Rcpp::no_init(count[g]));
    next[g] = own.begin();
    rows[g] = own;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (position[i] != NA_INTEGER) *next[position[i] - 1]++ = static_cast<int>(i + 1);
  }
  return rows;
}
