/*
 * Plays one sound in the mixer. Each frame, media from a source is resampled into an output
 * buffer, run through insert effects, a filter and volume modulators, and mixed into a bus and any
 * aux buses with gains ramped from the frame before. A voice owns its source and can render only
 * once the source is prepared and Setup has allocated the buffers; RetryPrepare does both and can
 * be called again while data is awaited. After that RenderFrame produces a buffer, or
 * RenderVirtual moves the source on unheard, and both return false when the voice is over or can't
 * render. A second source can be attached to follow on inside the same buffer.
 */
#include "engine/soundengine/lowerengine/voice.h"

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/mix_kernels.h"
#include "engine/soundengine/lowerengine/modulator_links.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "engine/soundengine/lowerengine/speaker_panner.h"
#include "engine/soundengine/lowerengine/voice_commands.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

namespace NZyrEngine
{
namespace
{
// Sources are built in place in the lower engine's pool, so the destructor is called by hand
// before the block is freed. Null is accepted, which lets the callers skip the check.
void DestroySource(CAuMediaSource* source)
{
    if (!source)
        return;
    source->~CAuMediaSource();
    AU::MemoryMgr::Free(g_auLowerEnginePool, source);
}
} // namespace

// The voice takes over the source only if this succeeds; on null the caller still has to destroy
// it. The playback record is borrowed and is not freed with the voice.
CAuVoice* CAuVoice::Allocate(CAuMediaSource* source, AuSourcePlayback* playback, AuChannelLayout outLayout)
{
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuVoice));
    if (!memory)
        return nullptr;
    auto* voice = new (memory) CAuVoice();
    voice->m_source = source;
    voice->m_playback = playback;
    voice->m_outLayout = outLayout;
    return voice;
}

// Owns the source from the call on, whatever the result: each failing path destroys it, so the
// caller must not touch it after a null return.
CAuVoice* CAuVoice::Create(CAuMediaSource* source, AuSourcePlayback* playback, f32 volumeDb, f32 pitchCents,
                           const AuVoicePan& pan, AuChannelLayout outLayout, AuResult* result)
{
    if (!source || !playback)
    {
        DestroySource(source);
        *result = kAuInvalidParameter;
        return nullptr;
    }
    CAuVoice* voice = Allocate(source, playback, outLayout);
    if (!voice)
    {
        DestroySource(source);
        *result = kAuInsufficientMemory;
        return nullptr;
    }
    voice->m_volumeDb = volumeDb;
    voice->m_pitchCents = pitchCents;
    voice->m_pan = pan;
    *result = voice->RetryPrepare();
    // Anything but success ends the voice here, even 63, which CreateFor lets pass. Destroy frees
    // the source too, so it isn't freed separately.
    if (*result != kAuSuccess)
    {
        Destroy(voice);
        return nullptr;
    }
    return voice;
}

// The caller has to look at the result as well as the pointer: a voice can come back with result
// 63, still unprepared.
CAuVoice* CAuVoice::CreateFor(CAuVoiceInstance* instance, AuChannelLayout outLayout, AuResult* result)
{
    // An instance that can't be heard at start: killed, or virtual without starting its source.
    if (instance->BelowThresholdBehaviour() == EAuBelowThreshold::Kill && instance->IsBelowThreshold())
    {
        *result = 3;
        return nullptr;
    }
    CAuMediaSource* source = instance->CreateSource();
    if (!source)
    {
        *result = kAuFail;
        return nullptr;
    }
    CAuVoice* voice = Allocate(source, instance->Playback(), outLayout);
    if (!voice)
    {
        DestroySource(source);
        *result = kAuInsufficientMemory;
        return nullptr;
    }
    voice->m_instance = instance;
    voice->m_volumeDb = instance->VolumeDb();
    voice->m_pitchCents = instance->PitchCents();
    voice->m_pan = instance->Pan();
    // Linked before RetryPrepare, so that a failure below goes through the destructor, which
    // clears the link again.
    instance->voice = voice;
    if (instance->BelowThresholdBehaviour() == EAuBelowThreshold::Virtual && instance->IsBelowThreshold())
        instance->OnVirtual();
    *result = voice->RetryPrepare();
    // With 63 the voice is kept though it isn't ready, and RetryPrepare is to be called again
    // later. Other failures are final.
    if (*result != kAuSuccess && *result != 63)
    {
        Destroy(voice);
        return nullptr;
    }
    return voice;
}

// Returns at once when the voice is ready, so Setup's buffers aren't allocated a second time.
AuResult CAuVoice::RetryPrepare()
{
    if (Ready())
        return kAuSuccess;
    const AuResult prepared = m_source->Prepare();
    return prepared == kAuSuccess ? Setup() : prepared;
}

