// Entity lookups by name and liveness, completion of an entity from its asset type, creation from a list entry
// and spawning at a random clear spot of the zone.
#include "containers/fixed_string.h"
#include "features/physics_feature.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"
#include "numerics/random.h"
#include "numerics/transform.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Body state bits: the collision-simplification candidate and the three per-frame contact marks.
constexpr u32 kBodySimplifyCandidate = 1u << 12;
constexpr u32 kBodyContactMarks[3] = {1u << 16, 1u << 17, 1u << 18};
constexpr u32 kBodyGravity = 1u << 4;
constexpr u64 kTries = 5;


bool IsActorCategory(const char* category)
{
    return PathStartsWithComponent(category, "actor|player") || PathStartsWithComponent(category, "actor|npc|ball") ||
           PathStartsWithComponent(category, "actor|npc|critter");
}
} // namespace

void ResetCachedCellRanges(CPhBody* body)
{
    body->cellRanges[0] = SPhCellRange();
    body->cellRanges[1] = SPhCellRange();
}

// The body set's root body is taken only while its handle still resolves; otherwise the physics
// feature's main body is returned unchecked, so callers must still resolve the handle and test for
// null.
SPhItemHandle SQorEntity::GetPrimaryBodyHandle() const
{
    if (bodySet != nullptr && PhGetBody(bodySet->rootBody) != nullptr)
        return bodySet->rootBody;
    if (const CPhysicsFeature* feature = GetPhysicsFeature())
        return feature->GetMainBody();
    return kPhNullHandle;
}

// Gives null both for an unknown id and for an entity that exists but is busy; use FindEntity to
// tell the two apart.
SQorEntity* SQorEnvironment::FindLiveEntity(u64 id)
{
    SQorEntity* entity = FindEntity(id);
    if (entity == nullptr || (entity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0)
        return nullptr;
    return entity;
}

SQorEntity* SQorEnvironment::FindEntityByNameSymbol(CSymbol64 symbol)
{
    // A default symbol stands for no name; without this test it would match any entity whose
    // nameSymbol was left at the default.
    if (symbol.Value() == CSymbol64().Value())
        return nullptr;
    SQorEntity* found = nullptr;
    GetRootEntityTable().ForEach(
        [&](u64, SQorEntity& entity)
        {
            // The walk goes on after a match, so the null test is what makes the first entity in
            // table order win when names are duplicated.
            if (found == nullptr && entity.nameSymbol.Value() == symbol.Value())
                found = &entity;
        });
    return found;
}

void SQorEnvironment::InitEntityFromAsset(SQorEntity* entity)
{
    // The name must be copied first, because the configuration path below is built from it.
    CopyString64(entity->assetName, GetSymbolName(entity->assetSymbol));
    char path[512];
    std::snprintf(path, sizeof(path), "assets|%s|block_scale_offset", entity->assetName);
    entity->blockScaleOffset = commonConfig.GetCachedFloat(CJson::PathSymbol(path), 0.0f);
    if (IsActorCategory(entity->category))
        entity->flags |= SQorEntity::kFlagActor;
    else
        entity->flags &= ~SQorEntity::kFlagActor;

    if (const CPhBody* primary = PhGetBody(entity->GetPrimaryBodyHandle()))
    {
        // Unlike the actor flag above, these two flags are only ever set here, so a repeated call
        // keeps what an earlier one found.
        if (HasCollisionType(primary, "ForceFullClientCollision"))
            entity->flags |= SQorEntity::kFlagFullClientCollision;
        if (HasCollisionType(primary, "collectable"))
            entity->flags |= SQorEntity::kFlagCollectable;
    }
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        u32& state = body->params.stateFlags;
        if ((state & kBodySimplifyCandidate) == 0)
            for (u32 mark : kBodyContactMarks)
            {
                state &= ~mark;
                if (body->IsKinematicWithRadius())
                    ResetCachedCellRanges(body);
            }
        const i64 index = entity->FindBodyIndex(body->self);
        // The mask keeps the shift below 32, so body 3 uses bit 3 and body 35 would share it. The
        // bit is written both ways, which clears a stale one when the body no longer has gravity.
        const u32 bit = 1u << (static_cast<u64>(index) & 31u);
        entity->gravityBodyMask =
            (state & kBodyGravity) != 0 ? (entity->gravityBodyMask | bit) : (entity->gravityBodyMask & ~bit);
    }
}

