/*
 * Takes queued MIDI events through to note playback and parameter changes, buffer by buffer. The
 * queue's Dispatch hands its sorted events to the tracker's Post, which files a record under the
 * target's node in frame-offset order and pairs note-offs with sounding notes. Advance then
 * updates the records, applies controllers and moves finished note-offs to a held list until their
 * instances are gone. A node's entry stays once made, so its pedal bits outlast its records.
 */
#include "engine/soundengine/lowerengine/midi_tracker.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
namespace
{
void ReleaseList(CAuMidiNote* head)
{
    while (head)
    {
        // Read first, since Release may delete the record.
        CAuMidiNote* next = head->next;
        head->Release();
        head = next;
    }
}
} // namespace

CAuMidiNoteTracker::~CAuMidiNoteTracker()
{
    for (SNodeEntry& entry : m_entries)
        ReleaseList(entry.head);
    ReleaseList(m_held);
    m_entries.Term();
}

CAuMidiNoteTracker::SNodeEntry* CAuMidiNoteTracker::FindEntry(const CAuHierarchyNode* node)
{
    for (SNodeEntry& entry : m_entries)
        if (entry.node == node)
            return &entry;
    return nullptr;
}

AuResult CAuMidiNoteTracker::Post(CAuMidiTarget* target, const AuMidiEvent& event, i32 frameOffset, bool generated)
{
    SNodeEntry* entry = FindEntry(target->Node());
    if (!entry)
    {
        entry = m_entries.AddLast();
        if (!entry)
            return kAuInsufficientMemory;
        *entry = {target->Node(), nullptr, 0};
    }
    CAuMidiNote* record = AuNew<CAuMidiNote>(target);
    if (!record)
        return kAuInsufficientMemory;
    if (!record->SetEvent(event, frameOffset))
    {
        record->Release();
        return kAuInsufficientMemory;
    }
    if (event.IsNoteOff())
    {
        // Kept only as the end of a note that sounds; the note's data then knows this tracker.
        bool paired = false;
        // Takes the first match in list order. A generated note-off must not end a note that
        // another target started on the same node.
        for (CAuMidiNote* earlier = entry->head; earlier && !paired; earlier = earlier->next)
            paired = (!generated || earlier->Target() == target) && record->PairWith(*earlier);
        if (!paired)
        {
            record->Release();
            return kAuSuccess;
        }
        if (record->Data())
            record->Data()->SetTracker(this);
    }
    // The bound is exclusive, so the extra 1 takes in notes at the message's own offset: at 100,
    // notes up to 100 end. The nested Post finds this node's entry already there and adds none, so
    // the entry pointer stays valid.
    if (event.type == 0xB0 && (event.data1 == 120 || event.data1 == 123))
        NoteOffs(target, frameOffset + 1, event.channel);
    // After every record whose offset is not larger.
    CAuMidiNote** link = &entry->head;
    // Equal offsets keep arrival order, which puts a generated note-off after the note-on whose
    // offset it copies.
    while (*link && (*link)->FrameOffset() <= frameOffset)
        link = &(*link)->next;
    record->next = *link;
    *link = record;
    return kAuSuccess;
}

void CAuMidiNoteTracker::ApplyController(SNodeEntry& entry, const CAuMidiNote& record)
{
    const AuMidiEvent& e = record.Event();
    CAuMidiTarget* target = record.Target();
    const u8 channel = e.channel;
    if (e.type == 0xE0)
    {
        // The bend's 14 bits map to 0 up to just under 128; the centre, high 64 and low 0, gives
        // 64.
        target->SetMidiParameter(kPitchBendParameter, (e.data2 * 128.0f + e.data1) / 128.0f, channel, 255);
        return;
    }
    if (e.type != 0xB0)
        return;
    if (e.data1 == 121)
    {
        entry.sustain = 0;
        for (u32 id = 1; id <= kLastMidiParameter; ++id)
            target->ResetMidiParameter(id, channel);
        return;
    }
    // Post has already sent the note-offs for these two.
    if (e.data1 == 120 || e.data1 == 123)
        return;
    target->SetMidiParameter(e.data1 + 1u, static_cast<f32>(e.data2), channel, 255);
    if (e.data1 == 64 && channel < 16)
    {
        const u16 bit = static_cast<u16>(1u << channel);
        // Channel 2 at value 64 sets bit 2 (mask 4), and 63 clears it. Advance reads the mask
        // again for the records that follow in the same pass.
        entry.sustain = static_cast<u16>(e.data2 >= 64 ? entry.sustain | bit : entry.sustain & ~bit);
    }
}

