// The settings lists of the package's own routines, read into the workers'
// settings.
#include <Rcpp.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/settings_list.h"

namespace gavrel {

namespace {

// The estimate settings, read last to first; with `one_blend` false the
// blend is left at 0 for blends_from() to set.
EstimateSettings settings_from(const SettingsList& list, bool one_blend) {
  // Zeroing matters when one_blend is false, but a blend of 0 is not a neutral one: slope and
  // intercept 0 make x = 0 and so a share of 0.5. blends_from() therefore has to overwrite both
  // fields in each copy.
  EstimateSettings s = {};
  // The order of these statements decides which error is raised first: a list lacking both epsilon
  // and power_a is refused for epsilon.
  s.epsilon = list.number("epsilon");
  s.flat_secondary = list.flag("flat_secondary");
  s.primary_only = list.flag("primary_only");
  // number() takes only a vector of length 1, so a list holding several slopes would fail here;
  // blends_from() passes false and reads them as vectors.
  if (one_blend) {
    s.blend_slope = list.number("blend_slope");
    s.blend_intercept = list.number("blend_intercept");
  }
  s.power_b = list.number("power_b");
  s.power_a = list.number("power_a");
  return s;
}

}  // namespace

// Keeps the bare SEXP and the bare pointer, protecting and copying neither, so the list and the
// text of `what` must outlive this object. NULL is refused, and so is an empty list() because it
// carries no names.
SettingsList::SettingsList(SEXP list, const char* what) : list_(list), what_(what) {
  if (TYPEOF(list) != VECSXP || Rf_isNull(Rf_getAttrib(list, R_NamesSymbol))) {
    throw std::invalid_argument(std::string("the ") + what + " must be a named list");
  }
}

// Names are compared whole and with case, without the partial matching of R's `$`. The first of
// duplicate names wins, and entries nobody asks for pass unnoticed. The element returned stays
// owned by the list.
SEXP SettingsList::entry(const char* name) const {
  const SEXP names = Rf_getAttrib(list_, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list_, i);
  }
  throw std::invalid_argument(std::string("the ") + what_ + " lack `" + name + "`");
}

EstimateSettings estimate_settings_from(const SettingsList& list) {
  return settings_from(list, true);
}

std::vector<EstimateSettings> blends_from(const SettingsList& list) {
  const EstimateSettings settings = settings_from(list, false);
  const Rcpp::NumericVector slopes = list.numbers("blend_slope");
  const Rcpp::NumericVector intercepts = list.numbers("blend_intercept");
  // Checked before the loop, which indexes the intercepts by the slopes' count. Neither vector is
  // recycled, so one intercept with three slopes is an error.
  if (slopes.size() != intercepts.size() || slopes.size() == 0) {
    throw std::invalid_argument("the blends need as many slopes as intercepts, at least one");
  }
  // Each blend starts as a full copy of the common settings, so slopes 1, 2 with intercepts 0, -1
  // give two entries, (1, 0) and (2, -1), with the same powers, flags and epsilon.
  std::vector<EstimateSettings> blends(slopes.size(), settings);
  for (R_xlen_t j = 0; j < slopes.size(); ++j) {
    blends[j].blend_slope = slopes[j];
    blends[j].blend_intercept = intercepts[j];
  }
  return blends;
}

EstimateSettings blend_from(const SettingsList& list) {
  // Zeroing also leaves primary_only false, without which blend_of() would return a share of 0
  // before reading the slope and intercept.
  EstimateSettings s = {};
  s.blend_slope = list.number("blend_slope");
  s.blend_intercept = list.number("blend_intercept");
  return s;
}

IntervalFeatures interval_features_from(const SettingsList& list) {
  IntervalFeatures f;
  f.group = list.integers("group");
  f.n_b = list.integers("n_b");
  f.n_a = list.integers("n_a");
  f.dist_b = list.numbers("dist_b");
  f.dist_a = list.numbers("dist_a");
  f.spread = list.numbers("spread");
  return f;
}

ErrorModel error_model_from(const SettingsList& list) {
  ErrorModel m;
  m.upper = list.numbers("upper");
  m.lower = list.numbers("lower");
  m.highest = list.numbers("highest");
  m.lowest = list.numbers("lowest");
  m.slopes = list.numbers("slopes");
  m.intercept = list.numbers("intercept");
  m.floor_spread = list.numbers("floor_spread");
  m.floor_dist = list.numbers("floor_dist");
  return m;
}

CountsRule counts_rule_from(const SettingsList& list) {
  CountsRule rule;
  rule.min_b = list.number("min_b");
  rule.min_a = list.number("min_a");
  return rule;
}

SearchSettings search_settings_from(const SettingsList& list) {
  SearchSettings s;
  // These are read last to first too. number() yields a double, so an integer 5L given for k_a
  // arrives as 5.0.
  s.radius = list.number("radius");
  s.max_dist_b = list.number("max_dist_b");
  s.max_dist_a = list.number("max_dist_a");
  s.k_b = list.number("k_b");
  s.k_a = list.number("k_a");
  return s;
}

GroupMembers members_from(const SettingsList& list) {
  GroupMembers m;
  m.val2 = list.numbers("val2");
  m.val1 = list.numbers("val1");
  m.row = list.integers("row");
  m.group = list.integers("group");
  m.start = list.integers("start");
  return m;
}

BatchSet batch_set_from(const SettingsList& list, bool rows) {
  BatchSet set;
  set.count = list.integers("count");
  set.start = list.integers("start");
  set.val2 = list.numbers("val2");
  set.val1 = list.numbers("val1");
  // Without `rows` the entry is never looked up, so the list may lack it and set.row stays as
  // default-constructed. With it, a missing `row` is reported ahead of a missing `dist`.
  if (rows) set.row = list.integers("row");
  set.dist = list.numbers("dist");
  return set;
}

ValuePair value_pair_from(const SettingsList& list) {
  ValuePair pair;
  pair.val2 = list.numbers("val2");
  pair.val1 = list.numbers("val1");
  return pair;
}

}  // namespace gavrel
