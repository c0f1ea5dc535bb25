// The .Call entry points and their registration.
//
// Each entry point converts its arguments one statement at a time, from the
// last to the first. A generated wrapper would convert them inside the
// worker's call expression, in whatever order the compiler evaluates function
// arguments, which differs between g++ and clang++; converting last to first
// keeps the error for several bad arguments that of the last one under every
// compiler, as the three original routines have always reported it. The
// routines added since follow the same rule, so that one argument list gives
// one error whichever routine receives it.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "workers.h"

using Rcpp::as;
using Rcpp::IntegerVector;
using Rcpp::NumericVector;

namespace {

// The estimators' scalar arguments, converted last to first.
EstimateSettings settings_from(SEXP power_a, SEXP power_b, SEXP blend_intercept, SEXP blend_slope,
                               SEXP primary_only, SEXP flat_secondary, SEXP epsilon) {
  EstimateSettings s;
  s.epsilon = as<double>(epsilon);
  s.flat_secondary = as<bool>(flat_secondary);
  s.primary_only = as<bool>(primary_only);
  s.blend_slope = as<double>(blend_slope);
  s.blend_intercept = as<double>(blend_intercept);
  s.power_b = as<double>(power_b);
  s.power_a = as<double>(power_a);
  return s;
}

}  // namespace

