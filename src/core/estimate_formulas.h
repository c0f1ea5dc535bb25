// The formulas of the blended estimate: a set's inverse-distance terms and
// the logistic blend of two sets. Free of R, so that the package and a
// stand-alone driver (tools/arm64) compile the very same code.
//
// A set is read through an `Items` type with count(), dist(i), val1(i) and
// val2(i) (raw arrays, or reads that check their position), and loops run
// through a `Chunks` callable, chunks(n, body), that calls body(begin, end)
// over 0 .. n - 1 (in pieces, between which the package polls for
// interrupts). Neither changes what is computed: every sum runs from +0 in
// item order, each operation rounded on its own.
#ifndef GAVREL_ESTIMATE_FORMULAS_H
#define GAVREL_ESTIMATE_FORMULAS_H

#include <cstddef>

#include "exact_arith.h"

namespace gavrel {

// The seven scalar arguments of the estimators.
struct EstimateSettings {
  double power_a, power_b, blend_intercept, blend_slope;
  bool primary_only, flat_secondary;
  double epsilon;
};

namespace estimate {

using exact::add;
using exact::div;
using exact::mul;
using exact::sub;

// What a set contributes: its two means, or in flat mode its scaled sums.
struct SetTerms {
  double of_val1, of_val2;
};

// One item's step of a set's terms: its share of each component added, or
// in flat mode the components themselves.
inline SetTerms with_share(SetTerms t, double val1, double val2, double share) {
  return {add(t.of_val1, mul(val1, share)), add(t.of_val2, mul(share, val2))};
}

inline SetTerms with_values(SetTerms t, double val1, double val2) {
  return {add(t.of_val1, val1), add(t.of_val2, val2)};
}

// The two estimates of a query.
struct Estimates {
  double e1, e2;
};

// pow whose exponent +-0, or base +1, gives 1 whatever the other operand,
// NaN included. glibc gives NaN instead when that operand is a signalling
// NaN, and R's NA is one.
inline double power_of(double base, double exponent) {
  return exact::equal(exponent, 0.0) || exact::equal(base, 1.0) ? 1.0 : exact::pow(base, exponent);
}

inline double weight_from_power(double dist_power, double epsilon) {
  return div(1.0, add(dist_power, epsilon));
}

inline double inverse_distance_weight(double dist, double power, double epsilon) {
  return weight_from_power(power_of(dist, power), epsilon);
}

// Logistic weight of the secondary set, from the two set sizes.
inline double blend_weight(double n_a, double n_b, double slope, double intercept) {
  const double ratio = div(n_a, n_b);
  const double exponent = div(1.0, exact::sqrt(n_b));
  const double x = add(mul(power_of(ratio, exponent), slope), intercept);
  return div(1.0, add(exact::exp(-x), 1.0));
}

// The powers of the distances dist[begin .. end - 1] into powers[0 ..]: a
// loop of pow calls alone, none of which waits for the division that turns
// the one before into a weight.
inline void distance_powers(const double* dist, std::ptrdiff_t begin, std::ptrdiff_t end,
                            double power, double* powers) {
  for (std::ptrdiff_t i = begin; i < end; ++i) powers[i - begin] = power_of(dist[i], power);
}

// The sum of the set's inverse-distance weights. With `kept` (room for
// count() weights, the set's distances at items.raw_dist()), each weight is
// kept there, formed where its power was.
template <typename Items, typename Chunks>
double weight_total(const Items& items, double power, double epsilon, double* kept,
                    Chunks&& chunks) {
  double total = 0.0;
  chunks(items.count(), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    // sums run in locals, which the items' reads cannot alias
    double sum = total;
    if (kept) {
      distance_powers(items.raw_dist(), begin, end, power, kept + begin);
      for (std::ptrdiff_t i = begin; i < end; ++i) {
        kept[i] = weight_from_power(kept[i], epsilon);
        sum = add(sum, kept[i]);
      }
    } else {
      for (std::ptrdiff_t i = begin; i < end; ++i) {
        sum = add(sum, inverse_distance_weight(items.dist(i), power, epsilon));
      }
    }
    total = sum;
  });
  return total;
}

// Inverse-distance-weighted means of the set's two components from its
// weight sum, each share formed per item before it multiplies the value:
// the weights are those kept, or without `kept` formed again from
// items.dist(i), so memory stays flat and a checked read acts in both passes.
template <typename Items, typename Chunks>
SetTerms weighted_means_from(const Items& items, double power, double epsilon, const double* kept,
                             double total, Chunks&& chunks) {
  SetTerms means = {0.0, 0.0};
  chunks(items.count(), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    SetTerms m = means;
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const double w = kept ? kept[i] : inverse_distance_weight(items.dist(i), power, epsilon);
      const double share = div(w, total);
      // read in this order: a checked read reports past-the-end reads as they come
      const double val1 = items.val1(i);
      const double val2 = items.val2(i);
      m = with_share(m, val1, val2, share);
    }
    means = m;
  });
  return means;
}

template <typename Items, typename Chunks>
SetTerms weighted_means(const Items& items, double power, double epsilon, double* kept,
                        Chunks&& chunks) {
  const double total = weight_total(items, power, epsilon, kept, chunks);
  return weighted_means_from(items, power, epsilon, kept, total, chunks);
}

