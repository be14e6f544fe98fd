// Small readers shared by the form and smart-tag commands of scripts.
#pragma once

#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Directions at most this long have no direction.
inline constexpr f32 kQorDirectionEpsilon = 1.1920929e-7f;

// The symbol value of an action word (symbols fold upper case).
inline u64 QorActionSymbol(const char* text)
{
    return CSymbol64::HashString(text);
}

// v / |v|, or fallback when |v| is at most kQorDirectionEpsilon (a NaN component gives the fallback too).
inline CVector3 QorUnitOr(const CVector3& v, const CVector3& fallback)
{
    const f32 length = Length(v);
    return length > kQorDirectionEpsilon ? v * (1.0f / length) : fallback;
}
} // namespace NZyrEngine
