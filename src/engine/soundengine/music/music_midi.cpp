/*
 * Turns the MIDI clips of music tracks into notes on a target node. Create finds the target and
 * tempo through the track and its music ancestors, then takes the clip's media from the bank and
 * holds it until the destructor gives it back under the same table lock. Collect reads one window
 * of events at a time and queues them at output frames, and PlayNote starts a note through the
 * target's own play request, tying the started instances to the note's data. A stop set by StopAt
 * is a pending offset that the next Collect applies and turns into the stopped state.
 */
#include "engine/soundengine/music/music_midi.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/music/music_time.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u8 kMusicPropertyTempoSource = 55;
constexpr u8 kMusicPropertyMidiTarget = 56;

// An instance a note started: it leaves its note's data when it goes.
class CAuMusicNoteInstance final : public CAuSoundInstance
{
public:
    CAuMusicNoteInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                         IAuVoiceCommandSink* sink, CAuMidiNoteData* data)
        : CAuSoundInstance(node, gameObject, playingId, priority, sink), m_data(data)
    {
        m_data->AddRef();
    }
    ~CAuMusicNoteInstance() override
    {
        // The instance takes itself off the list before it gives up its reference, since that
        // release may be the data's last.
        m_data->RemoveInstance(this);
        m_data->Release();
    }

private:
    CAuMidiNoteData* m_data;
};

// Makes a note's instances and records each one that starts as stopped by the note's note-off.
class CAuNoteInstanceOwner final : public IAuNoteOwner
{
public:
    explicit CAuNoteInstanceOwner(CAuMidiNoteData* data) : m_data(data) {}
    CAuSoundInstance* MakeInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                   IAuVoiceCommandSink* sink) override
    {
        return AuNew<CAuMusicNoteInstance>(node, gameObject, playingId, priority, sink, m_data);
    }
    void OnStarted(CAuSoundInstance* instance) override
    {
        // A note-off could not reach an instance that was not recorded, so it is stopped here
        // instead of sounding on.
        if (m_data->AddInstance(instance, CAuMidiNoteData::kStoppedByNoteOff) != kAuSuccess)
            instance->StopWithFade({0, 4}, true);
    }

private:
    CAuMidiNoteData* m_data;
};

bool IsMusicContainer(const CAuHierarchyNode* node)
{
    return node && node->Category() >= AuNodeCategory_MusicSegment && node->Category() <= AuNodeCategory_MusicSwitch;
}

u32 PropertyOf(const CAuHierarchyNode& node, u8 id)
{
    // 0 stands for a property that is not set: no target for one caller, the hierarchy's tempo for
    // the other.
    u32 value = 0;
    node.Properties().Find(id, &value);
    return value;
}

// The node that gives a track's property: the track when flag says it sets its own, else the nearest music
// ancestor whose music flags have musicFlag, else the top music ancestor (the track itself without one).
const CAuHierarchyNode& Owner(const CAuMusicTrackNode& track, u8 trackFlag, u8 musicFlag)
{
    if (track.TrackFlags() & trackFlag)
        return track;
    const CAuHierarchyNode* top = &track;
    // With a segment and a playlist above the track and neither flagged, the walk ends with top on
    // the playlist.
    for (const CAuHierarchyNode* node = track.Parent(); IsMusicContainer(node); node = node->Parent())
    {
        if (static_cast<const CAuMusicNodeBase*>(node)->MusicFlags() & musicFlag)
            return *node;
        top = node;
    }
    return *top;
}
} // namespace

AuResult CAuMusicMidiTarget::PlayNote(const AuMidiEvent& event, i32 frameOffset, CAuMidiNoteData* data)
{
    if (!Node() || !data || Node()->Category() == AuNodeCategory_FeedbackNode)
        return kAuFail;
    // The note plays its node through the node's own play entry: containers choose, the MIDI filter and note
    // tracking see the note, and every instance started joins the note.
    CAuNoteInstanceOwner owner(data);
    AuPlayRequest request;
    request.gameObject = GameObject();
    request.playingId = m_playingId;
    request.continuousOwner = Node();
    request.frameOffset = frameOffset > 0 ? frameOffset : 0;
    request.midi = {event.type, event.channel, event.data1, event.data2};
    // The owner lives on this stack frame, so the request must not be kept after the call below
    // returns.
    request.noteOwner = &owner;
    return Node()->HandlePlayRequest(request);
}

u32 CAuMusicMidiClip::ResolveTarget(const CAuMusicTrackNode& track, bool* isBus)
{
    const CAuHierarchyNode& owner = Owner(track, 0x02, 0x02);
    // The bus flag must come from the same node as the id, because the lookup in Create needs
    // both. Tracks keep it in 0x04, music containers in 0x08.
    if (&owner == &track)
        *isBus = (track.TrackFlags() & 0x04) != 0;
    else
        *isBus = (static_cast<const CAuMusicNodeBase&>(owner).MusicFlags() & 0x08) != 0;
    return PropertyOf(owner, kMusicPropertyMidiTarget);
}

f32 CAuMusicMidiClip::HierarchyTempo(const CAuMusicTrackNode& track)
{
    if (PropertyOf(Owner(track, 0x01, 0x01), kMusicPropertyTempoSource) != 0)
        return 0.0f;
    for (const CAuHierarchyNode* node = track.Parent(); IsMusicContainer(node); node = node->Parent())
        if (static_cast<const CAuMusicNodeBase*>(node)->HasOwnMeter())
            return static_cast<const CAuMusicNodeBase*>(node)->GetMeter().tempo;
    return 0.0f;
}

