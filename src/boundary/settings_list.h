// The package's own routines take their settings, and the grouped routine
// each set's members, as one named list: these read them into the workers'
// structs, so that a new entry is read in one place.
#ifndef GAVREL_BOUNDARY_SETTINGS_LIST_H
#define GAVREL_BOUNDARY_SETTINGS_LIST_H

#include <Rcpp.h>

#include <vector>

#include "../core/estimate_formulas.h"
#include "../counts_rule.h"
#include "../workers.h"
#include "guard.h"

namespace gavrel {

// A named list of settings. Each entry is converted as an argument of its
// type would be, with the same errors; a missing entry is an error naming it
// and the list, `what`.
class SettingsList {
 public:
  explicit SettingsList(SEXP list, const char* what = "settings");
  double number(const char* name) const { return converted<double>(entry(name)); }
  bool flag(const char* name) const { return converted<bool>(entry(name)); }
  Rcpp::NumericVector numbers(const char* name) const {
    return converted<Rcpp::NumericVector>(entry(name));
  }
  Rcpp::IntegerVector integers(const char* name) const {
    return converted<Rcpp::IntegerVector>(entry(name));
  }

 private:
  SEXP entry(const char* name) const;
  SEXP list_;
  const char* what_;
};

// power_a, power_b, blend_intercept, blend_slope, primary_only,
// flat_secondary and epsilon, converted last to first, as the estimators'
// arguments are.
EstimateSettings estimate_settings_from(const SettingsList& list);

// The blends of a row batch: the estimate settings with each slope and
// intercept of blend_slope and blend_intercept, two vectors of one length,
// at least 1.
std::vector<EstimateSettings> blends_from(const SettingsList& list);

// A blend alone, blend_slope and blend_intercept read last to first, the
// other settings left at 0: what a blend share is formed from.
EstimateSettings blend_from(const SettingsList& list);

// What the error models of intervals read at each estimate: spread, dist_a,
// dist_b (doubles), n_a, n_b and group (integers), converted last to first.
IntervalFeatures interval_features_from(const SettingsList& list);

// An error model per group: floor_dist, floor_spread, intercept, slopes,
// lowest, highest, lower and upper, converted last to first.
ErrorModel error_model_from(const SettingsList& list);

// min_a and min_b.
CountsRule counts_rule_from(const SettingsList& list);

// k_a, k_b, max_dist_a, max_dist_b and radius.
SearchSettings search_settings_from(const SettingsList& list);

// A set's members over the union of its groups' stations: start, group and
// row (integers), val1 and val2 (doubles), converted last to first.
GroupMembers members_from(const SettingsList& list);

// A set of a batch as the package's own routines take it: its neighbours'
// dist (with `rows`, each one's row of the values), start and count, and
// the values val1 and val2, converted last to first.
BatchSet batch_set_from(const SettingsList& list, bool rows);

// A set's two value vectors, val1 and val2, converted last to first.
ValuePair value_pair_from(const SettingsList& list);

}  // namespace gavrel

#endif
