#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/hierarchy/instance_limiter.h"

namespace NZyrEngine
{
class CAuHierarchyNode;

// What a playback instance hands to the count operations of its node: its priority and game object, where the
// limiter lists that count it go, and how far the counting has got along the chain.
struct AuPlayCountRequest
{
    f32 priority = 50.0f;
    u64 gameObject = ~0ull;
    CAuInstanceLimiter** nodeList = nullptr; // set to the list of the node limit that counts the instance
    CAuInstanceLimiter** busList = nullptr;  // set to the list of the bus limit that counts it
    u16 routeFlags = 1;                      // bit 0: also count on the output-bus chain
    u16 displaced = 0;                       // instances that already gave way for this request
    u8 counted = 0;                          // the limit of the current chain has been applied
    u8 check = 0;                            // re-apply the limit when the instance comes back from virtual
};

// One game object's count under a node whose limit counts each game object apart.
struct AuObjectActivity
{
    u64 gameObject;
    CAuInstanceLimiter* limiter;
    u16 playing;
    u16 virtualCount;
};

// Whether anything plays at or below a node, and its instance limit. Made on the first count of any kind (or when
// a child below becomes active) and freed by the decrement that empties it; while it exists the node is listed
// among the active children of its parent and its output bus.
struct AuNodeActivity
{
    AuNodeActivity(AuLimiterKind kind, i16 maximum, bool tieFlag, bool useBehaviour)
        : limiter(kind, maximum, tieFlag, useBehaviour)
    {
    }
    CAuArray<AuObjectActivity> perObject{1};
    CAuInstanceLimiter limiter; // the limit when it counts all game objects together
    CAuArray<CAuHierarchyNode*> activeChildren{1};
    i16 playing = 0;
    i16 activity = 0;
    u16 limited = 0;
    u16 virtualCount = 0;
    bool globalScope = true;

    bool Empty() const
    {
        return playing <= 0 && activity <= 0 && limited == 0 && virtualCount == 0 && activeChildren.Count() == 0 &&
               perObject.Count() == 0;
    }
};
} // namespace NZyrEngine
