// The per-entity pass and the collectables cleanup.
#include "game/qorvale/server/players/entity_pass.h"

#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/body_query.h"
#include "game/qorvale/server/rules/proximity.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// One walk over the root entities sorts them by category path: bombs are stepped on the spot,
// thrown objects may lose their thrower, and tribs, projectiles and collectables are only listed
// by id. The lists are worked through after the walk, each id being looked up again because an
// earlier step may have removed its entity. Last comes the cleanup, which scores the listed
// collectables against the players and removes at most one per pass, so a surplus shrinks over
// several passes.
constexpr const char* kBombPrefix = "actor|bomb";

CPhBody* RootOf(const SQorEntity& entity)
{
    return PhGetBody(entity.GetRootBodyHandle());
}

// An armed bomb's proximity: past its "|timeout" it does nothing more; past its proximity "|delay" with a positive
// "|radius" every body between the bomb's "|height" limits within the radius (grown by the body's radius) gets the
// reaction the bomb names for it.
void StepBomb(CQorServer& server, SQorEntity& bomb, f32 dt)
{
    // The caller has matched the prefix, so this points just past it: "actor|bomb|x" gives "x",
    // and a bare "actor|bomb" gives an empty name without stepping over the terminator.
    const char* name = bomb.category + std::strlen(kBombPrefix);
    name += *name == '|' ? 1 : 0;
    CPhBody* body = RootOf(bomb);
    if (body == nullptr)
        return;
    const f32 age = static_cast<f32>(ClockDelta(bomb.createdTime, server.clockMicros)) * 1.0e-6f;
    char path[512];
    FormatString512(path, "%s|timeout", name);
    // Without a timeout setting the limit is infinite and the bomb never expires here.
    if (age > server.powersConfig.GetFloat(path, std::numeric_limits<f32>::infinity()))
        return;
    // Every lookup rewrites the shared path buffer, so a path has to be built right before it is
    // used.
    const auto proximity = [&](const char* key, f32 def)
    {
        FormatString512(path, "%s|proximity|%s", name, key);
        return server.powersConfig.GetFloat(path, def);
    };
    const f32 radius = proximity("radius", 0.0f);
    // The negated comparisons also return on a NaN setting. A missing radius counts as 0 and turns
    // the proximity off.
    if (!(age > proximity("delay", 0.0f)) || !(radius > 0.0f))
        return;
    SQorProximityVisitor visitor;
    visitor.server = &server;
    visitor.bomb = &bomb;
    body->UpdateCentre();
    visitor.bombCentre = body->centre;
    body->UpdateLinearVelocity();
    const f32 speed = Length(body->linearVelocity);
    // A bomb at rest has no direction of travel, so it gets the zero vector instead of a division
    // by a speed near zero.
    visitor.travel = speed > 1.1920929e-7f ? body->linearVelocity * (1.0f / speed) : CVector3{0.0f, 0.0f, 0.0f};
    CVector3 c;
    f32 bodyRadius = 0.0f;
    body->GetBoundingSphere(&c, &bodyRadius);
    const f32 reach = bodyRadius + radius;
    const CVector3 up = server.GetUp();
    const f32 low = proximity("height[0]", 0.0f);
    const f32 high = proximity("height[1]", 0.0f);
    // The two spheres mark the lower and upper ends of the reach along the up direction. With both
    // heights at their default of 0 they coincide at the bomb's centre.
    const CVector3 a = body->centre + up * low;
    const CVector3 b = body->centre + up * high;
    visitor.spheres[0] = {a.x, a.y, a.z, reach};
    visitor.spheres[1] = {b.x, b.y, b.z, reach};
    const i32 thrower = bomb.ownerSlot;
    const SQorPlayerRecord* owner = thrower >= 0 && thrower < 8 ? server.GetPlayer(static_cast<u64>(thrower)) : nullptr;
    visitor.ownerAlliance = owner != nullptr ? owner->Alliance() : 8;
    visitor.kind = CSymbol64(CSymbol64::HashString(name));
    FormatString512(path, "%s|proximity", name);
    visitor.proximityKey = CSymbol64(CSymbol64::HashString(path));
    // The position of a name in this list is the index of its action in the visitor, so the order
    // must agree with the visitor's target numbering.
    const char* reactions[SQorProximityVisitor::kTargets] = {"player_friendly",   "player_enemy", "breakable_dynamic",
                                                              "breakable_static", "npc",          "bomb"};
    for (u32 k = 0; k < SQorProximityVisitor::kTargets; ++k)
    {
        FormatString512(path, "%s|proximity|%s", name, reactions[k]);
        visitor.actions[k] = CSymbol64(CSymbol64::HashString(server.powersConfig.GetString(path, "")));
    }
    // The heal setting is a rate per second: 12 at a step of 0.05 s gives 0.6 for this step.
    visitor.healAmount = proximity("heal", 0.0f) * dt;
    visitor.strength = dt;
    // The query volume encloses both end spheres and what lies between them; being a bounding
    // shape it can also take in bodies outside the reach.
    SPhDop18 volume = SPhDop18::Merge(SPhDop18::FromSphere(a, reach), SPhDop18::FromSphere(b, reach));
    if (CPhZone* zone = server.GetZone())
        QorVisitBodiesInBox(zone, volume, kQorQueryAll, 0, 0, &server.bodyQuery, &QorVisitProximity, &visitor);
}
} // namespace

f32 CleanupScore(const CVector3& at, f32 kindWeight, const CVector3& centre, const CVector3& forward,
                 const SQorCleanupWeights& weights)
{
    const CVector3 offset = at - centre;
    const f32 r = Length(offset);
    const f32 d = r > FLT_EPSILON ? Dot(offset, forward) / r : 0.0f;
    const f32 ad = std::fabs(d);
    // The cosine blends the side weight with the front or back one. With side 2, back 4 and a
    // cosine of -0.5, w is 0.5 * 2 + 0.5 * 4 = 3, so a distance of 10 scores 30 times the kind
    // weight.
    const f32 w = (1.0f - ad) * weights.side + ad * (d > 0.0f ? weights.front : weights.back);
    return w * r * kindWeight;
}

