// Runs the package's formulas, from its R-free headers (the core, and the
// search's, which are compiled here alone too), over a fixed table
// of cases and prints the bits of every result, and of every math-library
// call each case makes, so that builds on two machines can be compared.
//   R <case> <bits> [<bits>]       a case's results
//   M <case> <function> <x> <y> <result>   a math-library call within it
// The cases come from a fixed generator, so every build prints the same
// table. Built by tools/check-arm64.sh with -DGAVREL_TRACE_MATH.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "../../src/search/index.h"
#include "estimate_formulas.h"
#include "haversine.h"

namespace {

int current_case = 0;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// R's NA: a NaN with the payload 1954.
double r_na() {
  const std::uint64_t b = UINT64_C(0x7FF00000000007A2);
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// splitmix64: the same numbers on every machine.
class Numbers {
 public:
  // The product is stored before the sum, so that no build fuses the two:
  // every build then draws the same cases.
  double uniform(double lo, double hi) {
    const volatile double scaled = (hi - lo) * unit();
    return lo + scaled;
  }
  int whole(int lo, int hi) { return lo + static_cast<int>(unit() * (hi - lo + 1)); }

 private:
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }  // 2^53
  std::uint64_t next() {
    std::uint64_t z = (state_ += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
  }
  std::uint64_t state_ = 20261220;
};

namespace hav = gavrel::haversine;
namespace est = gavrel::estimate;
namespace search = gavrel::search;

// A distance as the package computes it: NA for a missing coordinate.
void distance_case(double lon1, double lat1, double lon2, double lat2) {
  ++current_case;
  const double radius = 6371008.8, diameter = gavrel::exact::add(radius, radius);
  const double d = hav::any_missing(lon1, lat1, lon2, lat2)
                       ? r_na()
                       : hav::pair_distance(lon1, lat1, hav::latitude_cosine(lat1), lon2, lat2,
                                            hav::latitude_cosine(lat2), diameter);
  std::printf("R %d %016" PRIx64 "\n", current_case, bits(d));
}

struct Items {
  const std::vector<double>& d;
  const std::vector<double>& v1;
  const std::vector<double>& v2;
  std::ptrdiff_t count() const { return static_cast<std::ptrdiff_t>(d.size()); }
  const double* raw_dist() const { return d.data(); }
  double dist(std::ptrdiff_t i) const { return d[i]; }
  double val1(std::ptrdiff_t i) const { return v1[i]; }
  double val2(std::ptrdiff_t i) const { return v2[i]; }
};

// The package's loops run in chunks of 65536 between interrupt polls.
struct Chunks {
  template <typename Body>
  void operator()(std::ptrdiff_t n, Body&& body) const {
    for (std::ptrdiff_t begin = 0; begin < n; begin += 65536) {
      body(begin, std::min<std::ptrdiff_t>(n, begin + 65536));
    }
  }
};

struct Set {
  std::vector<double> dist, val1, val2;
};

Set random_set(Numbers& r, int n) {
  Set s;
  for (int i = 0; i < n; ++i) {
    const bool near = r.whole(0, 9) == 0;
    s.dist.push_back(near ? r.uniform(0, 1e-6) : r.uniform(0, 5e5));
    const double v1 = r.uniform(-50, 50);
    s.val1.push_back(v1);
    s.val2.push_back(r.uniform(0, 700));
  }
  return s;
}

// An estimate as the package computes it for a set inside its columns, its
// weights kept, as a batch row and project_one() do.
void estimate_case(const Set& a, const Set& b, const gavrel::EstimateSettings& s) {
  ++current_case;
  std::vector<double> kept(std::max(a.dist.size(), b.dist.size()) + 1);
  const Chunks chunks;
  const auto terms = [&](const Set& set, double power, bool flat) {
    const Items items{set.dist, set.val1, set.val2};
    return flat ? est::flat_terms(items, power, s.epsilon, kept.data(), chunks)
                : est::weighted_means(items, power, s.epsilon, kept.data(), chunks);
  };
  const est::Estimates e = est::blended_estimate(
      static_cast<std::ptrdiff_t>(a.dist.size()), static_cast<std::ptrdiff_t>(b.dist.size()), s,
      r_na(), [&] { return terms(a, s.power_a, false); },
      [&] { return terms(b, s.power_b, s.flat_secondary); });
  std::printf("R %d %016" PRIx64 " %016" PRIx64 "\n", current_case, bits(e.e1), bits(e.e2));
}

// A point's unit vector as the search forms it, from the parts that a
// grid's rows and columns share.
void unit_vector_case(double lon, double lat) {
  ++current_case;
  const search::UnitVector v = search::unit_vector(
      search::longitude_parts(lon), hav::latitude_cosine(lat), search::latitude_sine(lat));
  std::printf("R %d %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", current_case, bits(v[0]),
              bits(v[1]), bits(v[2]));
}

}  // namespace

namespace gavrel {
namespace exact {

void trace_math(const char* function, double x, double y, double result) {
  std::printf("M %d %s %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", current_case, function,
              bits(x), bits(y), bits(result));
}

}  // namespace exact
}  // namespace gavrel

// Draws in a fixed order: the order in which a call's arguments are
// evaluated differs between compilers.
struct Draws {
  Numbers& r;
  std::vector<double> take(int n, double lo, double hi) {
    std::vector<double> x(n);
    for (double& v : x) v = r.uniform(lo, hi);
    return x;
  }
};

int main() {
  Numbers r;
  Draws draw{r};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 3000; ++i) {
    const std::vector<double> lon = draw.take(2, -180, 180), lat = draw.take(2, -90, 90);
    distance_case(lon[0], lat[0], lon[1], lat[1]);
  }
  for (int i = 0; i < 500; ++i) {  // near-antipodal
    const std::vector<double> p = draw.take(2, -180, 180), off = draw.take(2, -1e-6, 1e-6);
    const double lat = p[1] / 2;
    distance_case(p[0], lat, p[0] + 180 + off[0], -lat + off[1]);
  }
  for (int i = 0; i < 500; ++i) {  // tiny
    const std::vector<double> p = draw.take(2, -178, 178), off = draw.take(2, -1e-9, 1e-9);
    const double lat = p[1] / 2;
    distance_case(p[0], lat, p[0] + off[0], lat + off[1]);
  }
  const double odd[] = {r_na(), nan, inf, -inf, 0.0, -0.0, 90.0, -90.0, 180.0, 1e300};
  for (double x : odd) {
    for (double y : odd) {
      distance_case(x, 10.0, y, -20.0);
      distance_case(30.0, x, -40.0, y);
    }
  }
  const double powers[] = {0.0, 0.5, 1.0, 2.0, 2.5, 3.0, -1.0};
  for (int i = 0; i < 2000; ++i) {
    gavrel::EstimateSettings s;
    s.power_a = powers[r.whole(0, 6)];
    s.power_b = powers[r.whole(0, 6)];
    s.blend_intercept = r.uniform(-3, 3);
    s.blend_slope = r.uniform(-2, 2);
    s.primary_only = r.whole(0, 9) == 0;
    s.flat_secondary = r.whole(0, 1) == 1;
    const int epsilon_kind = r.whole(0, 2);
    s.epsilon = epsilon_kind == 0 ? 0.0 : epsilon_kind == 1 ? 1e-300 : 1e-6;
    const int n_a = r.whole(0, 40);
    Set a = random_set(r, n_a);
    const int n_b = r.whole(0, 40);
    Set b = random_set(r, n_b);
    if (!a.dist.empty() && r.whole(0, 19) == 0) a.val2[0] = r_na();
    if (!b.dist.empty() && r.whole(0, 19) == 0) b.dist[0] = nan;
    estimate_case(a, b, s);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::vector<double> p = draw.take(2, -180, 180);
    unit_vector_case(p[0], p[1] / 2);
  }
  return 0;
}