// A list entry is itself an array of name and symbol: with listPath "balls" and index 2, the reads
// are "balls[2][0]" and "balls[2][1]". The server flag is tested first, so it decides when both
// flags are set; with neither, nothing is created and *out becomes ~0.
u64* SQorEnvironment::CreateEntityFromList(u64* out, const CJson& database, const char* listPath, u64 index,
                                           const void* data, const CVector3& position, const CVector4& rotation,
                                           i32 option1, i32 option2, i32 option3, i32 option4)
{
    char path[512];
    std::snprintf(path, sizeof(path), "%s[%llu][0]", listPath, static_cast<unsigned long long>(index));
    const char* name = database.GetString(path, "", 1);
    std::snprintf(path, sizeof(path), "%s[%llu][1]", listPath, static_cast<unsigned long long>(index));
    const CSymbol64 symbol = database.GetSymbol(path, CSymbol64());
    const SQorEntityRequest request = {name, symbol, data, position, rotation, {option1, option2, option3, option4}};
    if ((flags & kQorEnvServer) != 0)
        *out = GetEntityHooks().createServerEntity(this, request);
    else if ((flags & kQorEnvClient) != 0)
        *out = GetEntityHooks().createLocalEntity(this, request);
    else
        *out = ~0ull;
    return out;
}

// Leaves ~0 in *out when there is no zone or when no try finds a clear spot.
u64* SQorEnvironment::SpawnAtRandomSpot(u64* out, const char* listPath, u64 index, const void* data, i32 option1,
                                        i32 option2, i32 option3, f32 height, f32 radius)
{
    *out = ~0ull;
    const CPhZone* zone = GetZone();
    if (zone == nullptr)
        return out;
    // Infinity in height or radius is the caller's way of asking for the configured value, or for
    // 20 and 10 when none is configured.
    if (height == SQorEntity::kInfinity)
        height = commonConfig.GetCachedFloat(CJson::PathSymbol("spawn_height"), 20.0f);
    if (radius == SQorEntity::kInfinity)
        radius = commonConfig.GetCachedFloat(CJson::PathSymbol("spawn_radius"), 10.0f);
    const f32 clearance = commonConfig.GetCachedFloat(CJson::PathSymbol("spawn_clearance"), 4.0f);
    CMatrix34 m;
    Matrix34FromTransformRTS(&m, zone->transform.transform);
    for (u64 attempt = 0; attempt < kTries; ++attempt)
    {
        const f32 x = RandomInRange({-radius, radius});
        const f32 z = RandomInRange({-radius, radius});
        // The draw covers a square, so its corners fall outside the circle: with radius 10, x = 8
        // and z = 7 give 113 > 100, and one of the five tries is used up. Writing the test negated
        // also rejects a NaN.
        if (!(x * x + z * z <= radius * radius))
            continue;
        CVector3 at = {x, height, z};
        // The spot is picked in the zone's own space and must be moved to world space before the
        // clearance test and the creation, both of which use it.
        at.MulMatrix34(m);
        if (!IsRegionClear(SPhDop18::FromSphere(at, clearance), at, clearance, 0, 0, 0, 1, 0))
            continue;
        // The first clear spot ends the search: whatever the creation writes to *out is final, and
        // a failure there is not tried again elsewhere.
        return CreateEntityFromList(out, commonConfig, listPath, index, data, at, kQuatIdentity, option1, option2,
                                    option3, -1);
    }
    return out;
}
} // namespace NZyrEngine