// Needs a prepared source, because the buffer and matrix sizes come from the layout in the
// playback format.
AuResult CAuVoice::Setup()
{
    const AuEngineState& engine = AuEngine();
    const AuChannelLayout inLayout = m_playback->format.layout;
    const u32 frames = engine.samplesPerFrame;
    const u32 channels = AuLayoutChannels(inLayout);
    // One row per input channel. With rows of 8 floats, for example, a stereo sound has matrices
    // of 16 floats, and the block below holds 48.
    m_matrixFloats = channels * AuMatrixRowFloats(m_outLayout);
    // The sample block stays in a local until every step has worked, so a failed Setup frees it
    // and leaves m_output without data.
    auto* output = static_cast<f32*>(
        AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{channels} * frames * sizeof(f32), 16));
    // Three matrices in one block: last frame's, this frame's, and a scratch one in which
    // ComputeMatrix works out single rays.
    m_matrices = static_cast<f32*>(
        AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{m_matrixFloats} * 3 * sizeof(f32) + 16, 16));
    if (!output || !m_matrices)
    {
        if (output)
            AU::MemoryMgr::Free(g_auLowerEnginePool, output);
        return kAuInsufficientMemory;
    }
    // Zeros make GetVolumeMatrices report silence until the first frame has been rendered.
    std::memset(m_matrices, 0, u64{m_matrixFloats} * 3 * sizeof(f32));
    AuResult init = m_resampler.Init(m_playback->format, engine.sampleRate);
    if (init == kAuSuccess)
        init = m_filter.Init(inLayout, engine.sampleRate, AuPluginAllocator());
    if (init == kAuSuccess)
        SetUpEffects(inLayout);
    if (init != kAuSuccess)
    {
        AU::MemoryMgr::Free(g_auLowerEnginePool, output);
        return init;
    }
    m_output = {output, inLayout, kAuNeedsMore, static_cast<u16>(frames), 0};
    return kAuSuccess;
}

// Prepares the source that follows this one. Only one can wait at a time. A result of 63 still
// attaches it, and SwitchToNext tries Prepare again when the turn comes; any other failure
// destroys the source and leaves the voice as it was.
AuResult CAuVoice::AttachNext(CAuVoiceInstance* next)
{
    if (m_nextSource)
        return kAuFail;
    CAuMediaSource* source = next->CreateSource();
    if (!source)
        return kAuFail;
    const AuResult prepared = source->Prepare();
    if (prepared != kAuSuccess && prepared != 63)
    {
        DestroySource(source);
        return prepared;
    }
    m_nextSource = source;
    m_nextInstance = next;
    m_nextReady = prepared == kAuSuccess;
    next->voice = this;
    return prepared;
}

// Brings the aux connections in line with the sends first and mixes afterwards, so it has to run
// every frame, even one without samples.
void CAuVoice::MixAuxSends(f32 previousGain, f32 gain, const f32* previous, const f32* current, u16 frames)
{
    AuVoiceAuxSend sends[CAuAuxSendList::kMaxSends];
    const u32 count = m_instance ? m_instance->AuxSends(sends, CAuAuxSendList::kMaxSends) : 0;
    u32 used = 0;
    // A bus id of 0 ends the list; whatever stands behind it is ignored.
    while (used < count && sends[used].busId != 0)
        ++used;
    m_aux.Merge(sends, used);
    // Let go of the contexts no send reaches any more.
    for (u32 c = 0; c < m_auxConnectionCount;)
    {
        f32 level = 0.0f;
        if (m_aux.LevelFor(m_auxConnections[c].busId, &level))
        {
            ++c;
            continue;
        }
        m_auxConnections[c].bus->RemoveInput(this);
        // The last connection fills the gap, and c stays where it is so that the moved one is
        // checked next. Of three connections, dropping the first puts the third in its place.
        m_auxConnections[c] = m_auxConnections[--m_auxConnectionCount];
    }
    // Without a bus there is no device key with which to find or create aux buses. Old connections
    // have been let go by now, so they don't linger.
    if (!m_bus)
        return;
    for (u32 i = 0; i < m_aux.Count(); ++i)
    {
        const AuVoiceAuxSend& send = m_aux[i];
        CAuMixBus* target = nullptr;
        // A bus this voice is connected to already is taken from its own list, which also keeps
        // AddInput from being called twice for it.
        for (u32 c = 0; c < m_auxConnectionCount && !target; ++c)
        {
            if (m_auxConnections[c].busId == send.busId)
                target = m_auxConnections[c].bus;
        }
        if (!target)
        {
            // An aux bus gets its context on the voice's device, under the device's master.
            target = CAuMixBus::Find(send.busId, m_bus->DeviceKey());
            if (!target)
            {
                CAuMixBus* master = CAuMixBus::Master(m_bus->DeviceKey());
                target = master ? CAuMixBus::Create(send.busId, m_bus->DeviceKey(), master) : nullptr;
            }
            // A send without a bus or a free connection is left out of this frame and tried again
            // in the next.
            if (!target || m_auxConnectionCount == CAuAuxSendList::kMaxSends)
                continue;
            target->AddInput(this);
            m_auxConnections[m_auxConnectionCount++] = {send.busId, target};
        }
        // The connection is made even when there are no samples; only the mixing is skipped.
        if (frames == 0)
            continue;
        // Game-defined sends (kind 1) carry the rays' game-aux gain, user-defined ones their user-aux gain.
        const u32 kind = send.kind == 1 ? 0 : 1;
        // Three factors per end of the ramp: a voice level of 0.5, a send level of 0.4 and a ray
        // gain of 0.5 give 0.1. When one ray is heard, its dry gain is in neither these gains nor
        // the matrix, so a send can stay loud while the direct sound fades.
        target->MixVoice(this, m_output,
                         {previousGain * send.previousLevel * m_previousAuxRayGain[kind],
                          gain * send.level * m_auxRayGain[kind]},
                         previous, current);
    }
}

