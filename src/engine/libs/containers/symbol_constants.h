#pragma once

#include "containers/symbol64.h"

namespace NZyrEngine
{
// The symbol that names nothing; also the default seed of the symbol hash.
inline constexpr CSymbol64 kSymbolEmpty{CSymbol64::kEmpty};
// The name under which serializers scope each element of an array.
inline constexpr CSymbol64 kSymbolArrayElement = ZYR_SYM("ArrayElement");
} // namespace NZyrEngine
