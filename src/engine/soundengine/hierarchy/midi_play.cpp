// MIDI on the hierarchy's side of a play: the settings a node inherits (event mode, note tracking), the MIDI filter
// a note-on passes at each node on its way down, and the parameters of the note that a sound sets when it plays.
// Each node filters once, as the request reaches it; a request that asks for the parent chain first has the nodes
// above filter top down at the first node it reaches, and then no longer asks.

#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/hierarchy/sound_node.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u8 kRootNoteProperty = 45;
constexpr u8 kEventModeProperty = 46;
constexpr u8 kTransposeProperty = 47;
constexpr u8 kVelocityOffsetProperty = 48;
constexpr u8 kLowestNoteProperty = 49;
constexpr u8 kHighestNoteProperty = 50;
constexpr u8 kLowestVelocityProperty = 51;
constexpr u8 kHighestVelocityProperty = 52;
constexpr u8 kChannelMaskProperty = 53;
constexpr u8 kTransposeParameter = 39;
constexpr u8 kVelocityOffsetParameter = 40;

// Inheritance bits: the node supplies the event settings, the note-tracking settings; tracking on; event flag.
constexpr u8 kSuppliesEvent = 0x01;
constexpr u8 kSuppliesTracking = 0x02;
constexpr u8 kTrackingOn = 0x04;

// Game parameters a MIDI note-on sets for its play: the note number, the velocity and the note's frequency (Hz).
constexpr u32 kNoteParameter = 133;
constexpr u32 kVelocityParameter = 129;
constexpr u32 kFrequencyParameter = 132;

i32 RoundHalfAway(f32 value)
{
    return static_cast<i32>(value < 0.0f ? value - 0.5f : value + 0.5f);
}
} // namespace

u32 CAuHierarchyNode::IntProperty(u8 id) const
{
    u32 value = 0;
    return m_properties.Find(id, &value) ? value : AuPropertyDefault(id);
}

u32 CAuHierarchyNode::GetMidiEventMode() const
{
    const CAuHierarchyNode* node = this;
    while (!(node->m_inheritance & kSuppliesEvent) && node->m_parent)
        node = node->m_parent;
    return node->IntProperty(kEventModeProperty);
}

bool CAuHierarchyNode::GetMidiTracking(u8* rootNote) const
{
    const CAuHierarchyNode* node = this;
    while (!(node->m_inheritance & kSuppliesTracking) && node->m_parent)
        node = node->m_parent;
    *rootNote = static_cast<u8>(node->IntProperty(kRootNoteProperty));
    return (node->m_inheritance & kTrackingOn) != 0;
}

AuResult CAuHierarchyNode::FilterMidiNote(AuPlayRequest& request, bool parentFirst) const
{
    AuPlayMidi& midi = request.midi;
    if (!(IntProperty(kChannelMaskProperty) & (1u << (midi.channel % 32))))
        return kAuMidiFiltered;
    if (parentFirst && m_parent)
    {
        const AuResult result = m_parent->FilterMidiNote(request, true);
        if (result != kAuSuccess)
            return result;
    }
    AuGameParamKey key = AuGameParamKey::ForObject(request.gameObject);
    key.midiChannel = midi.channel;
    key.midiNote = midi.note;
    i32 note = static_cast<i32>(IntProperty(kTransposeProperty)) + midi.note;
    if (m_curveMask & (u64{1} << kTransposeParameter))
        note += RoundHalfAway(CurveOutput(kTransposeParameter, &key));
    note = note < 0 ? 0 : note > 127 ? 127 : note;
    if (note < static_cast<i32>(IntProperty(kLowestNoteProperty)) ||
        note > static_cast<i32>(IntProperty(kHighestNoteProperty)))
        return kAuMidiFiltered;
    i32 velocity = static_cast<i32>(IntProperty(kVelocityOffsetProperty)) + midi.velocity;
    if (m_curveMask & (u64{1} << kVelocityOffsetParameter))
        velocity += RoundHalfAway(CurveOutput(kVelocityOffsetParameter, &key));
    velocity = velocity <= 0 ? 1 : velocity >= 128 ? 127 : velocity;
    if (velocity < static_cast<i32>(IntProperty(kLowestVelocityProperty)) ||
        velocity > static_cast<i32>(IntProperty(kHighestVelocityProperty)))
        return kAuMidiFiltered;
    midi.note = static_cast<u8>(note);
    midi.velocity = static_cast<u8>(velocity);
    return kAuSuccess;
}

void CAuSound::SetNoteParameters(const AuPlayRequest& request)
{
    if (!g_auGameParameterManager)
        return;
    const AuPlayMidi& midi = request.midi;
    AuGameParamKey key = AuGameParamKey::ForObject(request.gameObject, request.playingId);
    key.midiTarget = AuMidiTargetId(request, this);
    key.midiChannel = midi.channel;
    key.midiNote = midi.CarriesNote() ? midi.note : u8{255};
    g_auGameParameterManager->SetValueNow(kNoteParameter, static_cast<f32>(midi.note), key);
    g_auGameParameterManager->SetValueNow(kVelocityParameter, static_cast<f32>(midi.velocity), key);
    const f32 hz = 440.0f * std::exp2(static_cast<f32>(static_cast<i32>(midi.note) - 69) * (1.0f / 12.0f));
    g_auGameParameterManager->SetValueNow(kFrequencyParameter, hz, key);
}

void CAuSound::GatherParameters(AuParameterBlock& block, u32 mask, AuGainContributions& contributions, bool first,
                                AuParameterOffsets& offsets, bool includeBus)
{
    CAuHierarchyNode::GatherParameters(block, mask, contributions, first, offsets, includeBus);
    const AuGameParamKey* key = offsets.key;
    u8 root = 0;
    if ((mask & kAuGatherPitch) && key && key->midiChannel != 255 && key->midiNote != 255 && GetMidiTracking(&root))
        block.pitch += static_cast<f32>((static_cast<i32>(key->midiNote) - root) * 100);
}

u32 AuMidiTargetId(const AuPlayRequest& request, const CAuHierarchyNode* node)
{
    if (request.midi.status == 0)
        return 0;
    return request.continuousOwner ? request.continuousOwner->Id() : node->Id();
}
} // namespace NZyrEngine