// Leaves the old bus before joining the new one, so the voice is an input of one main bus at most.
// Null just disconnects.
void CAuVoice::ConnectTo(CAuMixBus* bus)
{
    if (m_bus)
        m_bus->RemoveInput(this);
    m_bus = bus;
    if (m_bus)
        m_bus->AddInput(this);
}

// The order matters: the voice first leaves every bus that could still reach it, then gives back
// the held input while its source exists, and only then destroys the source.
CAuVoice::~CAuVoice()
{
    ConnectTo(nullptr);
    for (u32 c = 0; c < m_auxConnectionCount; ++c)
        m_auxConnections[c].bus->RemoveInput(this);
    if (m_inputHeld)
        m_source->ReleaseBuffer(m_input);
    DestroySource(m_source);
    DestroySource(m_nextSource);
    m_filter.Term(AuPluginAllocator());
    if (m_stage.data)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_stage.data);
    // An instance may have been given another voice in the meantime, so its link is cleared only
    // if it still points here.
    for (CAuVoiceInstance* instance : {m_instance, m_nextInstance})
    {
        if (instance && instance->voice == this)
            instance->voice = nullptr;
    }
    // Both blocks are null if Setup never ran, as with a voice dropped while its source was still
    // waiting for data.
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

// A placement x of 0.25 becomes -0.5, and the middle, 0.5, becomes 0. The placement has no height,
// so z is 0.
void CAuVoice::GetPanning(f32* x, f32* y, f32* z) const
{
    // The placement runs 0..1 from left to right and rear to front; the mixer sees -1..1.
    *x = m_pan.x * 2.0f - 1.0f;
    *y = m_pan.y * 2.0f - 1.0f;
    *z = 0.0f;
}

// Each target needs room for m_matrixFloats values. Before Setup there are no matrices, and the
// targets are left as they are.
void CAuVoice::GetVolumeMatrices(f32* current, f32* previous) const
{
    // Between frames both halves hold the last frame's matrix.
    if (!m_matrices)
        return;
    std::memcpy(current, m_matrices + m_matrixFloats, m_matrixFloats * sizeof(f32));
    std::memcpy(previous, m_matrices, m_matrixFloats * sizeof(f32));
}

void CAuVoice::StopLooping()
{
    if (m_source)
        m_source->EndLooping();
}

// Decibels add up: a voice at -6 dB on a bus at -3 dB gives -9. The instance's volume is read
// afresh, since this may be asked before the frame is rendered.
f32 CAuVoice::PeakDb()
{
    if (m_instance)
        m_volumeDb = m_instance->VolumeDb();
    return m_volumeDb + (m_bus ? m_bus->VolumeDb() : 0.0f);
}

// Drops everything that belongs to the old position before the source jumps: the fetched input,
// the filter's and effects' memory, and the staged frames.
void CAuVoice::SeekToInstancePosition()
{
    if (m_inputHeld)
    {
        m_source->ReleaseBuffer(m_input);
        m_inputHeld = false;
    }
    // A source that had run out can play again from an earlier position, so the end mark has to go
    // or the next fill would stop at once.
    m_sourceEnded = false;
    m_resampler.ResetInputOffset();
    m_filter.Reset();
    ResetEffects();
    if (m_source->JumpToSourceOffset() != kAuSuccess)
        m_state = EAuVoiceState::Stopped;
}