// Flat mode's terms: the plain sums of the components scaled by the
// reciprocal of the set's weight sum.
inline SetTerms scaled_sums(double total, double sum1, double sum2) {
  const double scale = div(1.0, total);
  return {mul(scale, sum1), mul(sum2, scale)};
}

// Flat mode in one pass, each item's distance read before its values. With
// `powers` (room for one chunk, the distances at items.raw_dist()), a
// chunk's powers are taken in a loop of their own first.
template <typename Items, typename Chunks>
SetTerms flat_terms(const Items& items, double power, double epsilon, double* powers,
                    Chunks&& chunks) {
  double total = 0.0, sum1 = 0.0, sum2 = 0.0;
  chunks(items.count(), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    if (powers) distance_powers(items.raw_dist(), begin, end, power, powers);
    double t = total, s1 = sum1, s2 = sum2;
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const double w = powers ? weight_from_power(powers[i - begin], epsilon)
                              : inverse_distance_weight(items.dist(i), power, epsilon);
      t = add(t, w);
      s1 = add(s1, items.val1(i));
      s2 = add(s2, items.val2(i));
    }
    total = t;
    sum1 = s1;
    sum2 = s2;
  });
  return scaled_sums(total, sum1, sum2);
}

// Flat mode from a weight sum already formed (by weight_total(), whose sum
// is flat_terms()' to the bit): the values' sums alone.
template <typename Items, typename Chunks>
SetTerms flat_terms_from(const Items& items, double total, Chunks&& chunks) {
  SetTerms sums = {0.0, 0.0};
  chunks(items.count(), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    SetTerms s = sums;
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const double val1 = items.val1(i);
      const double val2 = items.val2(i);
      s = with_values(s, val1, val2);
    }
    sums = s;
  });
  return scaled_sums(total, sums.of_val1, sums.of_val2);
}

// The terms of several value pairs read at the same items (groups at the
// same places): `items` has count(), dist(i), and val1(i) and val2(i), the
// pairs g = 0 .. pairs - 1 of item i side by side (null where the item's
// values read as items.missing()), and terms[g] receives pair g's. Each
// item's weight and share are formed once for every pair, and the pairs'
// sums run side by side, each in item order from +0: pair g gets the bits
// of weighted_means_from() or flat_terms_from() on it alone.
template <typename Items, typename Chunks>
void pair_terms_from(const Items& items, std::ptrdiff_t pairs, bool flat, double power,
                     double epsilon, const double* kept, double total, SetTerms* terms,
                     Chunks&& chunks) {
  for (std::ptrdiff_t g = 0; g < pairs; ++g) terms[g] = {0.0, 0.0};
  chunks(items.count(), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const double *v1 = items.val1(i), *v2 = items.val2(i);
      const double missing = items.missing();
      if (flat) {
        for (std::ptrdiff_t g = 0; g < pairs; ++g) {
          terms[g] = with_values(terms[g], v1 ? v1[g] : missing, v2 ? v2[g] : missing);
        }
        continue;
      }
      const double w = kept ? kept[i] : inverse_distance_weight(items.dist(i), power, epsilon);
      const double share = div(w, total);
      for (std::ptrdiff_t g = 0; g < pairs; ++g) {
        terms[g] = with_share(terms[g], v1 ? v1[g] : missing, v2 ? v2[g] : missing, share);
      }
    }
  });
  if (flat) {
    for (std::ptrdiff_t g = 0; g < pairs; ++g) {
      terms[g] = scaled_sums(total, terms[g].of_val1, terms[g].of_val2);
    }
  }
}

// How a query's two sets are mixed: the secondary set's share and the
// primary's rest, and whether the secondary set is read at all (not when
// primary_only, when it is empty, or when its share is 0 or NaN).
struct Blend {
  double share, rest;
  bool reads_secondary;
};

inline Blend blend_of(std::ptrdiff_t n_a, std::ptrdiff_t n_b, const EstimateSettings& s) {
  if (s.primary_only || n_b < 1) return {0.0, 1.0, false};
  const double share = blend_weight(static_cast<double>(n_a), static_cast<double>(n_b),
                                    s.blend_slope, s.blend_intercept);
  return {share, sub(1.0, share), exact::greater(share, 0.0)};
}

inline Estimates blended(const SetTerms& p, const SetTerms& t, const Blend& b) {
  return {add(mul(t.of_val1, b.share), mul(p.of_val1, b.rest)),
          add(mul(p.of_val2, b.rest), mul(t.of_val2, b.share))};
}

// (E1, E2) for one query from the sizes of its sets and the terms of each,
// which `primary_terms()` and `secondary_terms()` compute when they are
// needed. An empty primary set gives NA (`missing`); a negative primary
// count reads nothing and leaves the primary means at 0.
template <typename PrimaryTerms, typename SecondaryTerms>
Estimates blended_estimate(std::ptrdiff_t n_a, std::ptrdiff_t n_b, const EstimateSettings& s,
                           double missing, PrimaryTerms&& primary_terms,
                           SecondaryTerms&& secondary_terms) {
  if (n_a == 0) return {missing, missing};
  const SetTerms p = primary_terms();
  const Blend b = blend_of(n_a, n_b, s);
  const SetTerms t = b.reads_secondary ? secondary_terms() : SetTerms{0.0, 0.0};
  return blended(p, t, b);
}

}  // namespace estimate
}  // namespace gavrel

#endif
