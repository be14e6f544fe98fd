// Smart tags and aware markers of one view. Tags float over the other players (and a few extra entities such as
// the ball): a coloured disc with the form icon, a name plate, health pips, a platform badge and a pointer to the
// head. Aware markers sit on the view's edge for tagged players whose body is off screen, each with a pointer
// along that player's motion. Tags and markers persist in two maps keyed by entity id (newest first) and fade in
// and out; a frame collects the targets, refreshes their records, lays the tags out behind a dead zone and a
// spring, parts overlapping tags in three rounds, and draws them farthest first. What a target looks like on
// screen (body, head projection, visibility) comes from IQorTagWorld.
#pragma once

#include "base/types.h"
#include "containers/symbol_hash_table.h"
#include "game/qorvale/client/hud_canvas.h"

#include <vector>

namespace NZyrEngine
{
class CJson;

struct SQorSmartTag
{
    u64 id = ~0ull;
    i64 slot = 0x7FFFFFFFFFFFFFFFll;
    f32 fade = 0.0f;
    f32 distance = 0.0f;
    f32 small = 0.0f;
    f32 head[2] = {};
    f32 logical[2] = {};
    f32 target[2] = {};
    f32 draw[2] = {};
    f32 drawBefore[2] = {};
    f32 half[2] = {};
    f32 springOffset[2] = {};
    f32 springVelocity[2] = {};
    f32 body[2] = {};
    f32 bodyRadius = 0.0f;
};

struct SQorAwareMarker
{
    u64 id = ~0ull;
    i64 slot = 0x7FFFFFFFFFFFFFFFll;
    f32 fade = 0.0f;
    f32 distance = 0.0f;
    f32 screenX = 0.0f;
    f32 screenY = 0.0f;
    f32 angle = 0.0f;
};

// What the tag update learns of one target entity this frame.
struct SQorTagProbe
{
    // Visibility flags: on screen, occluded.
    static constexpr u32 kOnScreen = 1u << 0;
    static constexpr u32 kOccluded = 1u << 1;

    f32 bodyCentre[3] = {};
    // The last significant motion direction of the root body.
    f32 motion[3] = {};
    // The head point (support point along up) and the body centre projected to viewport pixels.
    bool headProjected = false;
    f32 head[2] = {};
    bool bodyProjected = false;
    f32 body[2] = {};
    u32 visibility = 0;
};

class IQorTagWorld
{
public:
    virtual ~IQorTagWorld() = default;
    // False when the entity is absent or carries the smart-tag-hidden flag.
    virtual bool IsTaggable(u64 id) const = 0;
    // True when the player of slot is cloaked.
    virtual bool IsCloaked(u64 slot) const = 0;
    // False when the entity has no simulated root body; else fills the probe.
    virtual bool Probe(u64 id, SQorTagProbe* out) const = 0;
};

struct SQorTagViewPlayer
{
    char name[32] = {};
    i64 team = -1;
    i64 iconCell = -1;
    i64 pipKind = -1;
    i64 platform = 0;
    f32 health = 1.0f;
    u32 colour = 0xFF000000u;
};

struct SQorTagViewExtra
{
    u64 id = ~0ull;
    i64 iconCell = -1;
    u32 colour = 0xFF000000u;
};

// The view a set is drawn for, filled by its owner every frame.
struct SQorTagView
{
    static constexpr u32 kMarkers = 1u << 0;
    static constexpr u32 kTagTeamMates = 1u << 1;
    static constexpr u32 kTagOpponents = 1u << 2;
    static constexpr u32 kCompact = 1u << 4;
    static constexpr u32 kHealthPips = 1u << 5;

    const IQorTagWorld* world = nullptr;
    SQorTagViewPlayer players[8];
    SQorTagViewExtra extraTargets[8];
    u32 extraTargetCount = 0;
    f32 eyePosition[3] = {};
    f32 sideAxis[3] = {};
    f32 upAxis[3] = {};
    f32 forwardAxis[3] = {};
    u32 flags = kMarkers | kTagTeamMates | kTagOpponents;
    f32 frameTime = 0.0f;
    i64 localSlot = -1;
    i64 localTeam = -1;
    // The viewport index of the view's user (~0: none).
    u64 viewport = 4;
    // The configuration in cached mode (its keys are read by path symbol).
    const CJson* config = nullptr;
    u32 compactColour = 0xFF4A204Du;
    u32 compactTextColour = 0xFFFFFFFFu;
};

struct SQorSmartTagSet
{
    // At most this many tags are drawn a frame, the nearest ones.
    static constexpr u32 kMaxDrawn = 16;

