#pragma once

#include "engine/soundengine/lowerengine/media_source.h"

namespace NZyrEngine
{
// A sound whose audio a source plug-in makes: the host creates the plug-in of its key with the plug-in allocator,
// gives it a parameter object (a clone of the sound's, or the plug-in's defaults), a mono centre float planar
// format at the output rate that the plug-in may rewrite, and itself as the plug-in's context (loop count and the
// voice's playing id). Each fetch is one buffer the plug-in produces, planes packed validFrames apart.
class CAuPluginSource : public CAuMediaSource, public CAuSourcePluginContext, public CAuVoiceInfo
{
public:
    // key is the plug-in's registry key; params (not owned, may be null) is cloned at Prepare.
    CAuPluginSource(AuSourcePlayback* playback, u32 key, CAuPluginParams* params, u32 playingId, u64 gameObject);
    ~CAuPluginSource() override;

    // Creates and starts the plug-in: 1; 2 when it can't be made, fails its Init or picks a layout the pipeline
    // doesn't play.
    AuResult Prepare() override;
    void FetchFrames(u32 frames, AuSourceBuffer& buffer) override;
    // A pending seek goes to the plug-in: its result.
    AuResult JumpToSourceOffset() override;
    // Coming back from the start resets the plug-in; otherwise it goes on where it is: 1.
    AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) override;
    // The plug-in skips the frames; one that keeps no time produces a buffer that is dropped.
    AuResult SkipFrames(u32* frames) override;
    // The plug-in plays its current pass to the end.
    void EndLooping() override
    {
        CAuMediaSource::EndLooping();
        if (m_plugin)
            m_plugin->EndLooping();
    }
    // The plug-in's own length in ms (0 when it never ends or there is no plug-in).
    f32 QueryDurationMs() const override { return m_plugin ? m_plugin->DurationMs() : 0.0f; }
    // 20 log10 of the plug-in's envelope gain, 0 without a plug-in.
    f32 EnvelopeDb() const;

    // Context of the plug-in.
    u16 GetLoopCount() const override { return m_playback->loopCount; }
    CAuVoiceInfo* GetVoiceInfo() override { return this; }
    u64 GetGameObjectId() const override { return m_gameObject; }
    u32 GetPlayingId() const override { return m_playingId; }

    CAuSourcePlugin* Plugin() const { return m_plugin; }
    CAuPluginParams* Params() const { return m_params; }

private:
    u32 m_key;
    CAuPluginParams* m_nodeParams;
    u32 m_playingId;
    u64 m_gameObject;
    CAuSourcePlugin* m_plugin = nullptr;
    CAuPluginParams* m_params = nullptr;
    f32* m_samples = nullptr;
    u16 m_maxFrames = 0;
    AuPcmFormat m_format{};
    bool m_ended = false;
};
} // namespace NZyrEngine
