/*
 * Gives a symbol printable text, asking the installed hook first; buffer is written only when no
 * hook supplies a name.
 */
#include "gs/symbol_text.h"

#include <cinttypes>
#include <cstdio>

namespace NZyrEngine
{
const char* SymbolText(CSymbol64 symbol, char (&buffer)[24])
{
    if (SymbolNameHookFn hook = GetSymbolNameHook(); hook != nullptr)
        if (const char* name = hook(symbol.Value()); name != nullptr)
            return name;
    // Sixteen digits and the terminating zero take 17 of the 24 bytes.
    std::snprintf(buffer, sizeof buffer, "%016" PRIX64, static_cast<uint64_t>(symbol.Value()));
    return buffer;
}
} // namespace NZyrEngine
