// How many of the neighbours found a query uses, the one rule of every path
// that estimates from neighbours: a query short of min_a primary neighbours
// uses neither set; one short of min_b secondary neighbours uses no
// secondary set; and the secondary set counts only beside primary
// neighbours.
#ifndef GAVREL_COUNTS_RULE_H
#define GAVREL_COUNTS_RULE_H

namespace gavrel {

struct CountsRule {
  double min_a, min_b;

  // The primary neighbours used of `found` found.
  template <typename Count>
  Count primary(Count found) const {
    return found < min_a ? 0 : found;
  }

  // The secondary neighbours used of `found` found, beside `used_a` primary
  // ones.
  template <typename Count>
  Count secondary(Count used_a, Count found) const {
    return used_a == 0 || found < min_b ? 0 : found;
  }
};

}  // namespace gavrel

#endif
