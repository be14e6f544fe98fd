#pragma once

#include "base/types.h"
#include "engine/soundengine/core/transition.h"

namespace NZyrEngine
{
class CAuMusicContext;

// A fade of a music context: its length in ms, its curve (4 linear) and, for a play, the samples by which its start
// moves (whole buffers of them: later when positive, earlier when negative).
struct AuMusicFade
{
    i32 timeMs = 0;
    i32 curve = 4;
    i32 offset = 0;
};

// A member of a music play's context tree: a context, or a leaf that plays (a clip's sound instance). The tree
// hands stops, pauses, resumes, volume factors and parameter changes down through these operations; a leaf is
// linked into its parent's child list and holds a reference on it while linked.
class CAuMusicContextLeaf
{
public:
    // Stops at a sample offset into the coming buffer.
    virtual void StopAtOffset(u32 offset) = 0;
    // The audio frame has been processed.
    virtual void OnFrameEnd() = 0;
    // Stopped from above: at a sample offset of the coming buffer (kAuMusicNoOffset: now).
    virtual void OnStopped(u32 offset) = 0;
    virtual void OnPaused() = 0;
    virtual void OnResumed() = 0;
    // A volume factor of an ancestor moved: the leaf keeps one value per key and plays at their product.
    virtual void OnVolumeChanged(const void* key, f32 value) = 0;
    // A music parameter changed (54: the playback speed).
    virtual void OnParameterChanged(u32 id, f32 value) = 0;
    virtual void AddRef() = 0;
    virtual void Release() = 0;

    // Links the leaf at the head of parent's children, referencing the parent, and hands it the volume factors
    // its new ancestors have set.
    void Connect(CAuMusicContext* parent);
    // Unlinks the leaf from its parent's children and releases the parent (which may end it).
    void Disconnect();
    CAuMusicContext* Parent() const { return m_parent; }

    CAuMusicContextLeaf* nextSibling = nullptr;

protected:
    ~CAuMusicContextLeaf() = default;
    CAuMusicContext* m_parent = nullptr;
};

// "No offset" of a stop.
constexpr u32 kAuMusicNoOffset = 0xFFFFFFFF;

// A node of the context tree: its children, a reference count, a play state and two fades whose values reach every
// leaf below as keyed volume factors (the key is the address of the context's value, so a leaf replaces rather
// than multiplies a factor it already has). The play/stop fade moves the fade volume (fade-in to 1, fade-out to
// 0, after which the context stops); the pause fade moves the pause volume (to 0, after which the context and its
// children pause; a resume brings it back to 1). Pauses nest: only a master resume or the last resume resumes.
//
// State: idle -> playing (Play) -> stopping (a stop, at once or when the fade-out ends; the children stop at the
// earliest stop offset asked in the buffer) -> stopped at the end of that frame. A stop while idle or paused, or
// at offset 0, is stopped at once. The last Release unlinks the context from its parent (releasing it in turn) and
// frees it. Audio thread only.
class CAuMusicContext : public CAuMusicContextLeaf, public IAuTransitionUser
{
public:
    enum : u8
    {
        kIdle = 0,
        kPlaying = 1,
        kStopping = 2,
        kStopped = 4,
    };

    // A context under parent (null: a top-level one), not yet linked: Connect links it.
    explicit CAuMusicContext(CAuMusicContext* parent) { m_parent = parent; }
    virtual ~CAuMusicContext();
    CAuMusicContext(const CAuMusicContext&) = delete;
    CAuMusicContext& operator=(const CAuMusicContext&) = delete;

    void StopAtOffset(u32 offset) override { (void)offset; }
    void OnFrameEnd() override;
    void OnStopped(u32 offset) override;
    void OnPaused() override;
    void OnResumed() override;
    void OnVolumeChanged(const void* key, f32 value) override;
    void OnParameterChanged(u32 id, f32 value) override;
    void AddRef() override { ++m_refs; }
    void Release() override;
    virtual void SetPlaying() { m_flags = static_cast<u8>((m_flags & ~0x0F) | kPlaying); }
    virtual void SetStopped() { m_flags = static_cast<u8>((m_flags & ~0x0F) | kStopped); }

    // Plays (idle or playing only): a running play/stop fade turns back to 1; else a positive time fades in.
    void Play(const AuMusicFade& fade);
    // Stops: fading out over fade when playing (a running fade-in turns round), else at once at offset.
    void Stop(const AuMusicFade& fade, u32 offset);
    // One more pause, fading the pause volume to 0 over fade.
    void Pause(const AuMusicFade& fade);
    // One resume (master: all of them); the last resumes the children at once and fades the pause volume to 1.
    void Resume(const AuMusicFade& fade, bool master);
    // The fades' values arrive here.
    void ReceiveValue(u64 word, f32 value, bool done) override;

    u8 State() const { return m_flags & 0x0F; }
    bool IsPaused() const { return (m_flags & 0x10) != 0; }
    bool IsRunning() const { return (State() == kPlaying || State() == kStopping) && !IsPaused(); }
    u32 PauseCount() const { return m_pauses; }
    f32 FadeVolume() const { return m_fadeVolume; }
    f32 PauseVolume() const { return m_pauseVolume; }
    u32 StopOffset() const { return m_stopOffset; }
    i32 References() const { return m_refs; }
    bool Fading() const { return m_playFade != nullptr; }
    CAuMusicContextLeaf* FirstChild() const { return m_children; }
    // Hands a leaf the volume factors this context and its ancestors have set.
    void ApplyFactorsTo(CAuMusicContextLeaf& leaf) const;

private:
    friend class CAuMusicContextLeaf;
    // Calls op on every child, each held by a reference while it runs.
    template <typename Op> void ForChildren(Op op);
    // Starts a fade of the play or pause slot; false when the list had no room (the end value was applied).
    bool StartFade(CAuTransition*& slot, u64 word, f32 from, f32 to, const AuMusicFade& fade);
    void DropFade(CAuTransition*& slot);
    void PushVolume(const f32* key, f32 value);

    CAuMusicContextLeaf* m_children = nullptr;
    CAuTransition* m_playFade = nullptr;
    CAuTransition* m_pauseFade = nullptr;
    // A fade-in whose start waits whole buffers (a positive play offset), with the frames still to wait.
    AuMusicFade m_delayedFade{};
    u32 m_delayFrames = 0;
    i32 m_refs = 0;
    f32 m_fadeVolume = 0.0f;
    f32 m_pauseVolume = 1.0f;
    u32 m_stopOffset = kAuMusicNoOffset;
    u16 m_pauses = 0;
    u8 m_flags = kIdle;
    // Whether the fade and pause volumes were ever pushed down (a leaf joining later takes them).
    bool m_fadePushed = false;
    bool m_pausePushed = false;
};
} // namespace NZyrEngine