u64 ChooseCleanupVictim(CQorServer& server, const CArray<u64>& ids, const SQorCleanupWeights& weights)
{
    struct SViewer
    {
        CVector3 centre;
        CVector3 forward;
    };
    SViewer viewers[8];
    u32 count = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = server.GetPlayer(slot);
        const CPhBody* body = record != nullptr ? server.GetPlayerBody(slot) : nullptr;
        // Only players with a body are packed into the array, so its index is not a slot number.
        if (body != nullptr)
            viewers[count++] = {body->centre, InputVector(record->latestInput, kInputForwardOffset)};
    }
    u64 best = ~0ull;
    f32 bestScore = -std::numeric_limits<f32>::infinity();
    for (u64 i = 0; i < ids.Count(); ++i)
    {
        const SQorEntity* entity = server.FindEntity(ids[i]);
        const CPhBody* body = entity != nullptr ? RootOf(*entity) : nullptr;
        if (body == nullptr)
            continue;
        // The trib weight needs the exact category, so a trib projectile, like the ball, is
        // weighed as debris.
        const f32 kind = std::strcmp(entity->category, "actor|npc|trib") == 0 ? weights.trib
                         : PathStartsWithComponent(entity->category, "actor|npc|gib") ? weights.gib
                                                                                      : weights.debris;
        // With no viewers the score stays infinite, and the first listed collectable that has a
        // body is chosen.
        f32 score = std::numeric_limits<f32>::infinity();
        // Taking the minimum lets one nearby player protect an object: scores of 30 and 4 count as
        // 4, so an object scoring 10 and 12 goes before it.
        for (u32 v = 0; v < count; ++v)
            score = std::fmin(score, CleanupScore(body->centre, kind, viewers[v].centre, viewers[v].forward, weights));
        // The strict comparison keeps the earlier entry on a tie.
        if (score > bestScore)
        {
            bestScore = score;
            best = ids[i];
        }
    }
    return best;
}

void RunEntityPass(CQorServer& server, f32 dt)
{
    // The walk first lists what it acts on: a projectile's burst and a removal change the table.
    CArray<u64>& tribs = server.entityPassTribs;
    CArray<u64>& projectiles = server.entityPassProjectiles;
    CArray<u64>& collectables = server.entityPassCollectables;
    // The lists live in the server and still hold the ids of the previous pass.
    tribs.Clear();
    projectiles.Clear();
    collectables.Clear();
    const char* collectableType = "Collectable";
    server.GetRootEntityTable().ForEach(
        [&](u64, SQorEntity& entity)
        {
            // An entry is also passed over when its id no longer leads back to this very entity,
            // since the later steps work by id alone.
            if ((entity.flags & (SQorEntity::kFlagBeingReleased | SQorEntity::kFlagClientOnly)) != 0 ||
                server.FindEntity(entity.id) != &entity)
                return;
            CPhBody* root = RootOf(entity);
            if (std::strcmp(entity.category, "actor|npc|trib") == 0)
                tribs.Add(entity.id);
            else if (PathStartsWithComponent(entity.category, "actor|npc|trib|projectile"))
                projectiles.Add(entity.id);
            else if (PathStartsWithComponent(entity.category, kBombPrefix))
                StepBomb(server, entity, dt);
            else if (entity.ownerSlot >= 0 && root != nullptr && (entity.flags & SQorEntity::kFlagInContact) != 0)
            {
                root->UpdateLinearVelocity();
                if (Length(root->linearVelocity) < entity.ownerReleaseSpeed)
                    entity.ownerSlot = -1;
            }
            // This test stands apart from the chain above, so a trib can be in both its own list
            // and this one.
            if (root != nullptr && server.HasCollisionType(root, collectableType))
                collectables.Add(entity.id);
        });
    for (u64 i = 0; i < tribs.Count(); ++i)
        if (SQorEntity* trib = server.FindEntity(tribs[i]))
            CountDownTimer(&trib->rewardDelay, dt);
    for (u64 i = 0; i < projectiles.Count(); ++i)
        if (SQorEntity* projectile = server.FindEntity(projectiles[i]))
            server.UpdateTribProjectile(projectile, dt);

    // Without a limit setting the largest integer applies and nothing is cleaned up.
    const i64 limit = server.commonConfig.GetInt("cleanup|limit", std::numeric_limits<i64>::max());
    // The count dates from the walk and may include ids that a projectile's step has since
    // removed; the choice below skips those. With a limit of 40 and 43 lying around, three passes
    // bring it down.
    if (static_cast<i64>(collectables.Count()) <= limit)
        return;
    const CJson& common = server.commonConfig;
    // The values are filled in by position and must follow the field order of SQorCleanupWeights.
    const SQorCleanupWeights weights = {common.GetFloat("cleanup|gib", 0.0f),   common.GetFloat("cleanup|trib", 0.0f),
                                        common.GetFloat("cleanup|debris", 0.0f), common.GetFloat("cleanup|front", 0.0f),
                                        common.GetFloat("cleanup|side", 0.0f),  common.GetFloat("cleanup|back", 0.0f)};
    const u64 victim = ChooseCleanupVictim(server, collectables, weights);
    if (victim == ~0ull)
        return;
    // The ball has its own removal path and must not go through the plain entity removal.
    if (victim == server.ballId)
        server.RemoveBall(false);
    else
        server.RemoveEntity(victim);
}
} // namespace NZyrEngine
