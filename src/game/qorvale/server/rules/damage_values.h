// The values of one damage event, the reading of damage table values and the queued explosion request.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/geometry_helpers.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;

// Degrees to radians and the slot of nobody (kQorTinyLength, the least length of a direction that is normalised,
// comes with the geometry helpers).
constexpr f32 kQorDegrees = 0.017453292f;
constexpr u32 kQorNoSlot = 8;

// Damage, pushes, stun and daze, trib loss, cooldown and spin (radians) of one damage event.
struct SQorDamageValues
{
    f32 damage = 0.0f;
    f32 transferred = 0.0f;
    f32 transferredUp = 0.0f;
    f32 transferredOut = 0.0f;
    f32 stun = 0.0f;
    f32 daze = 0.0f;
    f32 triblossabs = 0.0f;
    f32 triblossmul = 0.0f;
    f32 cooldown = 0.0f;
    f32 spin = 0.0f;
};

// One explosion request: where its configuration lives (database and key prefix), who is credited, where, how
// strong the force field is (scale) and the damage kind.
struct SQorPendingExplosion
{
    const CJson* database = nullptr;
    CSymbol64 key;
    u64 sourceId = ~0ull;
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
    CSymbol64 kind;
};

// The number at path (an integer or a real), def when the path holds no number.
f32 QorReadNumber(const CJson& database, CSymbol64 path, f32 def);
// The value at key + "|" + name: a number as it is, a pair [a, b] as b x (1 - x) + a x x (missing parts 0).
f32 QorRealOrBlend(const CJson& database, CSymbol64 key, const char* name, f32 x);
// v / |v| when |v| exceeds 2^-23, else zero.
CVector3 QorNormalOrZero(const CVector3& v);
} // namespace NZyrEngine
