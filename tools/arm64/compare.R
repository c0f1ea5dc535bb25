# Compares the table that tools/arm64/formulas.cpp printed in one build with
# the reference build's. A case whose results differ counts as the math
# library's when one of its math-library calls gave another result for the
# same arguments; any other difference is the compiled code's.
# Usage: Rscript tools/arm64/compare.R reference.txt other.txt label expect
# where expect is "none" (fail on any difference of the code's) or "some"
# (a planted build: fail unless the code's differences show).
args <- commandArgs(trailingOnly = TRUE)
# A NaN that arithmetic generates (Inf - Inf, say) has the sign and payload
# the processor chooses: x86 sets the sign, aarch64 does not. R tells only NA
# (low word 1954) from other NaNs, so results are compared as R sees them.
as_r_sees <- function(hex) {
  nan <- substr(hex, 1, 3) %in% c("7ff", "fff") & substring(hex, 4) != "0000000000000"
  na <- nan & substring(hex, 9) == "000007a2"
  hex[nan] <- "NaN"
  hex[na] <- "NA"
  hex
}

read_table <- function(file) {
  fields <- strsplit(readLines(file), " ", fixed = TRUE)
  kind <- vapply(fields, `[`, "", 1)
  results <- fields[kind == "R"]
  calls <- do.call(rbind, fields[kind == "M"])
  list(result = stats::setNames(vapply(results, function(f) paste(as_r_sees(f[-(1:2)]),
                                                                  collapse = " "), ""),
                                vapply(results, `[`, "", 2)),
       call_case = calls[, 2],
       call_key = paste(calls[, 2], calls[, 3], as_r_sees(calls[, 4]), as_r_sees(calls[, 5])),
       call_result = as_r_sees(calls[, 6]))
}
reference <- read_table(args[1])
other <- read_table(args[2])
stopifnot(identical(names(reference$result), names(other$result)))
# the cases where a call with the same arguments gave another result
common <- match(other$call_key, reference$call_key)
differing_call <- !is.na(common) & other$call_result != reference$call_result[common]
math_cases <- unique(other$call_case[differing_call])
differs <- names(reference$result)[reference$result != other$result]
by_math <- intersect(differs, math_cases)
by_code <- setdiff(differs, math_cases)
cat(sprintf(paste("%s: %d cases; %d with a math-library call that differs; %d results differ,",
                  "%d of them through the math library alone, %d through the compiled code\n"),
            args[3], length(reference$result), length(math_cases), length(differs),
            length(by_math), length(by_code)))
if (length(by_code)) cat("  cases differing through the code:", utils::head(by_code, 10), "\n")
failed <- if (args[4] == "none") length(by_code) > 0 else length(by_code) == 0
if (failed) cat(args[3], "FAILED\n")
quit(status = as.integer(failed))
