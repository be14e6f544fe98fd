// The glob: hunting, the hull query that hits whatever the glob's body touches, and its state message.
#include "game/qorvale/creatures/creature_glob.h"

#include "broadcast/broadcaster.h"
#include "containers/array.h"
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_link.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// The peer group of the match's clients.
constexpr u64 kMatchClients = (1ull << 63) | 8ull;

// One item found by the box query: a body's index in the zone and the cluster within it, or
// CPhBody::kWholeBody. The ordering and equality compare both fields, so after sorting, repeats of
// one item stand side by side while two clusters of one body remain separate hits.
struct SBoxHit
{
    u32 body;
    u16 sub;
    bool operator<(const SBoxHit& other) const { return body != other.body ? body < other.body : sub < other.sub; }
    bool operator==(const SBoxHit& other) const { return body == other.body && sub == other.sub; }
};

// Hands every body (whole, or a cluster of a fixed body) of zone that the box touches to the context, each once.
void VisitBodiesInBox(CPhZone* zone, const SPhDop18& box, const SQorGlobHitContext& context)
{
    // Hits are gathered before any is handled, so repeats can be dropped and HitBody never runs
    // inside the query's callback.
    CArray<SBoxHit> hits{64};
    const u32 categories =
        CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping | CPhZone::kQueryKinematic;
    const ErrCode code = zone->QueryBoxCollect(box, categories,
                                               [&](const SPhGridCellKey&, u32 id, u32 extra)
                                               { hits.Add(SBoxHit{id, static_cast<u16>(extra)}); });
    if (code != kOk)
    {
        // Bounds the grids refuse (not finite, too many cells): no hits this update.
        ReportError(code, kLogWarning);
        return;
    }
    std::sort(hits.begin(), hits.end());
    for (u64 i = 0; i < hits.Count(); ++i)
    {
        // Sorting put equal pairs next to each other, so comparing with the previous entry is
        // enough to visit each item once.
        if (i > 0 && hits[i] == hits[i - 1])
            continue;
        // The index must be checked against the used count before the body is fetched, and a slot
        // whose self index is kPhNoIndex is passed over.
        if (hits[i].body >= zone->bodies.GetUsedCount())
            continue;
        CPhBody* body = zone->bodies.At(hits[i].body);
        if (body->self.index == kPhNoIndex)
            continue;
        // The grid hands out whatever shares a cell with the box: only items whose bounds reach it count.
        SPhDop18 bounds = body->bounds;
        // A cluster is tested by its own bounds. Those of its whole body could overlap the box
        // where this cluster is nowhere near it.
        if (hits[i].sub != CPhBody::kWholeBody)
            body->GetClusterDop(&bounds, hits[i].sub);
        if (SPhDop18::Overlaps(bounds, box))
            context.HitBody(body, hits[i].sub);
    }
}
} // namespace

CSymbol64 CreatureConfigSymbol(u64 kind)
{
    // The fixed part of the path is built once and each call only extends it. Kind 1 gives
    // "creaturespool|creatures[1][3]", the same symbol as the full path built in one go.
    static const CSymbol64 prefix = CJson::PathSymbol("creaturespool|creatures[");
    char tail[64];
    std::snprintf(tail, sizeof(tail), "%llu][3]", static_cast<unsigned long long>(kind));
    return CSymbol64::Extend(prefix, tail);
}

void StretchHullBox(SPhDop18* box, f32 h)
{
    for (u32 axis = 0; axis < SPhDop18::kAxes; ++axis)
    {
        // The diagonal bounds are measured along axes of length sqrt(2), so moving a face outward
        // by h changes its bound by h x sqrt(2). With h = 0.5, a slab from -1 to 1 becomes -1.5 to
        // 1.5 on x and about -1.707 to 1.707 on a diagonal.
        const f32 grow = axis < 3 ? h : h * SPhDop18::kDiagonalScale;
        box->min[axis] -= grow;
        box->max[axis] += grow;
    }
}

void SQorGlobHitContext::HitBody(CPhBody* body, u16 subIndex) const
{
    if (subIndex != CPhBody::kWholeBody)
        return;
    SQorEntity* victim = environment->FindEntity(body->ownerWord);
    if (victim == nullptr || environment->matchLink == nullptr)
        return;
    SQorServerPlayerView player;
    // The slot range is checked before the lookup. An entity that is no player, or whose slot has
    // no server player, skips the flag test and can still be hit.
    if (victim->playerSlot < 8 && environment->matchLink->GetServerPlayer(victim->playerSlot, &player) &&
        (player.flags & (SQorServerPlayerView::kCondemned | SQorServerPlayerView::kOutOfPlay)) != 0)
        return;
    const CVector3 r = body->centre - globCentre;
    const f32 rl = Length(r);
    // Coinciding centres give zero vectors instead of a division by zero. This happens for the
    // glob's own body, which the query also finds.
    const CVector3 radial = rl > kEps23 ? r * (1.0f / rl) : CVector3{0.0f, 0.0f, 0.0f};
    // Removing the part along up leaves the push along the ground. With up (0, 1, 0) and radial
    // (0.6, 0.8, 0), t is (0.6, 0, 0) and tangent is (1, 0, 0).
    const CVector3 t = radial - up * Dot(up, radial);
    const f32 tl = Length(t);
    const CVector3 tangent = tl > kEps23 ? t * (1.0f / tl) : CVector3{0.0f, 0.0f, 0.0f};
    environment->matchLink->ApplyHit(environment, CSymbol64(CSymbol64::HashString("glob")), attackerId,
                                     environment->commonConfig, damagePath, victim, up, tangent, radial, 1.0f, 1);
}

