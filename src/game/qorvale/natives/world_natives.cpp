#include "game/qorvale/natives/world_natives.h"

#include "game/qorvale/script_natives.h"

#include <cstring>

namespace NZyrEngine
{
SQFUNCTION FindWorldNativeBody(const char* space, const char* name)
{
    if (std::strcmp(space, "server") == 0)
        return FindServerNativeBody(name);
    if (std::strcmp(space, "synthetic") == 0)
        return FindSyntheticNativeBody(name);
    return nullptr;
}

void InstallWorldNatives()
{
    (void)AddNativeBodyLookup(&FindWorldNativeBody);
}
} // namespace NZyrEngine