void CAuMidiNoteTracker::Advance(u32 frames)
{
    for (SNodeEntry& entry : m_entries)
    {
        CAuMidiNote** link = &entry.head;
        // link points at the pointer that leads to the record, so unlinking works the same at the
        // head and further on.
        while (CAuMidiNote* record = *link)
        {
            const AuMidiEvent& e = record->Event();
            // Note-offs wait while their channel's pedal is down.
            const bool held = e.IsNoteOff() && e.channel < 16 && (entry.sustain & (1u << e.channel));
            if (!record->Update(frames, m_framesPerBuffer, !held))
            {
                link = &record->next;
                continue;
            }
            *link = record->next;
            // The note-on's record may already be gone, so the held note-off keeps the note data
            // alive while instances remain.
            if (e.IsNoteOff())
            {
                record->next = m_held;
                m_held = record;
                continue;
            }
            if (!e.IsNoteOn())
                ApplyController(entry, *record);
            record->Release();
        }
    }
    // A note-off goes once its note has no instances left.
    CAuMidiNote** link = &m_held;
    while (CAuMidiNote* record = *link)
    {
        if (record->Data() && record->Data()->Instances().Count() > 0)
        {
            link = &record->next;
            continue;
        }
        *link = record->next;
        record->StopAll();
        record->Release();
    }
}

void CAuMidiNoteTracker::NoteOffs(CAuMidiTarget* target, i32 bound, u8 channel)
{
    SNodeEntry* entry = FindEntry(target->Node());
    if (!entry)
        return;
    // Collect first: posting inserts into the same list.
    AuMidiEvent offs[64];
    i32 at[64];
    u32 count = 0;
    for (CAuMidiNote* record = entry->head; record && count < 64; record = record->next)
    {
        const AuMidiEvent& e = record->Event();
        if (record->Target() != target || !e.IsNoteOn() || (record->Flags() & CAuMidiNote::kEnded) ||
            record->FrameOffset() >= bound || (channel != 0xFF && e.channel != channel))
            continue;
        // Each note-off copies its note's offset. Two note-ons of note 60 get two: the first marks
        // its note ended, so the second finds the other.
        offs[count] = {0x80, e.channel, e.data1, 0};
        at[count++] = record->FrameOffset();
    }
    for (u32 i = 0; i < count; ++i)
        Post(target, offs[i], at[i], true);
}

void CAuMidiNoteTracker::StopHeld(CAuMidiTarget* target)
{
    CAuMidiNote** link = &m_held;
    while (CAuMidiNote* record = *link)
    {
        if (record->Target() != target)
        {
            link = &record->next;
            continue;
        }
        *link = record->next;
        // Unlinked before the stop, as stopping can end instances and so call the tracker back.
        record->StopAll();
        record->Release();
    }
}

void CAuMidiNoteTracker::Silence(CAuMidiTarget* target)
{
    // These records take effect in the Advance below and bring the pedal's parameter, 64 + 1 = 65,
    // to 0 on each channel.
    for (u8 channel = 0; channel < 16; ++channel)
        Post(target, {0xB0, channel, 64, 0}, 0, true);
    if (SNodeEntry* entry = FindEntry(target->Node()))
    {
        // Cleared directly as well, because a note-off listed ahead of the new pedal records would
        // still be held back.
        entry->sustain = 0;
        for (CAuMidiNote* record = entry->head; record; record = record->next)
            if (record->Target() == target)
                record->SetFrameOffset(0);
    }
    NoteOffs(target, 0x7FFFFFFF, 0xFF);
    // Passing 0 frames leaves the other targets' pending offsets as they are while everything due
    // is handled; the target's finished note-offs land in the held list for StopHeld.
    Advance(0);
    StopHeld(target);
}

