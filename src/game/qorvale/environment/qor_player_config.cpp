// Per-player configuration databases, player parameters and the grab and vacuum shapes.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/form_pack_overlay.h"
#include "json/json_traversal.h"
#include "memory/object_new.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
// Rebuilds one slot's database from the form text and the player's class. The slot's mask bit is
// cleared at the start and set only after the cache is built, so after any failure GetPlayerParam
// returns 0 for that slot instead of reading a half-built database.
bool CQorCommon::BuildPlayerConfig(u64 slot)
{
    if (slot >= 8)
        return false;
    playerConfigMask = static_cast<u8>(playerConfigMask & ~(1u << slot));
    DeleteFromCurrent(playerConfigs[slot]);
    playerConfigs[slot] = NewFromCurrent<CJson>();
    CJson* config = playerConfigs[slot];
    if (config == nullptr)
    {
        ReportError(ZYR_RAISE(kCodeError, "Out of memory for the configuration of player %llu",
                              static_cast<unsigned long long>(slot)),
                    kLogError);
        return false;
    }
    // The zeroed buffer and the copy of one byte less keep the text terminated, however long the
    // form is; longer text is cut off.
    char text[kFormTextBytes] = {};
    if (const char* form = GetPlayerFormText(slot))
        std::strncpy(text, form, kFormTextBytes - 1);
    // Only the low byte of the class is used.
    const u64 playerClass = GetPlayerClass(slot) & 0xFF;

    CJson form;
    if (const ErrCode parsed = form.ParseText(text, std::strlen(text)); parsed != kOk)
    {
        ReportError(parsed, kLogError);
        return false;
    }
    if (!LoadFormPackOverlay(config, &form, "", nullptr, nullptr, true))
        return false;
    char classPath[512];
    FormatString512(classPath, "classes[%llu]", static_cast<unsigned long long>(playerClass));
    // The entry holds the path of the class's section within the same database; for class 3 it is
    // read from classes[3].
    const char* source = classesConfig.GetString(classPath, "");
    CJsonOverwriteTraversal traversal;
    traversal.Traverse(config, &classesConfig, "", source);
    // Must come last, as the parameter getters read only cached values.
    if (const ErrCode cached = config->BuildCache(); cached != kOk)
    {
        ReportError(cached, kLogError);
        return false;
    }
    playerConfigMask = static_cast<u8>(playerConfigMask | (1u << slot));
    return true;
}

// Pointers and mask are reset together, so no slot is left marked ready without a database.
void CQorCommon::DropPlayerConfigs()
{
    for (CJson*& config : playerConfigs)
    {
        DeleteFromCurrent(config);
        config = nullptr;
    }
    playerConfigMask = 0;
}

// A parameter is a number, a pair, or a pair whose sides may be pairs themselves. The two levels
// weigh in opposite directions: levelA leans towards entry [1], levelB towards [0]. For [[10, 20],
// [30, 40]] with levelA 0.25 and levelB 0.75 the sides are 12.5 and 32.5, and the result is 17.5.
// A missing entry counts as 0.
f32 CQorCommon::GetPlayerParam(u64 slot, CSymbol64 path, f32 levelA, f32 levelB)
{
    if (slot >= 8 || playerConfigs[slot] == nullptr || (playerConfigMask & (1u << slot)) == 0)
        return 0.0f;
    const CJson& db = *playerConfigs[slot];
    if (db.GetCachedType(path) == kJsonReal)
        return db.GetCachedFloat(path, 0.0f);
    f32 v[2];
    for (u32 i = 0; i < 2; ++i)
    {
        const CSymbol64 side = CSymbol64::Extend(path, i == 0 ? "[0]" : "[1]");
        if (db.GetCachedType(side) == kJsonReal)
            v[i] = db.GetCachedFloat(side, 0.0f);
        else
            v[i] = levelB * db.GetCachedFloat(CSymbol64::Extend(side, "[0]"), 0.0f) +
                   (1.0f - levelB) * db.GetCachedFloat(CSymbol64::Extend(side, "[1]"), 0.0f);
    }
    return (1.0f - levelA) * v[0] + levelA * v[1];
}