extern "C" SEXP _gavrel_haversine_cpp(SEXP lon1_sexp, SEXP lat1_sexp, SEXP lon2_sexp,
                                      SEXP lat2_sexp, SEXP radius_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double radius = as<double>(radius_sexp);
  const NumericVector lat2 = as<NumericVector>(lat2_sexp);
  const NumericVector lon2 = as<NumericVector>(lon2_sexp);
  const NumericVector lat1 = as<NumericVector>(lat1_sexp);
  const NumericVector lon1 = as<NumericVector>(lon1_sexp);
  result = haversine_cpp(lon1, lat1, lon2, lat2, radius);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_haversine_parallel_cpp(SEXP lon1_sexp, SEXP lat1_sexp, SEXP lon2_sexp,
                                               SEXP lat2_sexp, SEXP radius_sexp,
                                               SEXP threads_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = as<int>(threads_sexp);
  const double radius = as<double>(radius_sexp);
  const NumericVector lat2 = as<NumericVector>(lat2_sexp);
  const NumericVector lon2 = as<NumericVector>(lon2_sexp);
  const NumericVector lat1 = as<NumericVector>(lat1_sexp);
  const NumericVector lon1 = as<NumericVector>(lon1_sexp);
  result = haversine_parallel_cpp(lon1, lat1, lon2, lat2, radius, threads);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_haversine_matrix_cpp(SEXP lon1_sexp, SEXP lat1_sexp, SEXP lon2_sexp,
                                             SEXP lat2_sexp, SEXP radius_sexp, SEXP threads_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = as<int>(threads_sexp);
  const double radius = as<double>(radius_sexp);
  const NumericVector lat2 = as<NumericVector>(lat2_sexp);
  const NumericVector lon2 = as<NumericVector>(lon2_sexp);
  const NumericVector lat1 = as<NumericVector>(lat1_sexp);
  const NumericVector lon1 = as<NumericVector>(lon1_sexp);
  result = haversine_matrix_cpp(lon1, lat1, lon2, lat2, radius, threads);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_haversine_seq_cpp(SEXP lon_sexp, SEXP lat_sexp, SEXP radius_sexp,
                                          SEXP pad_sexp, SEXP threads_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = as<int>(threads_sexp);
  const bool pad = as<bool>(pad_sexp);
  const double radius = as<double>(radius_sexp);
  const NumericVector lat = as<NumericVector>(lat_sexp);
  const NumericVector lon = as<NumericVector>(lon_sexp);
  result = haversine_seq_cpp(lon, lat, radius, pad, threads);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_project_one_cpp(SEXP dist_a_sexp, SEXP val1_a_sexp, SEXP val2_a_sexp,
                                        SEXP dist_b_sexp, SEXP val1_b_sexp, SEXP val2_b_sexp,
                                        SEXP power_a_sexp, SEXP power_b_sexp,
                                        SEXP blend_intercept_sexp, SEXP blend_slope_sexp,
                                        SEXP primary_only_sexp, SEXP flat_secondary_sexp,
                                        SEXP epsilon_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const EstimateSettings settings =
      settings_from(power_a_sexp, power_b_sexp, blend_intercept_sexp, blend_slope_sexp,
                    primary_only_sexp, flat_secondary_sexp, epsilon_sexp);
  const NumericVector val2_b = as<NumericVector>(val2_b_sexp);
  const NumericVector val1_b = as<NumericVector>(val1_b_sexp);
  const NumericVector dist_b = as<NumericVector>(dist_b_sexp);
  const NumericVector val2_a = as<NumericVector>(val2_a_sexp);
  const NumericVector val1_a = as<NumericVector>(val1_a_sexp);
  const NumericVector dist_a = as<NumericVector>(dist_a_sexp);
  result = project_one_cpp(dist_a, val1_a, val2_a, dist_b, val1_b, val2_b, settings);
  return result;
  END_RCPP
}

namespace {

// The batch's vectors and settings, converted last to first, then the rows.
SEXP project_batch(SEXP dist_a_sexp, SEXP val1_a_sexp, SEXP val2_a_sexp, SEXP start_a_sexp,
                   SEXP count_a_sexp, SEXP dist_b_sexp, SEXP val1_b_sexp, SEXP val2_b_sexp,
                   SEXP start_b_sexp, SEXP count_b_sexp, SEXP power_a_sexp, SEXP power_b_sexp,
                   SEXP blend_intercept_sexp, SEXP blend_slope_sexp, SEXP primary_only_sexp,
                   SEXP flat_secondary_sexp, SEXP epsilon_sexp, int threads) {
  const EstimateSettings settings =
      settings_from(power_a_sexp, power_b_sexp, blend_intercept_sexp, blend_slope_sexp,
                    primary_only_sexp, flat_secondary_sexp, epsilon_sexp);
  const IntegerVector count_b = as<IntegerVector>(count_b_sexp);
  const IntegerVector start_b = as<IntegerVector>(start_b_sexp);
  const NumericVector val2_b = as<NumericVector>(val2_b_sexp);
  const NumericVector val1_b = as<NumericVector>(val1_b_sexp);
  const NumericVector dist_b = as<NumericVector>(dist_b_sexp);
  const IntegerVector count_a = as<IntegerVector>(count_a_sexp);
  const IntegerVector start_a = as<IntegerVector>(start_a_sexp);
  const NumericVector val2_a = as<NumericVector>(val2_a_sexp);
  const NumericVector val1_a = as<NumericVector>(val1_a_sexp);
  const NumericVector dist_a = as<NumericVector>(dist_a_sexp);
  const PackedBatch batch = {dist_a, val1_a, val2_a, start_a, count_a,
                             dist_b, val1_b, val2_b, start_b, count_b};
  return project_batch_cpp(batch, settings, threads);
}

}  // namespace

extern "C" SEXP _gavrel_project_batch_cpp(SEXP dist_a_sexp, SEXP val1_a_sexp, SEXP val2_a_sexp,
                                          SEXP start_a_sexp, SEXP count_a_sexp, SEXP dist_b_sexp,
                                          SEXP val1_b_sexp, SEXP val2_b_sexp, SEXP start_b_sexp,
                                          SEXP count_b_sexp, SEXP power_a_sexp, SEXP power_b_sexp,
                                          SEXP blend_intercept_sexp, SEXP blend_slope_sexp,
                                          SEXP primary_only_sexp, SEXP flat_secondary_sexp,
                                          SEXP epsilon_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = project_batch(dist_a_sexp, val1_a_sexp, val2_a_sexp, start_a_sexp, count_a_sexp,
                         dist_b_sexp, val1_b_sexp, val2_b_sexp, start_b_sexp, count_b_sexp,
                         power_a_sexp, power_b_sexp, blend_intercept_sexp, blend_slope_sexp,
                         primary_only_sexp, flat_secondary_sexp, epsilon_sexp, 1);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_project_batch_parallel_cpp(
    SEXP dist_a_sexp, SEXP val1_a_sexp, SEXP val2_a_sexp, SEXP start_a_sexp, SEXP count_a_sexp,
    SEXP dist_b_sexp, SEXP val1_b_sexp, SEXP val2_b_sexp, SEXP start_b_sexp, SEXP count_b_sexp,
    SEXP power_a_sexp, SEXP power_b_sexp, SEXP blend_intercept_sexp, SEXP blend_slope_sexp,
    SEXP primary_only_sexp, SEXP flat_secondary_sexp, SEXP epsilon_sexp, SEXP threads_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = as<int>(threads_sexp);
  result = project_batch(dist_a_sexp, val1_a_sexp, val2_a_sexp, start_a_sexp, count_a_sexp,
                         dist_b_sexp, val1_b_sexp, val2_b_sexp, start_b_sexp, count_b_sexp,
                         power_a_sexp, power_b_sexp, blend_intercept_sexp, blend_slope_sexp,
                         primary_only_sexp, flat_secondary_sexp, epsilon_sexp, threads);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_neighbour_index_cpp(SEXP lon_sexp, SEXP lat_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const NumericVector lat = as<NumericVector>(lat_sexp);
  const NumericVector lon = as<NumericVector>(lon_sexp);
  result = neighbour_index_cpp(lon, lat);
  return result;
  END_RCPP
}

extern "C" SEXP _gavrel_nearest_neighbours_cpp(SEXP index_sexp, SEXP at_lon_sexp, SEXP at_lat_sexp,
                                               SEXP k_sexp, SEXP max_dist_sexp, SEXP radius_sexp,
                                               SEXP threads_sexp) {
  BEGIN_RCPP
  // Declared first, so the result stays protected while the RNG scope closes.
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = as<int>(threads_sexp);
  const double radius = as<double>(radius_sexp);
  const double max_dist = as<double>(max_dist_sexp);
  const double k = as<double>(k_sexp);
  const NumericVector at_lat = as<NumericVector>(at_lat_sexp);
  const NumericVector at_lon = as<NumericVector>(at_lon_sexp);
  result = nearest_neighbours_cpp(index_sexp, at_lon, at_lat, k, max_dist, radius, threads);
  return result;
  END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_gavrel_haversine_cpp", (DL_FUNC)&_gavrel_haversine_cpp, 5},
    {"_gavrel_project_one_cpp", (DL_FUNC)&_gavrel_project_one_cpp, 13},
    {"_gavrel_project_batch_cpp", (DL_FUNC)&_gavrel_project_batch_cpp, 17},
    {"_gavrel_haversine_parallel_cpp", (DL_FUNC)&_gavrel_haversine_parallel_cpp, 6},
    {"_gavrel_haversine_matrix_cpp", (DL_FUNC)&_gavrel_haversine_matrix_cpp, 6},
    {"_gavrel_haversine_seq_cpp", (DL_FUNC)&_gavrel_haversine_seq_cpp, 5},
    {"_gavrel_project_batch_parallel_cpp", (DL_FUNC)&_gavrel_project_batch_parallel_cpp, 18},
    {"_gavrel_neighbour_index_cpp", (DL_FUNC)&_gavrel_neighbour_index_cpp, 2},
    {"_gavrel_nearest_neighbours_cpp", (DL_FUNC)&_gavrel_nearest_neighbours_cpp, 7},
    {NULL, NULL, 0}};

extern "C" void R_init_gavrel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
