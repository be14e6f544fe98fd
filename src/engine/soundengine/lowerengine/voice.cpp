#include "engine/soundengine/lowerengine/voice.h"

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace NZyrEngine
{
CAuVoice* CAuVoice::Create(CAuMediaSource* source, AuSourcePlayback* playback, f32 volumeDb, f32 pitchCents,
                           const AuVoicePan& pan, AuChannelLayout outLayout, AuResult* result)
{
    const auto fail = [&](AuResult code) -> CAuVoice* {
        *result = code;
        if (source)
        {
            source->~CAuMediaSource();
            AU::MemoryMgr::Free(g_auLowerEnginePool, source);
        }
        return nullptr;
    };
    if (!source || !playback)
        return fail(kAuInvalidParameter);
    const AuResult prepared = source->Prepare();
    if (prepared != kAuSuccess)
        return fail(prepared);
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuVoice));
    if (!memory)
        return fail(kAuInsufficientMemory);
    auto* voice = new (memory) CAuVoice();
    voice->m_source = source;
    voice->m_playback = playback;
    voice->m_volumeDb = volumeDb;
    voice->m_pitchCents = pitchCents;
    voice->m_pan = pan;
    voice->m_outLayout = outLayout;
    const AuEngineState& engine = AuEngine();
    const AuChannelLayout inLayout = playback->format.layout;
    const u32 frames = engine.samplesPerFrame;
    const u32 channels = AuLayoutChannels(inLayout);
    voice->m_matrixFloats = channels * AuMatrixRowFloats(outLayout);
    voice->m_output = {static_cast<f32*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool,
                                                                      u64{channels} * frames * sizeof(f32), 16)),
                       inLayout, kAuNeedsMore, static_cast<u16>(frames), 0};
    voice->m_matrices = static_cast<f32*>(
        AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{voice->m_matrixFloats} * 2 * sizeof(f32), 16));
    AuResult init = voice->m_output.data && voice->m_matrices ? kAuSuccess : kAuInsufficientMemory;
    if (init == kAuSuccess)
        init = voice->m_resampler.Init(playback->format, engine.sampleRate);
    if (init != kAuSuccess)
    {
        Destroy(voice);
        *result = init;
        return nullptr;
    }
    std::memset(voice->m_matrices, 0, u64{voice->m_matrixFloats} * 2 * sizeof(f32));
    *result = kAuSuccess;
    return voice;
}

CAuVoice::~CAuVoice()
{
    if (m_inputHeld)
        m_source->ReleaseBuffer(m_input);
    if (m_source)
    {
        m_source->~CAuMediaSource();
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_source);
    }
    for (void* block : {static_cast<void*>(m_output.data), static_cast<void*>(m_matrices)})
    {
        if (block)
            AU::MemoryMgr::Free(g_auLowerEnginePool, block);
    }
}

void CAuVoice::Destroy(CAuVoice* voice)
{
    if (!voice)
        return;
    voice->~CAuVoice();
    AU::MemoryMgr::Free(g_auLowerEnginePool, voice);
}

AuResult CAuVoice::FillOutput()
{
    m_resampler.SetPitch(m_pitchCents, true);
    AuResult result = kAuNeedsMore;
    while (result == kAuNeedsMore)
    {
        if (!m_inputHeld)
        {
            if (m_sourceEnded)
                return kAuNoMoreData;
            m_source->FetchFrames(0xFFFF, m_input);
            if (m_input.state == kAuFail)
                return kAuFail;
            if (m_input.validFrames == 0)
                return kAuNoDataReady;
            m_sourceEnded = m_input.state == kAuNoMoreData;
            m_inputHeld = true;
            // The resampler reads 16-bit frames interleaved and floats planar, validFrames apart.
            m_inputView = {const_cast<f32*>(static_cast<const f32*>(m_input.data)), m_input.layout, m_input.state,
                           m_input.validFrames, m_input.validFrames};
            m_resampler.ResetInputOffset();
        }
        result = m_resampler.Execute(m_inputView, m_output);
        if (m_inputView.validFrames == 0)
        {
            m_source->ReleaseBuffer(m_input);
            m_inputHeld = false;
        }
    }
    return result;
}

bool CAuVoice::RenderFrame(AuPluginBuffer& mix)
{
    m_output.validFrames = 0;
    m_resampler.SetOutputOffset(0);
    m_state = FillOutput();
    if (m_state == kAuFail)
        return false;
    const u16 frames = m_output.validFrames;
    // The connection's matrix and gain, ramped from last frame's (a new voice starts at its own).
    f32* previous = m_matrices;
    f32* current = m_matrices + m_matrixFloats;
    Compute2DPanMatrix(m_pan.x, m_pan.y, m_pan.centre, m_pan.enabled, m_output.layout, m_outLayout, current);
    const f32 gain = AuFastPow10(m_volumeDb * 0.05f);
    if (m_firstFrame)
    {
        std::memcpy(previous, current, m_matrixFloats * sizeof(f32));
        m_previousGain = gain;
        m_firstFrame = false;
    }
    if (frames)
    {
        const u16 mixed = mix.validFrames;
        AuMixChannelsRamped(m_output, mix, {m_previousGain, gain}, previous, current, 1.0f / m_output.maxFrames, frames);
        mix.validFrames = mixed > frames ? mixed : frames;
    }
    std::memcpy(previous, current, m_matrixFloats * sizeof(f32));
    m_previousGain = gain;
    m_produced += frames;
    // Done once the source ended and every frame it gave has come out.
    return !(m_sourceEnded && !m_inputHeld && frames < m_output.maxFrames);
}
} // namespace NZyrEngine