// Uses the player's current levels. Without a state, levels 0 and 1 select entry [0][0].
f32 CQorCommon::GetPlayerParam(u64 slot, CSymbol64 path)
{
    SQorPlayerState* state = slot < 8 ? GetPlayerState(slot) : nullptr;
    const f32 a = state != nullptr ? DequantizeLevel63(&state->LevelA()) : 0.0f;
    const f32 b = state != nullptr ? DequantizeLevel63(&state->LevelB()) : 1.0f;
    return GetPlayerParam(slot, path, a, b);
}

CSymbol64 CQorCommon::GetPlayerSceneSymbol(u64 slot)
{
    if (slot >= 8 || playerConfigs[slot] == nullptr)
        return CSymbol64();
    return playerConfigs[slot]->GetCachedSymbol(CJson::PathSymbol("resource|scene"), CSymbol64());
}

// The part that grab and vacuum shapes share, built around the player's contact sphere and the
// horizontal facing, which is also handed back through d.
void CQorCommon::ShapeCore(u64 slot, CSymbol64 prefix, const CVector3& facing, SQorInteractionShape* out, CVector3* d)
{
    CVector3 dir = {facing.x, 0.0f, facing.z};
    // A facing that is nearly vertical has no horizontal direction, so +z stands in; the
    // normalising below would otherwise divide by zero.
    if (dir.x * dir.x + dir.z * dir.z < 1.1920929e-7f)
        dir = {0.0f, 0.0f, 1.0f};
    dir = dir * (1.0f / Length(dir));
    *d = dir;
    const SQorContactSphere& sphere = playerSpheres[slot < 8 ? slot : 0];
    const CVector3 c = sphere.centre;
    const f32 w = sphere.radius;
    auto p = [&](const char* key) { return GetPlayerParam(slot, CSymbol64::Extend(prefix, key)); };
    out->fromCentre = c + dir * p("|from|offset");
    out->toCentre = c + dir * (p("|to|offset") + w);
    // The configured radii are measured from the sphere's surface, so its radius is added. A
    // negative setting can still outweigh it: -0.5 with a sphere of 0.4 would give -0.1 and is
    // raised to 0.
    const f32 fromRadius = p("|from|radius") + w;
    const f32 toRadius = p("|to|radius") + w;
    out->fromRadius = fromRadius > 0.0f ? fromRadius : 0.0f;
    out->toRadius = toRadius > 0.0f ? toRadius : 0.0f;
    // Bottom and top leave out the height of the sphere's centre; the base plane carries that in
    // baseOffset.
    out->bottom = p("|from|height") - w;
    out->top = p("|to|height") + w;
    out->baseNormal = {0.0f, 1.0f, 0.0f};
    out->baseOffset = c.y;
    out->cutoffNormal = {0.0f, 0.0f, 0.0f};
    out->cutoffOffset = 0.0f;
    out->lookAtWeight = 0.0f;
}

void CQorCommon::GetGrabShape(u64 slot, CSymbol64 prefix, const CVector3& facing, SQorInteractionShape* out)
{
    CVector3 d;
    ShapeCore(slot, prefix, facing, out, &d);
    const f32 w = playerSpheres[slot < 8 ? slot : 0].radius;
    out->cutoffNormal = d;
    // The plane lies across the facing, measured along it from the shape's near centre; ShapeCore
    // must have filled that centre first.
    out->cutoffOffset = Dot(d, out->fromCentre) + GetPlayerParam(slot, CSymbol64::Extend(prefix, "|cutoff")) - w;
    // The weight is the reciprocal, so a higher priority gives a smaller weight: 4 becomes 0.25.
    out->lookAtWeight = 1.0f / GetPlayerParam(slot, CSymbol64::Extend(prefix, "|lookat_priority"));
}

void CQorCommon::GetVacuumShape(u64 slot, const CVector3& facing, SQorInteractionShape* out)
{
    CVector3 d;
    ShapeCore(slot, CJson::PathSymbol("vacuum|shape"), facing, out, &d);
    // The height range is widened to reach at least the larger radius both ways, and is not
    // narrowed. Radii 1 and 2 with bottom -0.5 and top 3 give -2 and 3.
    const f32 low = -out->fromRadius < -out->toRadius ? -out->fromRadius : -out->toRadius;
    const f32 high = out->fromRadius > out->toRadius ? out->fromRadius : out->toRadius;
    out->bottom = out->bottom < low ? out->bottom : low;
    out->top = out->top > high ? out->top : high;
}
} // namespace NZyrEngine