// Every return of false comes before the old source is given up, so the caller can still end the
// voice in the normal way. It is called only when no input is held, so no buffer of the old source
// is outstanding when that is destroyed.
bool CAuVoice::SwitchToNext(const AuPluginBuffer& target)
{
    if (!m_nextSource)
        return false;
    if (!m_nextReady)
    {
        const AuResult prepared = m_nextSource->Prepare();
        if (prepared != kAuSuccess)
            return false;
        m_nextReady = true;
    }
    // The next source goes on in the same buffer only with the same channels.
    const AuSourceFormat& now = m_playback->format;
    const AuSourceFormat& next = m_nextInstance->Playback()->format;
    if (now.layout != next.layout)
        return false;
    if (now.sampleRate != next.sampleRate || now.formatBits != next.formatBits)
    {
        // Another rate or depth: the resampler starts again for it, inside the same buffer.
        const u32 written = target.validFrames;
        if (m_resampler.Init(next, AuEngine().sampleRate) != kAuSuccess)
            return false;
        // Init starts the resampler anew, so the write position is put back after it: with 300 of
        // 512 frames written, the new source goes on at frame 300.
        m_resampler.SetOutputOffset(written);
    }
    DestroySource(m_source);
    // The instance that played up to here has ended: it learns so as if its voice had gone.
    CAuVoiceInstance* ended = m_instance;
    if (ended && ended->voice == this)
        ended->voice = nullptr;
    m_source = m_nextSource;
    m_playback = m_nextInstance->Playback();
    m_instance = m_nextInstance;
    m_nextSource = nullptr;
    m_nextInstance = nullptr;
    m_sourceEnded = false;
    // By now the voice belongs to the new instance and the old one's link is cleared, so a
    // callback from OnEnded finds both in their final state. The ended instance isn't used after
    // the call.
    if (ended)
    {
        AuVoiceLists::Commands().RemoveInstance(ended);
        ended->OnEnded(false);
    }
    m_instance->OnStarted();
    if (const f32 ms = SourceDurationMs(); ms > 0.0f)
        m_instance->OnDurationKnown(ms);
    return true;
}

f32 CAuVoice::SourceDurationMs() const
{
    return m_source ? m_source->QueryDurationMs() : 0.0f;
}