    SQorSmartTagSet();

    // One frame of the view: slotEntities[i] is the entity of slot i (ids not in the world for empty slots).
    void Draw(IQorHudCanvas& canvas, const SQorTagView& view, const u64 (&slotEntities)[8]);
    // Forgets every tag and marker.
    void Clear();

    CSymbolHashTable<SQorSmartTag> tags;
    CSymbolHashTable<SQorAwareMarker> markers;

    // The passes of a frame (public for tests).
    void CollectTargets(const SQorTagView& view, const u64 (&slotEntities)[8]);
    void UpdateTargets(const SQorTagView& view, f32 W, f32 H);
    void LayoutTags(IQorHudCanvas& canvas, const SQorTagView& view, f32 W, f32 H);
    void SeparateTags(const SQorTagView& view, f32 W, f32 H);
    void AbsorbSeparation(const SQorTagView& view);
    void DrawTags(IQorHudCanvas& canvas, const SQorTagView& view, f32 W, f32 H);
    // Centre-relative placement of a marker on the inner rectangle, for half viewport size (hw, hh) and edge
    // margins top, left, bottom, right.
    static void PlaceMarker(const f32 (&edge)[4], const SQorAwareMarker& marker, f32 R, f32 hw, f32 hh, f32 out[2]);
    // Reads the view's configuration keys (Draw does at its start); what was read from a cached configuration is
    // kept while the configuration stays in the same cached state, so that it is read again only after a change.
    void ReadSettings(const SQorTagView& view);

private:
    struct STarget
    {
        u64 id;
        i64 slot;
    };
    // Reused every frame, so a frame allocates nothing once warm.
    std::vector<STarget> m_candidates;
    std::vector<SQorSmartTag*> m_order;
    // The box of each tag of m_order, while the tags are parted.
    struct STagBox
    {
        f32 lo[2];
        f32 hi[2];
    };
    std::vector<STagBox> m_boxes;
    // The configuration of the frame ("smarttags|..." and "awaremarkers|..."; 0 where absent).
    struct SSettings
    {
        f32 fadeTime = 0.0f;
        f32 smallTransit = 0.0f;
        f32 smallDistance = 0.0f;
        f32 recoverTime = 0.0f;
        f32 absOffset[2] = {};
        f32 absOffsetSmall[2] = {};
        f32 relOffset[2] = {};
        f32 logicalBox[2] = {};
        f32 clamp[4] = {};
        f32 nearDistance = 0.0f;
        f32 farDistance = 0.0f;
        f32 minScale = 0.0f;
        f32 maxScale = 0.0f;
        f32 minAlpha = 0.0f;
        f32 maxAlpha = 0.0f;
        f32 markerFadeTime = 0.0f;
        f32 shadowOffset = 0.0f;
        f32 shadowAlpha = 0.0f;
        f32 iconRadius = 0.0f;
        f32 iconOffset = 0.0f;
        f32 edge[4] = {};
        f32 pointerOffset = 0.0f;
        f32 pointerLength = 0.0f;
        f32 pointerAngle = 0.0f;
    } m_settings;
    // The cache generation m_settings were read under (0: read afresh next frame).
    u64 m_settingsGeneration = 0;

    // icons: the form icon sheet, looked up once for the frame's tags and markers.
    void DrawTag(IQorHudCanvas& canvas, const SQorTagView& view, const SQorSmartTag& tag, const SQorSpriteSheet& icons);
    void DrawAwareMarker(IQorHudCanvas& canvas, const SQorTagView& view, const SQorAwareMarker& marker, f32 hw, f32 hh,
                         const SQorSpriteSheet& icons);
};

// Overlap of box [lo, hi] with a circle: false when apart, else the push that moves the box out.
bool BoxCircleOverlap(const f32 (&lo)[2], const f32 (&hi)[2], const f32 (&centre)[2], f32 radius, f32 push[2]);
// Overlap of boxes A and B: false when apart, else the half-overlap shift s of A along the axis of least overlap.
bool BoxOverlap(const f32 (&aLo)[2], const f32 (&aHi)[2], const f32 (&bLo)[2], const f32 (&bHi)[2], f32 s[2]);
} // namespace NZyrEngine
