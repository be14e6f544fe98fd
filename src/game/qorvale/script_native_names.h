#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// One namespace of script natives: its name, its native names in registration order, and the index of its first
// native among all natives.
struct SNativeNamespace
{
    const char* name;
    const char* const* names;
    u32 count;
    u32 first;
};

constexpr u32 kNativeNamespaceCount = 10;
constexpr u32 kNativeCount = 591;

// The namespaces in registration order: general, math, archive, env, gui, server, entity, lobby, broadcaster,
// synthetic.
extern const SNativeNamespace kNativeNamespaces[kNativeNamespaceCount];
} // namespace NZyrEngine
