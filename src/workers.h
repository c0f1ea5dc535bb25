// The three workers behind the .Call entry points.
#ifndef GAVREL_WORKERS_H
#define GAVREL_WORKERS_H

#include <Rcpp.h>

Rcpp::NumericVector haversine_cpp(Rcpp::NumericVector lon1, Rcpp::NumericVector lat1,
                                  Rcpp::NumericVector lon2, Rcpp::NumericVector lat2,
                                  double radius);

Rcpp::NumericVector project_one_cpp(Rcpp::NumericVector dist_a, Rcpp::NumericVector val1_a,
                                    Rcpp::NumericVector val2_a, Rcpp::NumericVector dist_b,
                                    Rcpp::NumericVector val1_b, Rcpp::NumericVector val2_b,
                                    double power_a, double power_b, double blend_intercept,
                                    double blend_slope, bool primary_only, bool flat_secondary,
                                    double epsilon);

Rcpp::NumericMatrix project_batch_cpp(Rcpp::NumericVector dist_a, Rcpp::NumericVector val1_a,
                                      Rcpp::NumericVector val2_a, Rcpp::IntegerVector start_a,
                                      Rcpp::IntegerVector count_a, Rcpp::NumericVector dist_b,
                                      Rcpp::NumericVector val1_b, Rcpp::NumericVector val2_b,
                                      Rcpp::IntegerVector start_b, Rcpp::IntegerVector count_b,
                                      double power_a, double power_b, double blend_intercept,
                                      double blend_slope, bool primary_only,
                                      bool flat_secondary, double epsilon);

#endif
