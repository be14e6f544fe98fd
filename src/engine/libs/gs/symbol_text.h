#pragma once

#include "containers/symbol64.h"

namespace NZyrEngine
{
// A symbol's recorded name, else its value in sixteen hex digits written into buffer, for messages.
const char* SymbolText(CSymbol64 symbol, char (&buffer)[24]);
} // namespace NZyrEngine