CAuMusicMidiClip* CAuMusicMidiClip::Create(CAuMusicTrackNode* track, const AuMusicTrackSource& source,
                                           CAuGameObject* gameObject, u32 playingId, i32 startOffset,
                                           i32 firstOffset)
{
    bool isBus = false;
    const u32 targetId = ResolveTarget(*track, &isBus);
    if (targetId == 0 || !g_auObjectIndex || !g_auBankManager)
        return nullptr;
    auto* clip = AuNew<CAuMusicMidiClip>();
    if (!clip)
        return nullptr;
    CAuIndexable* node = g_auObjectIndex->GetNodeAndAddRef(targetId, isBus);
    if (node)
    {
        clip->m_target = AuNew<CAuMusicMidiTarget>(static_cast<CAuHierarchyNode*>(node), gameObject, playingId);
        // Gives back the lookup's reference, whether or not the target could be made.
        node->Release();
    }
    const u8* data = nullptr;
    u32 size = 0;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        // The media id is set only when the media was obtained, so the destructor releases just
        // what was taken.
        if (clip->m_target && g_auBankManager->Media().GetMedia(source.media.sourceId, &data, &size, &clip->m_bank))
            clip->m_mediaId = source.media.sourceId;
    }
    CAuMidiClipReader& reader = clip->m_reader;
    bool ready = clip->m_mediaId != 0 && reader.Open(data, size) == kAuSuccess;
    if (ready)
    {
        // The tempo comes before Seek, which takes milliseconds and so depends on the length of a
        // tick.
        reader.SetTempo(HierarchyTempo(*track));
        // A clip whose tempo gives its ticks no time cannot be played.
        ready = reader.MsPerTick() > 0.0f;
    }
    if (ready && startOffset > 0)
        ready = reader.Seek(static_cast<f64>(AuMusicSamplesToMs(startOffset))) == kAuSuccess;
    if (!ready)
    {
        // The destructor tests each member, so it can also take down a clip that is only partly
        // set up.
        AuDelete(clip);
        return nullptr;
    }
    clip->m_firstOffset = firstOffset > 0 ? firstOffset : 0;
    return clip;
}

CAuMusicMidiClip::~CAuMusicMidiClip()
{
    // The context tree holds no reference on the clip and would otherwise keep a pointer to freed
    // memory.
    if (m_parent)
        Disconnect();
    if (m_target)
        m_target->Release();
    if (m_mediaId != 0 || m_bank)
    {
        CCriticalSectionScope hold(AuBankTableLock());
        if (g_auBankManager && m_mediaId)
            g_auBankManager->Media().ReleaseMedia(m_mediaId);
        if (m_bank)
            m_bank->Release(false);
    }
}

void CAuMusicMidiClip::StopAt(i32 offset)
{
    if (offset <= 0)
        m_stopped = true;
    else if (m_stopOffset < 0 || offset < m_stopOffset)
        m_stopOffset = offset;
}

void CAuMusicMidiClip::OnStopped(u32 offset)
{
    // The clamp keeps a large unsigned offset from turning negative, which StopAt would take as a
    // stop at once.
    StopAt(offset == kAuMusicNoOffset ? 0 : static_cast<i32>(offset < 0x7FFFFFFFu ? offset : 0x7FFFFFFFu));
}

void CAuMusicMidiClip::OnPaused()
{
    if (m_tracker && m_target)
        m_tracker->Pause(m_target);
}

void CAuMusicMidiClip::OnResumed()
{
    if (m_tracker && m_target)
        m_tracker->Resume(m_target);
}

void CAuMusicMidiClip::Collect(u32 advance, f32 speed, CAuMidiEventQueue& queue)
{
    // The first offset delays the first window only. With 1024 samples, an offset of 256 and 48
    // kHz, 768 samples or 16 ms of events are read; an event at 10 ms lands on 256 + 480 = 736,
    // and at speed 2 on frame 368.
    const i32 first = m_firstOffset;
    m_firstOffset = 0;
    const f64 samplesPerMs = AuMusicSampleRate() / 1000.0;
    const f64 ms = (static_cast<f64>(advance) - first) / samplesPerMs;
    CAuArray<AuMidiClipEvent> events{8};
    if (ms > 0.0 && !m_stopped)
        m_reader.Advance(ms, events);
    for (const AuMidiClipEvent& collected : events)
    {
        const i64 position = first + AuMusicRound(static_cast<f64>(collected.timeMs) * samplesPerMs);
        const AuMidiEvent event{collected.kind, collected.channel, collected.data1, collected.data2};
        // Notes do not start at or past the stop; note-offs and controllers still go.
        if (event.IsNoteOn() && (m_stopOffset >= 0 ? position >= m_stopOffset : m_stopped))
            continue;
        const i64 frame = AuMusicRound(static_cast<f64>(position) / (speed > 0.0f ? speed : 1.0f));
        if (queue.Insert(m_target, event, static_cast<u32>(frame > 0 ? frame : 0), m_stopped, m_first) == kAuSuccess)
            m_first = false;
    }
    events.Term();
    // The offset counted within this window only; later windows see the clip as stopped and read
    // no more events.
    if (m_stopOffset >= 0)
    {
        m_stopOffset = -1;
        m_stopped = true;
    }
}
} // namespace NZyrEngine
