#pragma once

// A failed comparison of symbols shows their names ("link.circle"), not numbers.

#include "TidewatchCore/Model/Symbol.h"

#include <ostream>

namespace tw {

inline void PrintTo(Symbol symbol, std::ostream* out) { *out << rawValue(symbol); }

} // namespace tw
