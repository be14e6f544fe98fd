#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/property_bundle.h"

namespace NZyrEngine
{
// Where a node's media come from. Stream types (flags bits 2-6): 0 media handed in memory, 1 streamed from a
// file, 2 source plug-in with parameters from the bank, 3 media in a bank's data.
struct AuMediaSource
{
    u32 sourceId = 0;
    u32 fileId = ~0u;
    u32 inMemorySize = 0;
    u32 flags = 0;
    const u8* data = nullptr;
    u32 pluginId = ~0u;

    u32 StreamType() const { return (flags >> 2) & 0x1F; }
};

// Source flag bits.
constexpr u32 kAuSourceLanguageSpecific = 1u << 0;
constexpr u32 kAuSourceBankStreamed = 1u << 1;
constexpr u32 kAuSourcePluginSet = 1u << 7;

// One effect slot of a node.
struct AuEffectSlot
{
    u32 effectId;
    u8 isShareSet;
    u8 priority; // the highest priority that set the slot; a lower one does not replace it
    u8 rendered;
};

// One vertex and one playlist item of a 3D path.
struct AuPathVertex
{
    f32 x, y, z;
    u32 durationMs;
};
struct AuPathItem
{
    u32 firstVertex;
    u32 vertexCount;
    f32 jitter[3];
};

// A sound: the leaf node that plays one media source. It keeps what its bank record gives it: the media source,
// effect slots, property bundles, positioning (with a 3D path), aux sends, advanced settings. Reading checks every
// count against the bytes of the record before anything is allocated; links to buses and parents, state groups and
// game-parameter curves reach objects that banks cannot build yet, so a record naming them is refused or passed
// over as each step says.
class CAuSound : public CAuIndexable
{
public:
    static constexpr u32 kEffectSlots = 4;

    // A sound of the id entered into the node table; null when memory runs out.
    static CAuSound* Create(u32 id);
    ~CAuSound() override;

    // Reads an item payload: the source block, then the node block. exists: the sound was loaded by another bank
    // (only the effects block is read, and only its rendered flags are applied). feedback: the bank carries motion
    // data. 1; 7 for a record that ends early or a path item outside its vertices; 2 for a codec source of stream
    // type 3 or more, an unknown plug-in type, an output or motion bus that is not loaded, a parent that cannot take
    // children, or an unknown state group; 52 when memory runs out.
    AuResult ReadBankRecord(const u8* record, u32 size, bool exists, bool feedback);
    // Whether a second bank reads the record again.
    bool ReadAgain() const { return !((m_source.flags & 0x7C) != 0 && (m_source.flags & kAuSourcePluginSet) != 0); }

    const AuMediaSource& Source() const { return m_source; }
    const AuEffectSlot& EffectSlot(u32 slot) const { return m_effects[slot]; }
    const CAuPropertyBundle& Properties() const { return m_properties; }
    u8 PositioningKind() const { return m_positioningKind; }
    u8 PositionSource() const { return m_positionSource; }
    u32 AttenuationId() const { return m_attenuationId; }
    u32 PathVertexCount() const { return m_vertexCount; }
    u32 PathItemCount() const { return m_itemCount; }
    const AuPathItem* PathItems() const { return m_items; }
    u32 AuxBus(u32 index) const { return m_auxBus[index]; }
    u16 InstanceLimit() const { return m_limit; }
    u32 CurveCount() const { return m_curveCount; }
    // The effect slot rules: a rendered slot is emptied; else a non-zero id fills it unless a higher priority holds.
    void SetEffect(u32 slot, u32 effectId, u8 isShareSet, u8 rendered, u8 priority);

private:
    explicit CAuSound(u32 id) : CAuIndexable(id, EAuIndexKind::Node) {}
    AuResult ReadSource(CAuItemCursor& cursor);
    AuResult ReadEffects(CAuItemCursor& cursor, bool renderedOnly);
    AuResult ReadPositioning(CAuItemCursor& cursor);
    AuResult ReadStatesAndCurves(CAuItemCursor& cursor);
    void FreePath();

    AuMediaSource m_source;
    AuEffectSlot m_effects[kEffectSlots] = {};
    u8 m_effectBypass = 0;
    u8 m_effectsOverride = 0;
    u8 m_customEffectOverride = 0;
    u8 m_behaviour = 0;
    u8 m_inheritance = 0;
    CAuPropertyBundle m_properties;
    CAuPropertyBundle m_ranged;
    u8 m_ownPositioning = 0;
    u8 m_positioningKind = 0;
    u8 m_positionSource = 1;
    u8 m_pan2d = 0;
    u32 m_attenuationId = 0;
    u8 m_pathMode = 0;
    u32 m_pathTransitionMs = 0;
    AuPathVertex* m_vertices = nullptr;
    u32 m_vertexCount = 0;
    AuPathItem* m_items = nullptr;
    u32 m_itemCount = 0;
    u8 m_auxFlags = 0;
    u32 m_auxBus[4] = {};
    u8 m_advanced[4] = {};
    u16 m_limit = 0;
    u32 m_curveCount = 0;
};
} // namespace NZyrEngine
