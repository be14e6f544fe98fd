/*
 * Carries plays, stops, pauses and volume fades down a reference-counted tree. Play, Stop, Pause
 * and Resume start a transition or turn a running one round; its values come back through
 * ReceiveValue, which pushes them to the leaves and, at the end of a fade-out or pause fade, stops
 * or pauses the subtree. OnFrameEnd then finishes stops and counts down delayed fade-ins. A new
 * context counts 0 references, so an owner must take one before the first operation, whose own
 * AddRef and Release pair would otherwise free it.
 */
#include "engine/soundengine/music/music_context.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"

namespace NZyrEngine
{
namespace
{
// Transition words of a context's fades.
constexpr u64 kFadeIn = 0x1000000;
constexpr u64 kFadeOut = 0x2000000;
// Pause and resume share one slot, so the word a transition carries decides whether its end pauses
// the context.
constexpr u64 kPauseFade = 0x4000000;
constexpr u64 kResumeFade = 0x8000000;

// The fallback keeps Play's division by the buffer length away from zero.
u32 ContextBufferFrames()
{
    const u32 frames = AuEngine().samplesPerFrame;
    return frames ? frames : 1024u;
}
} // namespace

void CAuMusicContextLeaf::Connect(CAuMusicContext* parent)
{
    m_parent = parent;
    if (!parent)
        return;
    nextSibling = parent->m_children;
    parent->m_children = this;
    parent->AddRef();
    // Pushes reach only the children linked at the time, so a newcomer has to be given the factors
    // already set.
    parent->ApplyFactorsTo(*this);
}

// A context has its parent from construction, before any link exists, so the list is searched:
// only a linked child holds a reference on the parent.
void CAuMusicContextLeaf::Disconnect()
{
    CAuMusicContext* parent = m_parent;
    if (!parent)
        return;
    bool linked = false;
    for (CAuMusicContextLeaf** link = &parent->m_children; *link; link = &(*link)->nextSibling)
    {
        if (*link == this)
        {
            *link = nextSibling;
            linked = true;
            break;
        }
    }
    nextSibling = nullptr;
    // Cleared before the release, which may free the parent.
    m_parent = nullptr;
    if (linked)
        parent->Release();
}

// The transitions carry this context as their user, so they must let go of it before its memory
// does.
CAuMusicContext::~CAuMusicContext()
{
    DropFade(m_playFade);
    DropFade(m_pauseFade);
}

// The reference on this context keeps it alive when a child unlinks itself and so releases its
// parent. The next child is fetched first for the same reason; op may unlink its own child but not
// the following one.
template <typename Op> void CAuMusicContext::ForChildren(Op op)
{
    AddRef();
    for (CAuMusicContextLeaf* child = m_children; child;)
    {
        CAuMusicContextLeaf* next = child->nextSibling;
        child->AddRef();
        op(*child);
        child->Release();
        child = next;
    }
    Release();
}

void CAuMusicContext::Release()
{
    if (--m_refs > 0)
        return;
    // The context goes: out of its parent's children (releasing the parent, which may go in turn), then freed.
    CAuMusicContext* parent = m_parent;
    bool linked = false;
    if (parent)
    {
        for (CAuMusicContextLeaf** link = &parent->m_children; *link; link = &(*link)->nextSibling)
        {
            if (*link == this)
            {
                *link = nextSibling;
                linked = true;
                break;
            }
        }
    }
    // Nothing of this object may be read from here on; the parent and the link result were copied
    // to locals for that.
    AuDelete(this);
    if (linked)
        parent->Release();
}

void CAuMusicContext::OnFrameEnd()
{
    AddRef();
    // Once per frame for every member of the tree: the children are walked without a reference each (a child
    // may leave the list during its own call, never another one).
    for (CAuMusicContextLeaf* child = m_children; child;)
    {
        CAuMusicContextLeaf* next = child->nextSibling;
        child->OnFrameEnd();
        child = next;
    }
    // Counts down whatever the state, but starts the fade only while playing. A wait of 2 becomes
    // 1 at the first frame end and starts the fade at the second.
    if (m_delayFrames > 0 && --m_delayFrames == 0 && State() == kPlaying)
    {
        const AuMusicFade fade = m_delayedFade;
        StartFade(m_playFade, kFadeIn, m_fadeVolume, 1.0f, fade);
    }
    if (State() == kStopping)
        SetStopped();
    Release();
}

void CAuMusicContext::OnStopped(u32 offset)
{
    AddRef();
    ForChildren([offset](CAuMusicContextLeaf& child) { child.OnStopped(offset); });
    // The earliest offset wins: 512 followed by 256 leaves 256, and a stop without an offset
    // leaves it unchanged.
    if (offset != kAuMusicNoOffset && offset < m_stopOffset)
        m_stopOffset = offset;
    // With offset 0, or when idle or paused, there is nothing left to play out, so the context
    // skips the stopping state. The masks keep the pause bit.
    if (m_stopOffset == 0 || State() == kIdle || IsPaused())
        SetStopped();
    else if (State() == kPlaying || State() == kStopping)
        m_flags = static_cast<u8>((m_flags & ~0x0F) | kStopping);
    Release();
}

void CAuMusicContext::OnPaused()
{
    ForChildren([](CAuMusicContextLeaf& child) { child.OnPaused(); });
    // The pause bit lies above the state's four bits, so the play state survives a pause.
    // ReceiveValue empties the slot before it calls here, so a fade found below was caught midway
    // by a pause from elsewhere, such as a parent's.
    m_flags |= 0x10;
    if (m_pauseFade && g_auTransitionList)
        g_auTransitionList->Pause(m_pauseFade);
}

void CAuMusicContext::OnResumed()
{
    ForChildren([](CAuMusicContextLeaf& child) { child.OnResumed(); });
    m_flags &= static_cast<u8>(~0x10);
    if (m_pauseFade && g_auTransitionList)
        g_auTransitionList->Resume(m_pauseFade);
}

void CAuMusicContext::OnVolumeChanged(const void* key, f32 value)
{
    ForChildren([key, value](CAuMusicContextLeaf& child) { child.OnVolumeChanged(key, value); });
}

void CAuMusicContext::OnParameterChanged(u32 id, f32 value)
{
    ForChildren([id, value](CAuMusicContextLeaf& child) { child.OnParameterChanged(id, value); });
}

void CAuMusicContext::ApplyFactorsTo(CAuMusicContextLeaf& leaf) const
{
    for (const CAuMusicContext* context = this; context; context = context->m_parent)
    {
        // Unpushed values must be left out: the fade volume starts at 0, so handing it to a leaf
        // of a context played without a fade would silence it.
        if (context->m_fadePushed)
            leaf.OnVolumeChanged(&context->m_fadeVolume, context->m_fadeVolume);
        if (context->m_pausePushed)
            leaf.OnVolumeChanged(&context->m_pauseVolume, context->m_pauseVolume);
    }
}

// Callers store the value in the member first, since a leaf that connects later takes it from
// there.
void CAuMusicContext::PushVolume(const f32* key, f32 value)
{
    if (key == &m_fadeVolume)
        m_fadePushed = true;
    else
        m_pausePushed = true;
    OnVolumeChanged(key, value);
}

// With no time to fade, the end value arrives through ReceiveValue before this returns, possibly
// stopping or pausing the context. The slot lies inside the context, so callers hold a reference
// across the call.
bool CAuMusicContext::StartFade(CAuTransition*& slot, u64 word, f32 from, f32 to, const AuMusicFade& fade)
{
    slot = nullptr;
    CAuTransition* transition = nullptr;
    if (g_auTransitionList && fade.timeMs > 0)
    {
        const AuTransitionParams params{this, word, from, to, static_cast<u32>(fade.timeMs),
                                        static_cast<u32>(fade.curve), 0, 1, 0};
        // A list without room hands the end value over at once (through ReceiveValue, slot still null).
        transition = g_auTransitionList->Add(params, true, 0);
    }
    else
    {
        ReceiveValue(word, to, true);
    }
    slot = transition;
    return transition != nullptr;
}

void CAuMusicContext::DropFade(CAuTransition*& slot)
{
    if (slot && g_auTransitionList)
        g_auTransitionList->RemoveUser(slot, this);
    slot = nullptr;
}

void CAuMusicContext::Play(const AuMusicFade& fade)
{
    if (State() != kIdle && State() != kPlaying)
        return;
    AddRef();
    // A context fading out is still in the playing state until the fade ends, so a Play can catch
    // it here and bring it back. The offset is not used then.
    if (m_playFade && g_auTransitionList)
    {
        g_auTransitionList->Retarget(m_playFade, kFadeIn, 1.0f, static_cast<u32>(fade.timeMs > 0 ? fade.timeMs : 0),
                                     static_cast<u32>(fade.curve), 0);
    }
    else if (fade.timeMs > 0)
    {
        // The fade's start moves by whole buffers: a later start waits silent; an earlier one has already run
        // that part of its length (at most all of it).
        const i32 buffers = fade.offset / static_cast<i32>(ContextBufferFrames());
        m_delayFrames = 0;
        if (buffers > 0)
        {
            // An offset of 2500 with buffers of 1024 waits 2 buffers. The 0 is pushed because
            // leaves without the factor would sound during the wait.
            m_fadeVolume = 0.0f;
            PushVolume(&m_fadeVolume, 0.0f);
            m_delayedFade = fade;
            m_delayFrames = static_cast<u32>(buffers);
        }
        else
        {
            const u32 length = AuMsToFrames(fade.timeMs);
            const u32 elapsed = static_cast<u32>(-buffers);
            // Also takes a length of 0, so the division below is by a positive number. Lengths
            // here are in buffers.
            if (elapsed >= length)
            {
                ReceiveValue(kFadeIn, 1.0f, true);
            }
            else
            {
                // With 4 of 10 buffers elapsed, a 200 ms fade starts at 0.4 and runs for the
                // remaining 120 ms.
                const f32 done = length ? static_cast<f32>(elapsed) / static_cast<f32>(length) : 0.0f;
                AuMusicFade rest = fade;
                rest.timeMs = static_cast<i32>(static_cast<f32>(fade.timeMs) * (1.0f - done));
                StartFade(m_playFade, kFadeIn, done, 1.0f, rest.timeMs > 0 ? rest : fade);
            }
        }
    }
    // Set even while a fade-in waits, since OnFrameEnd starts it only in this state.
    SetPlaying();
    Release();
}

void CAuMusicContext::Stop(const AuMusicFade& fade, u32 offset)
{
    AddRef();
    // Otherwise a waiting fade-in could start during the fade-out, when the state is still
    // playing.
    m_delayFrames = 0;
    if (!IsPaused() && m_playFade && g_auTransitionList)
    {
        g_auTransitionList->Retarget(m_playFade, kFadeOut, 0.0f, static_cast<u32>(fade.timeMs > 0 ? fade.timeMs : 0),
                                     static_cast<u32>(fade.curve), 0);
    }
    else if (!IsPaused() && fade.timeMs > 0 && (State() == kPlaying || State() == kStopping))
    {
        // Starts from 1 and not from m_fadeVolume, which still holds its initial 0 after a play
        // without a fade.
        StartFade(m_playFade, kFadeOut, 1.0f, 0.0f, fade);
    }
    else
    {
        OnStopped(offset);
    }
    Release();
}

void CAuMusicContext::Pause(const AuMusicFade& fade)
{
    AddRef();
    // Counted even when already paused, so that each pause needs its own resume.
    ++m_pauses;
    if (m_pauseFade && g_auTransitionList)
        g_auTransitionList->Retarget(m_pauseFade, kPauseFade, 0.0f,
                                     static_cast<u32>(fade.timeMs > 0 ? fade.timeMs : 0),
                                     static_cast<u32>(fade.curve), 0);
    else if (!IsPaused())
        StartFade(m_pauseFade, kPauseFade, m_pauseVolume, 0.0f, fade);
    Release();
}

void CAuMusicContext::Resume(const AuMusicFade& fade, bool master)
{
    if (m_pauses == 0 && !IsPaused() && !m_pauseFade)
        return;
    // After three pauses, two plain resumes only lower the count to 1; the third goes on to
    // resume.
    if (!master && m_pauses > 1)
    {
        --m_pauses;
        return;
    }
    AddRef();
    m_pauses = 0;
    if (m_pauseFade && g_auTransitionList)
    {
        // The new word matters as much as the target: a pause fade caught midway no longer pauses
        // the context when it ends.
        g_auTransitionList->Retarget(m_pauseFade, kResumeFade, 1.0f,
                                     static_cast<u32>(fade.timeMs > 0 ? fade.timeMs : 0),
                                     static_cast<u32>(fade.curve), 0);
    }
    else if (fade.timeMs < 1)
    {
        m_pauseVolume = 1.0f;
        PushVolume(&m_pauseVolume, 1.0f);
    }
    else
    {
        StartFade(m_pauseFade, kResumeFade, m_pauseVolume, 1.0f, fade);
    }
    // Comes after the retarget, as it also sets a held transition running again. The children play
    // on while the volume is still rising.
    OnResumed();
    Release();
}

void CAuMusicContext::ReceiveValue(u64 word, f32 value, bool done)
{
    AddRef();
    if (word == kFadeIn || word == kFadeOut)
    {
        m_fadeVolume = value;
        PushVolume(&m_fadeVolume, value);
        if (done)
        {
            // Emptied before OnStopped, so that nothing called from there finds a finished
            // transition in the slot.
            m_playFade = nullptr;
            if (word == kFadeOut)
                OnStopped(kAuMusicNoOffset);
        }
    }
    else if (word == kPauseFade || word == kResumeFade)
    {
        m_pauseVolume = value;
        PushVolume(&m_pauseVolume, value);
        if (done)
        {
            m_pauseFade = nullptr;
            if (word == kPauseFade)
                OnPaused();
        }
    }
    Release();
}
} // namespace NZyrEngine