// Appends to target until it is full, fetching input as often as needed. It returns kAuNoMoreData
// once source and successor are used up, kAuNoDataReady when a fetch gives no frames, and kAuFail
// on a source error; frames already written stay valid in target.
AuResult CAuVoice::FillOutput(AuPluginBuffer& target)
{
    if (m_instance)
    {
        m_volumeDb = m_instance->VolumeDb();
        m_pitchCents = m_instance->PitchCents();
        m_pan = m_instance->Pan();
    }
    // The pitch is set once per buffer, before the step is used to estimate how much to fetch.
    m_resampler.SetPitch(m_pitchCents, true);
    AuResult result = kAuNeedsMore;
    while (result == kAuNeedsMore)
    {
        if (!m_inputHeld)
        {
            // The end mark came with the last buffer, and this is reached only after that buffer
            // is used up, so none of its frames are lost. If the switch works, the fetch below
            // reads from the new source.
            if (m_sourceEnded && !SwitchToNext(target))
            {
                // A next source that isn't ready, or has other channels, ends the sequence here.
                if (m_nextSource)
                {
                    DestroySource(m_nextSource);
                    m_nextSource = nullptr;
                    if (m_nextInstance->voice == this)
                        m_nextInstance->voice = nullptr;
                    m_nextInstance->OnPlayFailed();
                    m_nextInstance = nullptr;
                }
                return kAuNoMoreData;
            }
            // About what the rest of the output needs at this step (and a frame over), so the source's position
            // stays near what is heard.
            const u64 need = static_cast<u64>(target.maxFrames - target.validFrames) * m_resampler.CurrentStep() / 65536 + 2;
            // Frame counts in the buffers are 16 bits wide, so the request is capped at 0xFFFF.
            m_source->FetchFrames(need < 0xFFFF ? static_cast<u32>(need) : 0xFFFFu, m_input);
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
        // The resampler works on m_inputView and lowers its frame count as it reads, while m_input
        // stays as fetched for ReleaseBuffer. Input that is only partly used remains held for the
        // next frame.
        result = m_resampler.Execute(m_inputView, target);
        if (m_inputView.validFrames == 0)
        {
            m_source->ReleaseBuffer(m_input);
            m_inputHeld = false;
        }
    }
    return result;
}

// Moves the source on by what one output buffer would have used, without resampling or mixing, so
// that time passes at the voice's pitch. False means that the source has ended or isn't ready.
bool CAuVoice::RenderVirtual()
{
    if (!Ready())
        return false;
    if (m_instance)
        m_pitchCents = m_instance->PitchCents();
    m_resampler.SetPitchForSkip(m_pitchCents);
    // 512 output frames at a step of 98304 skip 768 source frames, rounded to the nearest whole
    // one.
    const f32 sourceFrames = static_cast<f32>(m_output.maxFrames) * static_cast<f32>(m_resampler.CurrentStep()) / 65536.0f;
    u32 frames = static_cast<u32>(sourceFrames + 0.5f);
    // Runs only on the first virtual frame: filter and effects are cleared so that no old tail
    // sounds when the voice comes back.
    if (!m_virtual)
    {
        m_virtual = true;
        m_filter.Reset();
        ResetEffects();
        // Frames fetched but not heard count as skipped.
        if (m_inputHeld)
        {
            // The source has already moved past these frames. With 200 buffered and 768 to skip,
            // 568 remain; with more buffered than needed it skips nothing.
            const u32 buffered = m_inputView.validFrames;
            frames = buffered < frames ? frames - buffered : 0;
            m_source->ReleaseBuffer(m_input);
            m_inputHeld = false;
        }
        if (m_instance)
            m_instance->OnVirtual();
    }
    if (m_sourceEnded)
        return false;
    return m_source->SkipFrames(&frames) != kAuNoMoreData;
}

void CAuVoice::ComputeRayMatrix(const AuVoiceRay& ray, CAuOutputDevice* device, f32* matrix) const
{
    const AuChannelLayout in = m_output.layout;
    // The conditions build on each other: the panner is read only after EnsurePanner succeeded. If
    // any of them fails, the even spread below is used, so a matrix is always written.
    if (ray.spatialized && device && device->EnsurePanner(m_outLayout) == kAuSuccess &&
        Compute3DPanMatrix(ray.azimuth, m_pan.centre, ray.spread, ray.focus, in, m_outLayout, device->Panner(),
                           matrix) == kAuSuccess)
        return;
    // A listener that isn't spatialised hears the sound spread evenly: 1/sqrt(n) from each of the n channels other
    // than the LFE onto every speaker other than the LFE, and LFE to LFE.
    std::memset(matrix, 0, m_matrixFloats * sizeof(f32));
    const u32 inChannels = AuLayoutChannels(in);
    const u32 outChannels = AuLayoutChannels(m_outLayout);
    const u32 stride = AuMatrixRowFloats(m_outLayout);
    const bool inLfe = AuLayoutHasLfe(in);
    const bool outLfe = AuLayoutHasLfe(m_outLayout);
    const u32 n = inChannels - (inLfe ? 1 : 0);
    const u32 speakers = outChannels - (outLfe ? 1 : 0);
    // For 5.1 input n is 5 and each share about 0.447; for stereo it is about 0.707. A layout with
    // nothing but an LFE has n = 0 and would otherwise divide by zero.
    const f32 even = n ? 1.0f / std::sqrt(static_cast<f32>(n)) : 0.0f;
    for (u32 i = 0; i < n; ++i)
        for (u32 o = 0; o < speakers; ++o)
            matrix[i * stride + o] = even;
    // The LFE is the last channel in both layouts, so this is the last row and the last speaker.
    if (inLfe && outLfe)
        matrix[(inChannels - 1) * stride + outChannels - 1] = 1.0f;
}

// Writes this frame's matrix and returns a gain to go with it, which RenderFrame multiplies into
// the voice's level. It also sets m_auxRayGain for the aux sends, so it has to run before
// MixAuxSends.
f32 CAuVoice::ComputeMatrix(f32* matrix)
{
    // A 3-D sound is panned by the direction of each of its rays that reach a listener of this device, with the
    // device's speaker angles; the rest by their 2-D placement.
    CAuOutputDevice* device = m_bus ? CAuOutputDevice::Find(m_bus->DeviceKey()) : nullptr;
    AuVoiceRay rays[kAuMaxVoiceRays];
    const u32 count = m_instance ? m_instance->Rays(rays, kAuMaxVoiceRays) : 0;
    // Without rays the sends aren't attenuated by distance, so both gains stay at 1.
    m_auxRayGain[0] = m_auxRayGain[1] = 1.0f;
    if (count == 0)
    {
        Compute2DPanMatrix(m_pan.x, m_pan.y, m_pan.centre, m_pan.enabled, m_output.layout, m_outLayout, matrix);
        return 1.0f;
    }
    // Without a device the mask accepts the eight lowest listener bits.
    const u32 deviceListeners = device ? device->ListenerMask() : 0xFFu;
    u32 heard = 0;
    f32 attenuation = 0.0f;
    // From here on the gains are the largest among the heard rays, so they start at 0 and stay
    // there if no listener of this device is reached.
    m_auxRayGain[0] = m_auxRayGain[1] = 0.0f;
    f32* scratch = m_matrices + 2 * m_matrixFloats;
    for (u32 r = 0; r < count; ++r)
    {
        const AuVoiceRay& ray = rays[r];
        if ((ray.listenerBit & deviceListeners) == 0)
            continue;
        m_auxRayGain[0] = ray.gameAuxGain > m_auxRayGain[0] ? ray.gameAuxGain : m_auxRayGain[0];
        m_auxRayGain[1] = ray.userAuxGain > m_auxRayGain[1] ? ray.userAuxGain : m_auxRayGain[1];
        ComputeRayMatrix(ray, device, scratch);
        if (heard++ == 0)
        {
            // One ray: its matrix, attenuated by its gain.
            std::memcpy(matrix, scratch, m_matrixFloats * sizeof(f32));
            attenuation = ray.dryGain;
            continue;
        }
        // Several rays: each element takes the loudest ray's share, and the gains are in the matrix.
        if (heard == 2)
        {
            // The first ray's gain was kept apart; now it goes into the matrix and the returned
            // gain becomes 1. If one element is 0.8 at gain 0.5 and the second ray has 0.3 at gain
            // 1, the result is the larger of 0.4 and 0.3.
            for (u32 i = 0; i < m_matrixFloats; ++i)
                matrix[i] *= attenuation;
            attenuation = 1.0f;
        }
        for (u32 i = 0; i < m_matrixFloats; ++i)
        {
            const f32 value = scratch[i] * ray.dryGain;
            matrix[i] = value > matrix[i] ? value : matrix[i];
        }
    }
    // Rays exist but none reaches this device: the matrix is silent and the returned gain is still
    // 0.
    if (heard == 0)
        std::memset(matrix, 0, m_matrixFloats * sizeof(f32));
    return attenuation;
}

// Keeps the earliest stop, counted in frames from the start of the current buffer; negative means
// none. With a stop at 500 pending, one at 300 replaces it, but not the other way round. Needs
// m_instance.
void CAuVoice::TakeStop()
{
    const i32 stop = m_instance->TakeStopOffset();
    if (stop >= 0 && (m_stopOffset < 0 || stop < m_stopOffset))
        m_stopOffset = stop;
}

// Renders one buffer and mixes it, returning true while the voice is to go on. The order is fixed:
// fill, cut at a stop, effects, filter, modulation, matrix and gain, mix, and last the values kept
// for the next ramp.
bool CAuVoice::RenderFrame(AuPluginBuffer& mix)
{
    if (!Ready())
        return false;
    if (m_virtual)
    {
        // Back from virtual: the source goes where the behaviour says; the resampler starts on fresh input.
        m_virtual = false;
        const EAuVirtualBehaviour behaviour =
            m_instance ? m_instance->VirtualQueueBehaviour() : EAuVirtualBehaviour::FromElapsed;
        if (m_source->LeaveVirtual(behaviour) != kAuSuccess)
            return false;
        m_resampler.ResetInputOffset();
    }
    m_output.validFrames = 0;
    m_resampler.SetOutputOffset(0);
    // The first frame may start with silence: the sound begins at its sample-accurate offset, which may lie whole
    // buffers ahead (a sound started early to give its stream time); those buffers pass silent.
    if (m_firstFrame && m_instance)
    {
        // A negative lead means the start offset hasn't been taken yet. It is taken once and then
        // counted down over the following frames.
        if (m_lead < 0)
        {
            const i32 lead = m_instance->TakeStartOffset();
            m_lead = lead > 0 ? lead : 0;
        }
        TakeStop();
        // A stop that comes before the sound begins ends it unheard.
        if (m_stopOffset >= 0 && m_stopOffset <= m_lead)
            return false;
        if (m_lead >= m_output.maxFrames)
        {
            // A lead of 1200 with buffers of 512 passes two silent buffers (688, then 176 left)
            // and begins at frame 176 of the third. A pending stop moves along, as it counts from
            // the buffer's start as well.
            m_lead -= m_output.maxFrames;
            if (m_stopOffset >= 0)
                m_stopOffset -= static_cast<i32>(m_output.maxFrames);
            return true;
        }
        if (m_lead > 0)
        {
            // The resampler writes only from its offset on, so the frames before it have to be
            // cleared here.
            for (u32 c = 0; c < m_output.Channels(); ++c)
                std::memset(m_output.Plane(c), 0, static_cast<u32>(m_lead) * sizeof(f32));
            m_resampler.SetOutputOffset(static_cast<u32>(m_lead));
            m_output.validFrames = static_cast<u16>(m_lead);
        }
        m_lead = 0;
    }
    else if (m_instance)
    {
        TakeStop();
    }
    m_lastResult = m_outOfPlaceSlot < kAuMaxInsertEffects ? FillOutOfPlace() : FillOutput(m_output);
    // Only kAuFail ends the voice. When data is late, the frames that did come are played and the
    // voice stays.
    if (m_lastResult == kAuFail)
        return false;
    // A stop inside this buffer: the sound ends at that sample (the rest of the buffer stays out of the mix).
    bool stopHere = false;
    if (m_stopOffset >= 0 && static_cast<u32>(m_stopOffset) < m_output.maxFrames)
    {
        stopHere = true;
        // A stop at 100 in a buffer of 512 leaves 100 valid frames. A shorter buffer isn't
        // lengthened.
        if (m_output.validFrames > m_stopOffset)
            m_output.validFrames = static_cast<u16>(m_stopOffset);
    }
    else if (m_stopOffset >= 0)
    {
        m_stopOffset -= static_cast<i32>(m_output.maxFrames);
    }
    bool effectsEnded = false;
    const bool hasEffects = RunEffects(m_sourceEnded && !m_inputHeld && !m_nextSource, &effectsEnded);
    // Read after the effects, because their tails can add frames to a buffer that the source left
    // short or empty.
    const u16 frames = m_output.validFrames;
    if (m_instance)
    {
        m_filter.SetLowPass(m_instance->LowPass());
        m_filter.SetHighPass(m_instance->HighPass());
    }
    if (frames)
        m_filter.Process(m_output);
    // The sound's volume modulators on its buffer; their shared values step on once this frame is done.
    CAuModulatorList* modulators = m_instance ? m_instance->ModulatorLinks() : nullptr;
    if (frames && modulators)
        AuApplyVoiceModulation(*modulators, m_output);
    // The connection's matrix and gain, ramped from last frame's (a new voice starts at its own).
    f32* previous = m_matrices;
    f32* current = m_matrices + m_matrixFloats;
    const f32 attenuation = ComputeMatrix(current);
    // Multiplying by 0.05 divides the decibels by 20: -6 dB becomes 10 to the power of -0.3, about
    // 0.5.
    const f32 level = AuFastPow10(m_volumeDb * 0.05f) * (m_instance ? m_instance->LinearGain() : 1.0f) * m_hdrGain;
    const f32 gain = level * attenuation;
    if (m_firstFrame)
    {
        std::memcpy(previous, current, m_matrixFloats * sizeof(f32));
        m_previousGain = gain;
        m_previousLevel = level;
        m_previousAuxRayGain[0] = m_auxRayGain[0];
        m_previousAuxRayGain[1] = m_auxRayGain[1];
        m_firstFrame = false;
    }
    // If the target is the connected bus's own mix, the bus does the mixing; any other buffer is
    // mixed into directly, and its frame count has to be raised here.
    if (frames && m_bus && &mix == &m_bus->Mix())
        m_bus->MixVoice(this, m_output, {m_previousGain, gain}, previous, current);
    else if (frames)
    {
        const u16 mixed = mix.validFrames;
        AuMixChannelsRamped(m_output, mix, {m_previousGain, gain}, previous, current, 1.0f / m_output.maxFrames, frames);
        // The mix is as long as its longest voice: 300 frames on top of 512 leave it at 512.
        mix.validFrames = mixed > frames ? mixed : frames;
    }
    // The level goes in without the dry attenuation, which the sends replace by their own ray
    // gains.
    MixAuxSends(m_previousLevel, level, previous, current, frames);
    // Only after the bus and the sends have read the old values may this frame's become the start
    // of the next ramp.
    std::memcpy(previous, current, m_matrixFloats * sizeof(f32));
    m_previousGain = gain;
    m_previousLevel = level;
    m_previousAuxRayGain[0] = m_auxRayGain[0];
    m_previousAuxRayGain[1] = m_auxRayGain[1];
    if (modulators)
        modulators->AdvanceFrame();
    m_produced += frames;
    // Checked after the mix, so the part before the stop is still heard.
    if (stopHere)
        return false;
    // Done once the effects' tails ended, or without effects once the source ended and every frame it gave has come
    // out.
    if (hasEffects)
        return !effectsEnded;
    // A completely filled buffer may mean that the resampler has more to give, so the voice ends
    // only when the source is used up and the buffer stayed short.
    return !(m_sourceEnded && !m_inputHeld && !m_nextSource && frames < m_output.maxFrames);
}

// Fills the effect slots in the instance's order. An m_outOfPlaceSlot of kAuMaxInsertEffects or
// more means there is no out-of-place effect, and the rendering code tests it the same way.
void CAuVoice::SetUpEffects(AuChannelLayout layout)
{
    if (!m_instance)
        return;
    AuInsertEffectEntry entries[kAuMaxInsertEffects]{};
    u32 count = m_instance->InsertEffects(entries, kAuMaxInsertEffects);
    // The count comes from the instance and could exceed the array, so it is capped before it is
    // used as an index.
    count = count < kAuMaxInsertEffects ? count : kAuMaxInsertEffects;
    for (u32 slot = 0; slot < count; ++slot)
    {
        AuPcmFormat format{AuEngine().sampleRate, layout, kAuFormatFloatPlanar};
        m_effects[slot].Init(entries[slot], slot, m_instance->GameObjectId(), m_instance->PlayingId(), &format);
        if (!m_effects[slot].Active() || !m_effects[slot].OutOfPlace())
            continue;
        // One out-of-place effect per voice: it reads a stage buffer of its own and fills the output; another
        // is left out.
        if (m_outOfPlaceSlot < kAuMaxInsertEffects || !AllocateStage(layout))
            m_effects[slot].Term();
        else
            m_outOfPlaceSlot = slot;
    }
}

// The stage is as large as the output and starts empty, so the first FillOutOfPlace call fetches
// at once. If memory runs out, the effect is dropped and the voice plays without it.
bool CAuVoice::AllocateStage(AuChannelLayout layout)
{
    const u32 frames = AuEngine().samplesPerFrame;
    auto* samples = static_cast<f32*>(
        AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{AuLayoutChannels(layout)} * frames * sizeof(f32), 16));
    if (!samples)
        return false;
    m_stage = {samples, layout, kAuNeedsMore, static_cast<u16>(frames), 0};
    m_stageOffset = 0;
    return true;
}

