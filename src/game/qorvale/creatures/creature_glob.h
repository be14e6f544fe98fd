#pragma once

#include "containers/symbol64.h"
#include "game/qorvale/creatures/creature.h"

namespace NZyrEngine
{
struct SPhDop18;
struct SQorEnvironment;

// The message that tells the clients the glob's state: state + 1 (1 tracking, 2 roaring, 3 charging).
struct SQorUpdateGlob
{
    u8 state;
};
static_assert(sizeof(SQorUpdateGlob) == 1);

// The match's predator: picks a random player at random intervals, walks
// toward them (around the platform's pivot when it cannot see them), roars and
// charges once its prey is near and visible, hits whatever its hull box
// touches through the server's hit handler and tells the clients its state
// every update.
struct SQorCreatureGlob : SQorPredator_
{
    static constexpr u32 kKind = 1;
    SQorCreatureGlob(CQorCommon* owner, u64 id) : SQorPredator_(owner, id, kKind) {}
    u32 GetKind() const override { return kKind; }
    void Update(f32 dt) override;
    void DrawDebug(IQorDebugPanel& panel) override;
    void Track(f32 dt) override;
};

// What one update's hull query hits with.
struct SQorGlobHitContext
{
    CQorCommon* environment;
    u64 attackerId;
    CVector3 up;
    CVector3 globCentre;
    CSymbol64 damagePath;
    // Hits the entity of a whole body the hull box touched (sub-index 0xFFFF), unless it is a player being
    // killed or out of play.
    void HitBody(CPhBody* body, u16 subIndex) const;
};

// Grows an 18-DOP by h on the x, y and z slabs and by h x sqrt(2) on the six diagonal ones (their axes are
// sqrt(2) long); a negative h shrinks it.
void StretchHullBox(SPhDop18* box, f32 h);
// The symbol of the glob's (kind's) configuration path "creaturespool|creatures[<kind>][3]".
CSymbol64 CreatureConfigSymbol(u64 kind);
} // namespace NZyrEngine