void SQorCreatureGlob::Update(f32 dt)
{
    // One state step runs per update: a Track that starts a roar leaves the first Roar to the next
    // update. The message below is built afterwards, so it already carries the new state.
    if (state == kTracking)
        Track(dt);
    else if (state == kRoaring)
        Roar(dt);
    else if (state == kCharging)
        Charge(dt);
    FaceTarget(dt);
    CPhBody* body = RootBody();
    if (Entity() == nullptr || body == nullptr)
        return;
    SQorGlobHitContext context;
    context.environment = environment;
    context.attackerId = entityId;
    context.up = environment->GetUp();
    context.globCentre = body->centre;
    context.damagePath = CreatureConfigSymbol(GetKind());
    SPhDop18 box;
    if (body->IsFixedClustered())
        body->GetClusterDop(&box, CPhBody::kWholeBody);
    else
        box = body->bounds;
    // The damage path is also the base of this key. Without the setting the hull box keeps its
    // size.
    const f32 h = environment->commonConfig.GetCachedFloat(CSymbol64::Extend(context.damagePath, "|hullstretch"), 0.0f);
    StretchHullBox(&box, h);
    if (CPhZone* zone = body->GetZone())
        VisitBodiesInBox(zone, box, context);
    if (environment->matchLink == nullptr)
        return;
    if (CBroadcaster* broadcaster = environment->matchLink->GetBroadcaster())
    {
        const SQorUpdateGlob message = {static_cast<u8>(state + 1)};
        broadcaster->Send(CSymbol64(CSymbol64::HashString("SQorUpdateGlob")).Value(), 0, &message, sizeof(message),
                          nullptr, 0, kMatchClients, CSymbol64(CSymbol64::HashString("glob")).Value(), 1.0f,
                          CSymbol64().Value());
    }
}

void SQorCreatureGlob::Track(f32 dt)
{
    const SQorEntity* entity = Entity();
    // Off the ground nothing below runs, so the acquisition timer stands still too.
    if (entity == nullptr || (entity->flags & SQorEntity::kFlagInContact) == 0)
        return;
    Acquire(dt);
    RefreshTargetPoint();
    CPhBody* body = RootBody();
    if (Entity() == nullptr || body == nullptr)
        return;
    const bool seen = HasLineOfSight(body);
    CVector3 d = targetPoint - body->centre;
    const f32 distance = Length(d);
    // Only a chosen player starts a roar. A wander point, with targetSlot at ~0, never does,
    // however near and visible it is.
    if (targetSlot != ~0ull && seen && distance < Tuning("attackdist"))
    {
        StartRoar();
        return;
    }
    if (distance < kEps22)
        return;
    d = d * (1.0f / distance);
    if (!seen)
    {
        bool stop = false;
        d = DetourAroundPivot(d, body->centre, &stop);
        if (stop)
            return;
    }
    const CVector3 v = body->linearVelocity;
    const CVector3 steered = SteerVelocity(d * Tuning("trackspeed"), Tuning("tracksmooth"), dt, v);
    // The fall is kept when there is gravity to fall along.
    CVector3 final = steered;
    const CVector3 g = ZoneGravity();
    const f32 gl = Length(g);
    // Replaces the steered speed along gravity with the body's own. With g = (0, -10, 0), v.y = -3
    // and steered.y = 1, the factor is 40 / 100 = 0.4, which adds -4 and gives -3 again. Dividing
    // by the squared length makes this hold for any strength of gravity.
    if (gl > kEps23)
        final = steered + g * (Dot(g, v - steered) / (gl * gl));
    body->AddLinearVelocity(final - v, false);
}

void SQorCreatureGlob::DrawDebug(IQorDebugPanel& panel)
{
    char header[64];
    std::snprintf(header, sizeof(header), "<Glob> [%llu]", static_cast<unsigned long long>(entityId));
    panel.Spacing(1);
    panel.Text(header);
    DrawPanel(panel);
}
} // namespace NZyrEngine