// Used instead of FillOutput when an effect consumes and produces different numbers of frames. The
// source fills the stage, the effect reads it from m_stageOffset and appends to m_output, and this
// repeats until the output is full or the effect has ended.
AuResult CAuVoice::FillOutOfPlace()
{
    CAuInsertEffect& effect = m_effects[m_outOfPlaceSlot];
    // A plug-in that neither consumes nor produces is not asked forever.
    for (u32 guard = 0; guard < 64 && m_output.validFrames < m_output.maxFrames; ++guard)
    {
        bool inputEnded = m_sourceEnded && !m_inputHeld && !m_nextSource;
        // The stage is refilled only when the effect has read all of it, since refilling
        // overwrites it from the start.
        if (m_stageOffset >= m_stage.validFrames && !inputEnded)
        {
            // The next stage buffer from the source, through the effects before the out-of-place one.
            m_stage.validFrames = 0;
            m_stageOffset = 0;
            // RenderFrame set the resampler's offset for m_output, which may include a silent
            // lead. The stage begins at 0; the lead is kept in m_output.validFrames.
            m_resampler.SetOutputOffset(0);
            const AuResult filled = FillOutput(m_stage);
            if (filled == kAuFail)
                return kAuFail;
            inputEnded = m_sourceEnded && !m_inputHeld && !m_nextSource;
            // Nothing came but the source hasn't ended: the voice waits for data and plays what is
            // in the output so far.
            if (m_stage.validFrames == 0 && !inputEnded)
                return kAuNoDataReady;
            AuResult state = inputEnded ? kAuNoMoreData : kAuDataReady;
            // These slots work on the source's side, at the stage's length; those after the
            // out-of-place one run later in RunEffects on m_output.
            for (u32 slot = 0; slot < m_outOfPlaceSlot; ++slot)
                if (m_effects[slot].Active())
                {
                    m_effects[slot].SetBypass(m_instance && m_instance->EffectBypassed(slot));
                    state = m_effects[slot].Process(m_stage, state);
                }
        }
        effect.SetBypass(m_instance && m_instance->EffectBypassed(m_outOfPlaceSlot));
        if (effect.ProcessOutOfPlace(m_stage, &m_stageOffset, inputEnded, m_output) == kAuNoMoreData)
            return kAuNoMoreData;
    }
    return m_output.validFrames == m_output.maxFrames ? kAuDataReady : kAuNeedsMore;
}

