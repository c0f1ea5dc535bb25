// The three workers behind the .Call entry points.
#ifndef GAVREL_WORKERS_H
#define GAVREL_WORKERS_H

#include <Rcpp.h>

// The vectors are the entry points' handles, lent for the call: taking them
// by reference spares a second protection of every argument.

Rcpp::NumericVector haversine_cpp(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                                  const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2,
                                  double radius);

Rcpp::NumericVector project_one_cpp(const Rcpp::NumericVector& dist_a,
                                    const Rcpp::NumericVector& val1_a,
                                    const Rcpp::NumericVector& val2_a,
                                    const Rcpp::NumericVector& dist_b,
                                    const Rcpp::NumericVector& val1_b,
                                    const Rcpp::NumericVector& val2_b, double power_a,
                                    double power_b, double blend_intercept, double blend_slope,
                                    bool primary_only, bool flat_secondary, double epsilon);

Rcpp::NumericMatrix project_batch_cpp(
    const Rcpp::NumericVector& dist_a, const Rcpp::NumericVector& val1_a,
    const Rcpp::NumericVector& val2_a, const Rcpp::IntegerVector& start_a,
    const Rcpp::IntegerVector& count_a, const Rcpp::NumericVector& dist_b,
    const Rcpp::NumericVector& val1_b, const Rcpp::NumericVector& val2_b,
    const Rcpp::IntegerVector& start_b, const Rcpp::IntegerVector& count_b, double power_a,
    double power_b, double blend_intercept, double blend_slope, bool primary_only,
    bool flat_secondary, double epsilon);

#endif