void CAuMidiNoteTracker::Pause(CAuMidiTarget* target)
{
    for (SNodeEntry& entry : m_entries)
        for (CAuMidiNote* record = entry.head; record; record = record->next)
            if (record->Target() == target)
                record->PauseAll();
    // A note whose note-off was handled can still be sounding, and is then reached only through
    // its held record.
    for (CAuMidiNote* record = m_held; record; record = record->next)
        if (record->Target() == target)
            record->PauseAll();
}

void CAuMidiNoteTracker::Resume(CAuMidiTarget* target)
{
    for (SNodeEntry& entry : m_entries)
        for (CAuMidiNote* record = entry.head; record; record = record->next)
            if (record->Target() == target)
                record->ResumeAll();
    for (CAuMidiNote* record = m_held; record; record = record->next)
        if (record->Target() == target)
            record->ResumeAll();
}

u16 CAuMidiNoteTracker::SustainMask(const CAuHierarchyNode* node) const
{
    for (const SNodeEntry& entry : m_entries)
        if (entry.node == node)
            return entry.sustain;
    return 0;
}

u32 CAuMidiNoteTracker::RecordCount(const CAuHierarchyNode* node) const
{
    u32 count = 0;
    for (const SNodeEntry& entry : m_entries)
        if (entry.node == node)
            for (const CAuMidiNote* record = entry.head; record; record = record->next)
                ++count;
    return count;
}

u32 CAuMidiNoteTracker::HeldCount() const
{
    u32 count = 0;
    for (const CAuMidiNote* record = m_held; record; record = record->next)
        ++count;
    return count;
}

// Events not yet dispatched still hold a reference to their target.
CAuMidiEventQueue::~CAuMidiEventQueue()
{
    while (m_head)
    {
        SQueued* next = m_head->next;
        m_head->target->Release();
        AuDelete(m_head);
        m_head = next;
    }
}

AuResult CAuMidiEventQueue::Insert(CAuMidiTarget* target, const AuMidiEvent& event, u32 frameOffset, bool stopped,
                                   bool first)
{
    // Types from 0xF0 up are system messages, which carry no channel.
    if (event.type < 0x80 || event.type > 0xEF || target->muted)
        return kAuInvalidParameter;
    SQueued* record = AuNew<SQueued>(SQueued{target, event, frameOffset, stopped, first, nullptr});
    if (!record)
        return kAuInsufficientMemory;
    target->AddRef();
    // Before the first record that should come after this one.
    SQueued** link = &m_head;
    // With stopped events queued at offset 64, an unstopped one for 64 goes ahead of them, while
    // another stopped one goes behind the last.
    for (; *link; link = &(*link)->next)
    {
        const SQueued& other = **link;
        if (other.frameOffset > frameOffset)
            break;
        if (other.frameOffset == frameOffset && ((first && !other.first) || (!stopped && other.stopped)))
            break;
    }
    record->next = *link;
    *link = record;
    ++m_count;
    return kAuSuccess;
}

void CAuMidiEventQueue::Dispatch(CAuMidiNoteTracker& tracker, u32 frames)
{
    // Empties the whole queue, including events beyond this buffer, as the tracker counts their
    // offsets down. Each is unlinked before the calls, and the queue's target reference is dropped
    // only after Post, whose record takes its own.
    while (SQueued* record = m_head)
    {
        m_head = record->next;
        --m_count;
        if (record->first && !record->stopped)
            tracker.OnContextStarting(record->target, record->event);
        tracker.Post(record->target, record->event, static_cast<i32>(record->frameOffset), false);
        record->target->Release();
        AuDelete(record);
    }
    tracker.Advance(frames);
}
} // namespace NZyrEngine
