// Unicode's simple lower-case mapping as a table (generated into
// lowercase_table.cc by scripts/gen-lowercase.py); read it through
// toLowerUnicode (base/strings.h).
#pragma once

#include <cstddef>

namespace vantik::unicase {

struct CaseMapping {
  char32_t from, to;
};

// Every code point with a simple lower-case mapping, in ascending order.
extern const CaseMapping lowercaseTable[];
extern const size_t lowercaseTableSize;

}  // namespace vantik::unicase
