// The .Call entry points and their registration.
//
// Each entry point converts its arguments one statement at a time, from the
// last to the first, so the error reported for several bad arguments is that
// of the last one whichever compiler builds the package: converting inside the
// worker's call expression would follow the compiler's order of evaluating
// function arguments, which differs between g++ and clang++.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "workers.h"

using Rcpp::as;
using Rcpp::IntegerVector;
using Rcpp::NumericVector;

extern "C" SEXP _gavrel_haversine_cpp(SEXP lon1SEXP, SEXP lat1SEXP, SEXP lon2SEXP, SEXP lat2SEXP,
                                      SEXP radiusSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const double radius = as<double>(radiusSEXP);
  const NumericVector lat2 = as<NumericVector>(lat2SEXP);
  const NumericVector lon2 = as<NumericVector>(lon2SEXP);
  const NumericVector lat1 = as<NumericVector>(lat1SEXP);
  const NumericVector lon1 = as<NumericVector>(lon1SEXP);
  rcpp_result_gen = Rcpp::wrap(haversine_cpp(lon1, lat1, lon2, lat2, radius));
  return rcpp_result_gen;
  END_RCPP
}

extern "C" SEXP _gavrel_project_one_cpp(SEXP dist_aSEXP, SEXP val1_aSEXP, SEXP val2_aSEXP,
                                        SEXP dist_bSEXP, SEXP val1_bSEXP, SEXP val2_bSEXP,
                                        SEXP power_aSEXP, SEXP power_bSEXP,
                                        SEXP blend_interceptSEXP, SEXP blend_slopeSEXP,
                                        SEXP primary_onlySEXP, SEXP flat_secondarySEXP,
                                        SEXP epsilonSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const double epsilon = as<double>(epsilonSEXP);
  const bool flat_secondary = as<bool>(flat_secondarySEXP);
  const bool primary_only = as<bool>(primary_onlySEXP);
  const double blend_slope = as<double>(blend_slopeSEXP);
  const double blend_intercept = as<double>(blend_interceptSEXP);
  const double power_b = as<double>(power_bSEXP);
  const double power_a = as<double>(power_aSEXP);
  const NumericVector val2_b = as<NumericVector>(val2_bSEXP);
  const NumericVector val1_b = as<NumericVector>(val1_bSEXP);
  const NumericVector dist_b = as<NumericVector>(dist_bSEXP);
  const NumericVector val2_a = as<NumericVector>(val2_aSEXP);
  const NumericVector val1_a = as<NumericVector>(val1_aSEXP);
  const NumericVector dist_a = as<NumericVector>(dist_aSEXP);
  rcpp_result_gen =
      Rcpp::wrap(project_one_cpp(dist_a, val1_a, val2_a, dist_b, val1_b, val2_b, power_a, power_b,
                                 blend_intercept, blend_slope, primary_only, flat_secondary,
                                 epsilon));
  return rcpp_result_gen;
  END_RCPP
}

extern "C" SEXP _gavrel_project_batch_cpp(SEXP dist_aSEXP, SEXP val1_aSEXP, SEXP val2_aSEXP,
                                          SEXP start_aSEXP, SEXP count_aSEXP, SEXP dist_bSEXP,
                                          SEXP val1_bSEXP, SEXP val2_bSEXP, SEXP start_bSEXP,
                                          SEXP count_bSEXP, SEXP power_aSEXP, SEXP power_bSEXP,
                                          SEXP blend_interceptSEXP, SEXP blend_slopeSEXP,
                                          SEXP primary_onlySEXP, SEXP flat_secondarySEXP,
                                          SEXP epsilonSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const double epsilon = as<double>(epsilonSEXP);
  const bool flat_secondary = as<bool>(flat_secondarySEXP);
  const bool primary_only = as<bool>(primary_onlySEXP);
  const double blend_slope = as<double>(blend_slopeSEXP);
  const double blend_intercept = as<double>(blend_interceptSEXP);
  const double power_b = as<double>(power_bSEXP);
  const double power_a = as<double>(power_aSEXP);
  const IntegerVector count_b = as<IntegerVector>(count_bSEXP);
  const IntegerVector start_b = as<IntegerVector>(start_bSEXP);
  const NumericVector val2_b = as<NumericVector>(val2_bSEXP);
  const NumericVector val1_b = as<NumericVector>(val1_bSEXP);
  const NumericVector dist_b = as<NumericVector>(dist_bSEXP);
  const IntegerVector count_a = as<IntegerVector>(count_aSEXP);
  const IntegerVector start_a = as<IntegerVector>(start_aSEXP);
  const NumericVector val2_a = as<NumericVector>(val2_aSEXP);
  const NumericVector val1_a = as<NumericVector>(val1_aSEXP);
  const NumericVector dist_a = as<NumericVector>(dist_aSEXP);
  rcpp_result_gen = Rcpp::wrap(project_batch_cpp(
      dist_a, val1_a, val2_a, start_a, count_a, dist_b, val1_b, val2_b, start_b, count_b, power_a,
      power_b, blend_intercept, blend_slope, primary_only, flat_secondary, epsilon));
  return rcpp_result_gen;
  END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_gavrel_haversine_cpp", (DL_FUNC)&_gavrel_haversine_cpp, 5},
    {"_gavrel_project_one_cpp", (DL_FUNC)&_gavrel_project_one_cpp, 13},
    {"_gavrel_project_batch_cpp", (DL_FUNC)&_gavrel_project_batch_cpp, 17},
    {NULL, NULL, 0}};

extern "C" void R_init_gavrel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
