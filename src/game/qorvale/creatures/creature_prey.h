#pragma once

#include "game/qorvale/creatures/creature.h"

namespace NZyrEngine
{
// A level critter that wanders: every few seconds it picks a random ground
// point and speed, walks there (around the platform's pivot when the point is
// hidden) and waits once it has arrived. Its tuning is read once, at
// construction.
struct SQorCreaturePrey : SQorPredator_
{
    static constexpr u32 kKind = 2;
    SQorCreaturePrey(CQorCommon* owner, u64 id);
    u32 GetKind() const override { return kKind; }
    void Update(f32 dt) override;
    void DrawDebug(IQorDebugPanel& panel) override;
    void Track(f32 dt) override;

    f32 acquireDelay[2];
    f32 trackSpeed[2];
    f32 trackSmoothing;
    f32 arrivalDistance;
    f32 arrivalDelay;
    f32 currentSpeed = 0.0f;
};
} // namespace NZyrEngine
