/*
 * Carries single MIDI events from arrival to their effect on playing sounds. A record holds one
 * event, its target and a frame offset. A sounding note-on makes note data listing the instances
 * it starts, and the note-off paired with it takes a reference to the same data, so it can end
 * them later. SetEvent comes first, then PairWith for a note-off, then Update once per buffer
 * until it returns true. Targets, records and note data are reference counted and begin with the
 * creator's reference.
 */
#include "engine/soundengine/lowerengine/midi_note.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/lowerengine/midi_tracker.h"

namespace NZyrEngine
{
namespace
{
constexpr AuInstanceFade kAtOnce{0, kAuCurveLinear};
} // namespace

CAuMidiNoteData::CAuMidiNoteData(const AuMidiEvent& noteOn, CAuGameObject* gameObject)
    : m_noteOn(noteOn), m_gameObject(gameObject)
{
}

void CAuMidiNoteData::Release()
{
    if (--m_refs == 0)
        AuDelete(this);
}

// The instance is stored as a plain pointer without a reference, so an ended one has to leave
// through RemoveInstance before the list is used again.
AuResult CAuMidiNoteData::AddInstance(CAuSoundInstance* instance, u8 state)
{
    SInstance* entry = m_instances.AddLast();
    if (!entry)
        return kAuInsufficientMemory;
    *entry = {state, instance};
    return kAuSuccess;
}

AuResult CAuMidiNoteData::RemoveInstance(CAuSoundInstance* instance)
{
    for (u32 i = 0; i < m_instances.Count(); ++i)
    {
        if (m_instances[i].instance != instance)
            continue;
        m_instances.RemoveAt(i);
        break;
    }
    // Runs even when the instance was not found. m_tracker is null until CAuMidiNoteTracker::Post
    // pairs a note-off with this note, so a note that ends by itself before that reports nothing.
    if (m_instances.Count() == 0 && m_tracker)
        m_tracker->OnNoteDataFinished(this);
    return kAuSuccess;
}

CAuMidiTarget::CAuMidiTarget(CAuHierarchyNode* node, CAuGameObject* gameObject, u32 targetValue)
    : m_node(node), m_gameObject(gameObject), m_targetValue(targetValue)
{
    // Node and game object may each be null; a reference to each is held until the destructor, so
    // queued events can outlive the caller's own.
    if (m_node)
        m_node->AddRef();
    if (m_gameObject)
        m_gameObject->AddRef();
}

CAuMidiTarget::~CAuMidiTarget()
{
    if (m_node)
        m_node->Release();
    if (m_gameObject)
        m_gameObject->Release();
}

void CAuMidiTarget::Release()
{
    if (--m_refs == 0)
        AuDelete(this);
}

AuResult CAuMidiTarget::PlayNote(const AuMidiEvent& /*event*/, i32 /*frameOffset*/, CAuMidiNoteData* /*data*/)
{
    return kAuFail;
}

void CAuMidiTarget::InstanceNoteOff(CAuSoundInstance* /*instance*/, i32 /*frameOffset*/) {}

void CAuMidiTarget::SetMidiParameter(u32 id, f32 value, u8 channel, u8 note)
{
    if (!g_auGameParameterManager)
        return;
    AuGameParamKey key = AuGameParamKey::ForObject(m_gameObject);
    key.midiTarget = m_targetValue;
    key.midiChannel = channel;
    key.midiNote = note;
    g_auGameParameterManager->SetValueNow(id, value, key);
}

void CAuMidiTarget::ResetMidiParameter(u32 id, u8 channel)
{
    if (!g_auGameParameterManager)
        return;
    AuGameParamKey key = AuGameParamKey::ForObject(m_gameObject);
    key.midiTarget = m_targetValue;
    key.midiChannel = channel;
    g_auGameParameterManager->ResetValue(id, key, AuGameParamRequest{0, kAuCurveLinear, 0});
}

CAuMidiNote::CAuMidiNote(CAuMidiTarget* target) : m_target(target) { m_target->AddRef(); }

bool CAuMidiNote::SetEvent(const AuMidiEvent& event, i32 frameOffset)
{
    // A note-off starts out ended, so Update can drop it once it is reached; a note-on lacks that
    // flag and stays listed until a note-off pairs with it.
    m_flags = static_cast<u8>(m_flags & ~kReached);
    if (event.IsNoteOn())
    {
        m_data = AuNew<CAuMidiNoteData>(event, m_target->GameObject());
        if (!m_data)
            return false;
    }
    else if (event.IsNoteOff())
        m_flags |= kEnded;
    else
        m_flags |= kStarted | kReached | kEnded;
    m_event = event;
    m_frameOffset = frameOffset;
    return true;
}

bool CAuMidiNote::PairWith(CAuMidiNote& earlier)
{
    const AuMidiEvent& e = earlier.m_event;
    if (!m_event.IsNoteEvent() || !e.IsNoteEvent() || m_event.channel != e.channel || m_event.data1 != e.data1 ||
        (earlier.m_flags & kEnded))
        return false;
    // A note-on of velocity 0 becomes a plain 0x80 here: 0x90, note 60, velocity 0, paired with a
    // note-on of velocity 100, ends up as 0x80, 60, 100 with its own reference to the earlier
    // data.
    if (m_event.IsNoteOff() && e.IsNoteOn())
    {
        m_event.type = 0x80;
        m_event.data2 = e.data2;
        if (m_data)
            m_data->Release();
        m_data = earlier.m_data;
        if (m_data)
            m_data->AddRef();
    }
    if (m_event.IsNoteOn() || m_event.type == 0xA0)
        earlier.m_flags = static_cast<u8>(earlier.m_flags & ~kEnded);
    else
        earlier.m_flags |= kEnded;
    return true;
}

bool CAuMidiNote::Update(u32 frames, u32 framesPerBuffer, bool enabled)
{
    const bool noteOn = m_event.IsNoteOn();
    const bool noteOff = m_event.IsNoteOff();
    if (!noteOn && !noteOff)
        return true;
    if (enabled && m_target->CanPlay())
    {
        // With 512-frame buffers an offset of 700 is not reached; it drops to 188 after the first
        // update and is reached in the second.
        if (!(m_flags & kReached) && m_frameOffset < static_cast<i32>(framesPerBuffer))
        {
            if (noteOff && m_data)
                HandleNoteOff();
            m_flags |= kReached;
        }
        // The note-on is handed over on the first enabled update even if its offset lies beyond
        // this buffer, so PlayNote must honour the remaining offset.
        if (!(m_flags & kStarted))
        {
            // Only a sounding note-on plays; a note-off's work is its handling above.
            if (noteOn && m_data)
                m_target->PlayNote(m_event, m_frameOffset, m_data);
            m_flags |= kStarted;
        }
    }
    // Counts down even while disabled and stops at 0, so a note-off held back by the pedal acts in
    // the first enabled buffer.
    m_frameOffset = m_frameOffset > static_cast<i32>(frames) ? m_frameOffset - static_cast<i32>(frames) : 0;
    return (m_flags & (kReached | kEnded)) == (kReached | kEnded);
}

void CAuMidiNote::HandleNoteOff()
{
    CAuArray<CAuMidiNoteData::SInstance>& instances = m_data->Instances();
    for (u32 i = 0; i < instances.Count(); ++i)
    {
        CAuMidiNoteData::SInstance& entry = instances[i];
        // Rewriting the state sends every entry into the stop branch below; without it, entries in
        // neither state play on.
        if (m_target->stopOnNoteOff)
            entry.state = CAuMidiNoteData::kStoppedByNoteOff;
        if (entry.state == CAuMidiNoteData::kTakesNoteOff)
            m_target->InstanceNoteOff(entry.instance, m_frameOffset);
        else if (entry.state == CAuMidiNoteData::kStoppedByNoteOff)
            entry.instance->StopWithFade(kAtOnce, true);
    }
}

void CAuMidiNote::StopAll()
{
    if (!m_data)
        return;
    // Stopping may end instances, which leave the list: walk a copy of the pointers' count from the back.
    CAuArray<CAuMidiNoteData::SInstance>& instances = m_data->Instances();
    for (u32 i = instances.Count(); i-- > 0;)
        if (i < instances.Count())
            instances[i].instance->StopWithFade(kAtOnce, true);
}

void CAuMidiNote::PauseAll()
{
    if (!m_data)
        return;
    for (CAuMidiNoteData::SInstance& entry : m_data->Instances())
        entry.instance->Pause(kAtOnce);
}

void CAuMidiNote::ResumeAll()
{
    if (!m_data)
        return;
    for (CAuMidiNoteData::SInstance& entry : m_data->Instances())
        entry.instance->Resume(kAtOnce, false);
}

// The last reference also gives up the record's share of the note data, which lives on while a
// paired record holds one.
void CAuMidiNote::Release()
{
    if (--m_refs > 0)
        return;
    if (m_data)
        m_data->Release();
    m_target->Release();
    AuDelete(this);
}
} // namespace NZyrEngine
