/*
 * Copies script text character by character and swaps each marked name for its bracketed symbol
 * number, appending to the caller's array so that earlier contents stay in front.
 */
#include "game/qorvale/server/game_data_keys.h"

#include "containers/symbol64.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
bool ExpandGameDataKeys(const char* text, CArray<char>* out)
{
    for (const char* at = text; *at != '\0';)
    {
        if (at[0] != '#' || at[1] != '{')
        {
            out->Add(*at++);
            continue;
        }
        const char* name = at + 2;
        const char* end = std::strchr(name, '}');
        const u64 length = end != nullptr ? static_cast<u64>(end - name) : 0;
        if (end == nullptr || length == 0 || length > 127)
            return false;
        char copy[128];
        std::memcpy(copy, name, length);
        copy[length] = '\0';
        const u64 bits = CSymbol64::HashString(copy);
        char key[32];
        // The signed cast turns a set top bit into a minus sign: all 64 bits set print as [-1]. At
        // most 20 characters of number plus two brackets fit key.
        const int written = std::snprintf(key, sizeof(key), "[%lld]", static_cast<long long>(bits));
        for (int i = 0; i < written; ++i)
            out->Add(key[i]);
        at = end + 1;
    }
    return true;
}
} // namespace NZyrEngine