// Runs the in-place effects on m_output and tells whether there are any effects at all. The voice
// is over for them only when the input is done and the last effect has no more to give either.
bool CAuVoice::RunEffects(bool inputDone, bool* ended)
{
    // After an out-of-place effect, the input of the rest is its output, done once it has ended.
    const bool outOfPlace = m_outOfPlaceSlot < kAuMaxInsertEffects;
    if (outOfPlace)
        inputDone = m_effects[m_outOfPlaceSlot].Ended();
    bool any = outOfPlace;
    AuResult state = inputDone ? kAuNoMoreData : kAuDataReady;
    // The effects may change the buffer's state, so it is kept here and put back after the last
    // one.
    const AuResult outputState = m_output.state;
    for (u32 slot = outOfPlace ? m_outOfPlaceSlot + 1 : 0; slot < kAuMaxInsertEffects; ++slot)
    {
        CAuInsertEffect& effect = m_effects[slot];
        if (!effect.Active())
            continue;
        any = true;
        effect.SetBypass(m_instance && m_instance->EffectBypassed(slot));
        // Each effect's result is the next one's input state, so an effect whose tail still sounds
        // keeps the later ones from ending.
        state = effect.Process(m_output, state);
    }
    m_output.state = outputState;
    *ended = inputDone && state == kAuNoMoreData;
    return any;
}

void CAuVoice::ResetEffects()
{
    for (CAuInsertEffect& effect : m_effects)
        effect.Reset();
    // Staged frames come from the old position in the source, so they are dropped together with
    // the effects' memory.
    m_stage.validFrames = 0;
    m_stageOffset = 0;
}
} // namespace NZyrEngine
