/*
 * Keeps the engine's mix buses in one global array and runs them frame by frame. Voices and child
 * buses add samples to a bus's buffer; PassOn then works out its gain and pan matrix, runs the
 * mixer plug-in's hooks, the insert effects and the meter, and mixes the result into the parent
 * or, at the root, the output device. Create appends, so a parent precedes its children, and the
 * passes walk the array backwards to finish children first. MixAndPassAll ends by destroying buses
 * with no inputs and no HDR release pending.
 */
#include "engine/soundengine/lowerengine/mix_bus.h"

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/lowerengine/bus_meter.h"
#include "engine/soundengine/lowerengine/bus_volume.h"
#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/mix_kernels.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "engine/soundengine/lowerengine/speaker_panner.h"
#include "engine/soundengine/lowerengine/speaker_triangulation.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMasterBusId = 0xFFFFFFFFu;
constexpr u32 kBusGrowStep = 4;

// Buses in order of creation. Removal closes the gap without reordering, which keeps the rule that
// a parent has a lower index than its children.
CAuMixBus** g_busArray = nullptr;
u32 g_busCount = 0;
u32 g_busCapacity = 0;
u64 g_busPasses = 0;

// Makes room for one more pointer. When memory runs out the old array is left untouched, so
// existing buses stay reachable.
bool Grow()
{
    if (g_busCount < g_busCapacity)
        return true;
    auto* items = static_cast<CAuMixBus**>(
        AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuMixBus*) * (g_busCapacity + kBusGrowStep)));
    if (!items)
        return false;
    if (g_busCount)
        std::memcpy(items, g_busArray, sizeof(CAuMixBus*) * g_busCount);
    if (g_busArray)
        AU::MemoryMgr::Free(g_auLowerEnginePool, g_busArray);
    g_busArray = items;
    g_busCapacity += kBusGrowStep;
    return true;
}
} // namespace

CAuMixBus* CAuMixBus::Create(u32 busId, u64 deviceKey, CAuMixBus* parent)
{
    CAuOutputDevice* device = CAuOutputDevice::Find(deviceKey);
    // Room in the array is secured before anything is allocated, so registering the bus at the end
    // cannot fail.
    if (!device || !Grow())
        return nullptr;
    const AuChannelLayout layout = parent ? parent->m_mix.layout : device->Layout();
    const u32 frames = AuEngine().samplesPerFrame;
    const u64 bytes = u64{AuLayoutChannels(layout)} * frames * sizeof(f32);
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuMixBus));
    // A layout without channels still asks for 16 bytes, so the request is never for zero and null
    // means out of memory.
    auto* samples = memory ? static_cast<f32*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, bytes ? bytes : 16, 16))
                           : nullptr;
    if (!samples)
    {
        if (memory)
            AU::MemoryMgr::Free(g_auLowerEnginePool, memory);
        return nullptr;
    }
    std::memset(samples, 0, bytes);
    // The matrix pair: a row per bus channel, of the parent's (or device's) channels rounded up to 4.
    const u32 matrixFloats = AuLayoutChannels(layout) * AuMatrixRowFloats(layout);
    auto* matrix = static_cast<f32*>(
        AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{matrixFloats ? matrixFloats : 4} * 2 * sizeof(f32), 16));
    if (!matrix)
    {
        AU::MemoryMgr::Free(g_auLowerEnginePool, samples);
        AU::MemoryMgr::Free(g_auLowerEnginePool, memory);
        return nullptr;
    }
    std::memset(matrix, 0, u64{matrixFloats} * 2 * sizeof(f32));
    auto* bus = new (memory) CAuMixBus();
    bus->m_matrix = matrix;
    bus->m_matrixFloats = matrixFloats;
    bus->m_busId = busId;
    bus->m_deviceKey = deviceKey;
    bus->m_parent = parent;
    bus->m_mix = {samples, layout, kAuNeedsMore, static_cast<u16>(frames), 0};
    // Counts as an input of the parent, which keeps the parent from being dropped as idle while
    // this bus exists.
    if (parent)
        parent->AddInput(bus);
    g_busArray[g_busCount++] = bus;
    return bus;
}

CAuMixBus* CAuMixBus::Find(u32 busId, u64 deviceKey)
{
    for (u32 i = 0; i < g_busCount; ++i)
    {
        if (g_busArray[i]->m_busId == busId && g_busArray[i]->m_deviceKey == deviceKey)
            return g_busArray[i];
    }
    return nullptr;
}

CAuMixBus* CAuMixBus::Master(u64 deviceKey)
{
    CAuMixBus* master = Find(kMasterBusId, deviceKey);
    return master ? master : Create(kMasterBusId, deviceKey, nullptr);
}

CAuMixBus::~CAuMixBus()
{
    // The mixer plug-in was given this bus as its context, so it goes while the bus is still
    // whole.
    ClearMixer();
    CAuBusMeter::Destroy(m_meter);
    if (m_mix.data)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_mix.data);
    if (m_matrix)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_matrix);
    if (m_node)
        const_cast<CAuHierarchyNode*>(m_node)->Release();
    // The parent must still exist here, which is why buses are destroyed children first.
    if (m_parent)
        m_parent->RemoveInput(this);
}

void CAuMixBus::AddInput(CAuMixerInputContext* input)
{
    ++m_inputs;
    if (m_mixer && input)
        m_mixer->InputAdded(input);
}

void CAuMixBus::RemoveInput(CAuMixerInputContext* input)
{
    // Held at 0, since a wrapped count would keep the bus from being dropped in MixAndPassAll.
    m_inputs = m_inputs ? m_inputs - 1 : 0;
    if (m_mixer && input)
        m_mixer->InputRemoved(input);
}

void CAuMixBus::ClearMixer()
{
    CAuPluginAllocator& allocator = AuPluginAllocator();
    if (m_mixer)
        m_mixer->Term(allocator);
    if (m_mixerParams)
        m_mixerParams->Term(allocator);
    m_mixer = nullptr;
    m_mixerParams = nullptr;
}

// Installs a mixer plug-in, or with key 0xFFFFFFFF just removes the old one. The bus keeps its own
// clone of params; without params it asks the registry for a set, and going without one is not an
// error. A failure clears plug-in and parameters, so the bus falls back to its own summing.
AuResult CAuMixBus::SetMixer(u32 key, CAuPluginParams* params)
{
    ClearMixer();
    if (key == 0xFFFFFFFFu)
        return kAuSuccess;
    CAuPluginAllocator& allocator = AuPluginAllocator();
    void* made = nullptr;
    if (params)
        m_mixerParams = params->Clone(allocator);
    else if (AuPluginRegistry::CreatePluginParams(&allocator, key, &made) == kAuSuccess && made)
    {
        m_mixerParams = static_cast<CAuPluginParams*>(made);
        m_mixerParams->Init(allocator, nullptr, 0);
    }
    void* plugin = nullptr;
    if ((params && !m_mixerParams) || AuPluginRegistry::CreatePluginInstance(&allocator, key, &plugin) != kAuSuccess ||
        !plugin)
    {
        ClearMixer();
        return kAuFail;
    }
    // Stored at once so that ClearMixer can end the plug-in if a later step fails.
    m_mixer = static_cast<CAuMixerPlugin*>(plugin);
    // Only a mixer plug-in replaces the summing; anything else is dropped and the bus mixes by itself.
    AuPluginInfoRecord info{};
    m_mixer->QueryInfo(&info);
    AuPcmFormat format{AuEngine().sampleRate, m_mix.layout, kAuFormatFloatPlanar};
    if (info.type != kAuPluginTypeMixer || m_mixer->Init(allocator, this, m_mixerParams, &format) != kAuSuccess ||
        m_mixer->Reset() != kAuSuccess)
    {
        ClearMixer();
        return kAuFail;
    }
    return kAuSuccess;
}

void CAuMixBus::MixMatrix(const AuPluginBuffer& input, AuPluginBuffer& output, f32 startVolume, f32 endVolume,
                          const f32* current, const f32* previous)
{
    AuMixChannelsRamped(input, output, {startVolume, endVolume}, previous, current, 1.0f / output.maxFrames,
                        input.validFrames);
}

void CAuMixBus::MixVoice(CAuMixerInputContext* voice, const AuPluginBuffer& in, AuGainPair volume,
                         const f32* previous, const f32* current)
{
    if (in.validFrames == 0)
        return;
    // Read before mixing, because a mixer plug-in gets m_mix itself and may change the count. The
    // buffer ends up as long as its longest input: 512 frames mixed and a voice of 300 leave 512.
    const u16 mixed = m_mix.validFrames;
    if (m_mixer)
        m_mixer->MixInput(voice, volume.start, volume.end, 1.0f, 1.0f, in, m_mix);
    else
        AuMixChannelsRamped(in, m_mix, volume, previous, current, 1.0f / in.maxFrames, in.validFrames);
    m_mix.validFrames = mixed > in.validFrames ? mixed : in.validFrames;
}

void CAuMixBus::Destroy(CAuMixBus* bus)
{
    bus->~CAuMixBus();
    AU::MemoryMgr::Free(g_auLowerEnginePool, bus);
}

void CAuMixBus::SetNode(const CAuHierarchyNode* node)
{
    // The new reference is taken first, so setting the same node again cannot free it.
    if (node)
        const_cast<CAuHierarchyNode*>(node)->AddRef();
    if (m_node)
        const_cast<CAuHierarchyNode*>(m_node)->Release();
    m_node = node;
}

// Finishes one bus for the frame. Its children must have passed on already, or their samples would
// miss this frame. The mixer plug-in gets MixFinished, EffectsFinished and FrameFinished in that
// order even when the buffer is empty; the effects run only when it has frames.
void CAuMixBus::PassOn()
{
    m_lastPass = ++g_busPasses;
    if (m_node && m_node->IsBus())
        m_volumeDb = static_cast<const CAuBus*>(m_node)->GetBusVolume(5);
    // Decibels to linear gain: -20 dB x 0.05 is -1, and 10 to the power -1 is 0.1.
    const f32 gain = UpdateVolumeAndMatrix(AuFastPow10(m_volumeDb * 0.05f));
    // A negative value stands for no earlier gain; the bus then starts at its gain without a ramp.
    const f32 previous = m_previousGain < 0.0f ? gain : m_previousGain;
    m_previousGain = gain;
    if (m_mixer)
        m_mixer->MixFinished(m_mix);
    if (m_mix.validFrames != 0)
        RunEffects();
    if (m_mixer)
        m_mixer->EffectsFinished(m_mix);
    // The meter follows what the bus's metering callback asks for, and measures every frame.
    const u32 metering = (AuBusMetering::Flags(m_busId) | m_mixerMeterFlags) & CAuBusMeter::kAllFlags;
    if (!m_meter || m_meter->Flags() != metering)
    {
        CAuBusMeter::Destroy(m_meter);
        m_meter = CAuBusMeter::Create(metering, m_mix.layout, AuEngine().sampleRate, m_mix.maxFrames);
    }
    if (m_meter)
    {
        // The samples do not carry the gain yet, as it is applied on the way to the parent or
        // device, so the meter gets it separately.
        m_meter->Measure(m_mix, gain);
        AuBusMetering::Call(m_busId, *m_meter, m_mix.layout);
    }
    if (m_mixer)
        m_mixer->FrameFinished(m_mix, m_meter);
    if (m_mix.validFrames == 0)
        return;
    if (m_parent)
        MixIntoParent(previous, gain);
    else if (CAuOutputDevice* device = CAuOutputDevice::Find(m_deviceKey))
        device->TakeMix(m_mix, {previous, gain});
    // Inputs are added to what is there, so the buffer has to be zero before the next frame.
    std::memset(m_mix.data, 0, u64{m_mix.Channels()} * m_mix.maxFrames * sizeof(f32));
    m_mix.validFrames = 0;
}

f32 CAuMixBus::UpdateVolumeAndMatrix(f32 gain)
{
    f32* current = m_matrix;
    f32* previous = m_matrix + m_matrixFloats;
    // The last pass's matrix becomes the start of this pass's ramp; when nothing changes below,
    // both halves are equal and the matrix holds still.
    std::memcpy(previous, current, u64{m_matrixFloats} * sizeof(f32));
    const bool enabled = m_nodePositioning && m_panEnabled;
    const f32 centre = m_nodePositioning ? m_centre : 100.0f;
    m_volumeCallback = AuBusVolume::Has(m_busId);
    // With a volume callback the matrix is rebuilt each pass, so the callback starts from the
    // plain pan and not from its own last output.
    if (m_volumeCallback || m_leftRight != m_usedLeftRight || m_frontBack != m_usedFrontBack ||
        centre != m_usedCentre || enabled != m_usedEnabled)
    {
        const auto unit = [](f32 pan)
        {
            // Maps -100..100 to 0..1: -100 gives 0, 0 gives 0.5, 100 gives 1, and values beyond
            // are clamped.
            const f32 v = pan * 0.005f + 0.5f;
            return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        };
        const AuChannelLayout parentLayout = m_mix.layout; // contexts share their device's layout
        NZyrEngine::Compute2DPanMatrix(unit(m_leftRight), unit(m_frontBack), centre * 0.01f, enabled, m_mix.layout,
                                       parentLayout, current);
        if (m_volumeCallback)
        {
            f32 scale = 1.0f;
            CAuMixerPluginContext* parentMixer = m_parent && m_parent->m_mixer ? m_parent : nullptr;
            AuBusVolumeRequest request{current, m_mix.layout, parentLayout, &gain, &scale, this, parentMixer};
            AuBusVolume::Call(m_busId, request);
            gain *= scale;
        }
        m_usedLeftRight = m_leftRight;
        m_usedFrontBack = m_frontBack;
        m_usedCentre = centre;
        m_usedEnabled = enabled;
    }
    // The first pass has no earlier matrix, so both are made equal to avoid a fade from zero.
    if (!m_matrixValid)
    {
        std::memcpy(previous, current, u64{m_matrixFloats} * sizeof(f32));
        m_matrixValid = true;
    }
    return gain;
}

// Adds this bus to its parent in one of three ways: through the parent's mixer plug-in, by a plain
// channel-by-channel add when the layouts match and neither positioning nor a callback is in use,
// or through the full matrix.
void CAuMixBus::MixIntoParent(f32 previous, f32 gain)
{
    AuPluginBuffer& target = m_parent->m_mix;
    const u16 frames = m_mix.validFrames;
    const u16 mixed = target.validFrames;
    if (m_parent->m_mixer)
        m_parent->m_mixer->MixInput(this, previous, gain, 1.0f, 1.0f, m_mix, target);
    else if (!m_nodePositioning && !m_volumeCallback && m_mix.layout == target.layout)
    {
        // From 0.5 to 1.0 over 512 frames the step is about 0.00098; with only 256 valid frames
        // the gain gets to 0.75.
        const f32 step = (gain - previous) / static_cast<f32>(m_mix.maxFrames);
        for (u32 c = 0; c < m_mix.Channels(); ++c)
            AuMixAddRamped(m_mix.Plane(c), target.Plane(c), previous, step, frames);
    }
    else
        AuMixChannelsRamped(m_mix, target, {previous, gain}, m_matrix + m_matrixFloats, m_matrix,
                            1.0f / static_cast<f32>(m_mix.maxFrames), frames);
    target.validFrames = mixed > frames ? mixed : frames;
}

void CAuMixBus::GetPanning(f32* x, f32* y, f32* z) const
{
    const auto held = [](f32 v) { return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v; };
    *x = m_nodePositioning ? held(m_leftRight * 0.01f) : 0.0f;
    *y = m_nodePositioning ? held(m_frontBack * 0.01f) : 0.0f;
    *z = 0.0f;
}

void CAuMixBus::GetVolumeMatrices(f32* current, f32* previous) const
{
    std::memcpy(current, m_matrix, u64{m_matrixFloats} * sizeof(f32));
    std::memcpy(previous, m_matrix + m_matrixFloats, u64{m_matrixFloats} * sizeof(f32));
}

AuResult CAuMixBus::ComputeDownmixMatrix(AuChannelLayout in, AuChannelLayout out, f32 centre, f32* matrix)
{
    // The namespace is spelled out because the member of the same name hides the free function.
    NZyrEngine::ComputeDownmixMatrix(NormalizeRearPair(in), NormalizeRearPair(out), centre, matrix);
    return kAuSuccess;
}

AuResult CAuMixBus::Compute2DPanMatrix(f32 x, f32 y, f32 centre, bool enabled, AuChannelLayout in, AuChannelLayout out,
                                       f32* matrix)
{
    ComputeMixerPanMatrix(x, y, centre, enabled, in, out, matrix);
    return kAuSuccess;
}

// Builds a triangulation from speaker angles and hands it out as an opaque pointer, which the
// caller owns until FreeVirtualSpeakerSet. When set is given, *set is null on every failure.
AuResult CAuMixBus::CreateVirtualSpeakerSet(const AuVirtualSpeaker* speakers, u32 count, void** set)
{
    if (!set)
        return kAuInvalidParameter;
    *set = nullptr;
    // kMaxSpeakers itself is refused too, so the copies below stay within their arrays.
    if (!speakers || count == 0 || count >= CAuSpeakerTriangulation::kMaxSpeakers)
        return kAuInvalidParameter;
    f32 azimuths[CAuSpeakerTriangulation::kMaxSpeakers];
    f32 elevations[CAuSpeakerTriangulation::kMaxSpeakers];
    for (u32 i = 0; i < count; ++i)
    {
        azimuths[i] = speakers[i].azimuth;
        elevations[i] = speakers[i].elevation;
    }
    CAuPluginAllocator& allocator = AuPluginAllocator();
    auto* triangulation = AuPluginNew<CAuSpeakerTriangulation>(allocator);
    if (!triangulation)
        return kAuInsufficientMemory;
    const AuResult result = triangulation->Build(azimuths, elevations, count);
    if (result != kAuSuccess)
    {
        AuPluginDelete(allocator, triangulation);
        return result;
    }
    *set = triangulation;
    return kAuSuccess;
}

AuResult CAuMixBus::ComputeVirtualSpeakerGains(const void* set, f32 azimuth, f32 elevation, f32* gains)
{
    if (!set || !gains)
        return kAuInvalidParameter;
    const auto* triangulation = static_cast<const CAuSpeakerTriangulation*>(set);
    triangulation->ComputeGains(azimuth, elevation, triangulation->SpeakerCount() - 1, gains);
    return kAuSuccess;
}

AuResult CAuMixBus::GetSpeakerAngles(f32* degrees, u32* count, f32* height) const
{
    const CAuOutputDevice* device = CAuOutputDevice::Find(m_deviceKey);
    return device ? device->GetSpeakerAngles(degrees, count, height) : kAuFail;
}

AuResult CAuMixBus::ComputeDirectionGains(f32 azimuth, f32 x, AuChannelLayout out, f32* gains)
{
    CAuOutputDevice* device = CAuOutputDevice::Find(m_deviceKey);
    // The panner has to be prepared for the output layout before device->Panner() is used.
    if (!device || device->EnsurePanner(out) != kAuSuccess)
        return kAuFail;
    return NZyrEngine::ComputeDirectionGains(azimuth, out, x, device->Panner(), gains);
}

AuResult CAuMixBus::Compute3DPanMatrix(f32 azimuth, f32 x, f32 spread, f32 focus, AuChannelLayout in,
                                       AuChannelLayout out, f32* matrix)
{
    CAuOutputDevice* device = CAuOutputDevice::Find(m_deviceKey);
    if (!device || device->EnsurePanner(out) != kAuSuccess)
        return kAuFail;
    return NZyrEngine::Compute3DPanMatrix(azimuth, x, spread, focus, in, out, device->Panner(), matrix);
}

void CAuMixBus::MixChannelList(const f32* input, u16 frames, AuPluginBuffer& output, u32 channels, f32 startVolume,
                               f32 endVolume, const f32* startGains, const f32* endGains)
{
    AuMixChannelListRamped(input, output, channels, {startVolume, endVolume}, startGains, endGains,
                           1.0f / static_cast<f32>(output.maxFrames), frames);
}

void CAuMixBus::MixChannel(f32* dst, const f32* src, f32 start, f32 end, u32 frames)
{
    // The ramp spans exactly the given frames, not a full buffer, and 0 frames would divide by
    // zero.
    if (frames != 0)
        AuMixAddRamped(src, dst, start, (end - start) / static_cast<f32>(frames), frames);
}

void CAuMixBus::FreeVirtualSpeakerSet(void* set)
{
    AuPluginDelete(AuPluginAllocator(), static_cast<CAuSpeakerTriangulation*>(set));
}

AuResult CAuMixBus::SetEffect(u32 slot, const AuInsertEffectEntry& entry)
{
    if (slot >= kAuMaxInsertEffects)
        return kAuInvalidParameter;
    // The old effect ends before the key is looked at, so an entry with key 0xFFFFFFFF empties the
    // slot.
    m_effects[slot].Term();
    if (entry.key == 0xFFFFFFFFu)
        return kAuSuccess;
    AuPcmFormat format{AuEngine().sampleRate, m_mix.layout, kAuFormatFloatPlanar};
    return m_effects[slot].InitOnBus(entry, slot, &format);
}

// Id 5 changes the volume by delta, so several changes add up; the other ids take value as it is,
// and unknown ids are ignored.
void CAuMixBus::SetBusParameter(u32 id, f32 value, f32 delta)
{
    if (id == 5)
        m_volumeDb += delta;
    else if (id == 11)
        m_centre = value;
    else if (id == 20)
        m_leftRight = value;
    else if (id == 21)
        m_frontBack = value;
    else if (id == 64)
        m_panEnabled = value > 0.0f;
    else if (id >= 24 && id <= 27)
    {
        // Ids 24-27 are effect slots 0-3: 26 gives bit 2, mask 4.
        const u8 bit = static_cast<u8>(1u << (id - 24));
        m_effectBypass = value != 0.0f ? static_cast<u8>(m_effectBypass | bit) : static_cast<u8>(m_effectBypass & ~bit);
    }
    else if (id == 28)
        m_bypassAll = value != 0.0f;
}

void CAuMixBus::RunEffects()
{
    AuResult state = kAuDataReady;
    for (u32 slot = 0; slot < kAuMaxInsertEffects; ++slot)
    {
        CAuInsertEffect& effect = m_effects[slot];
        if (!effect.Active())
            continue;
        effect.SetBypass(m_bypassAll || (m_effectBypass >> slot) & 1);
        // Each active effect receives the state the one before it returned.
        state = effect.Process(m_mix, state);
    }
}

void CAuMixBus::EnableHdr(f32 thresholdDb, f32 ratio, f32 releaseSeconds, bool dbRelease)
{
    m_hdr.Configure(thresholdDb, ratio, releaseSeconds, dbRelease, AuEngine().samplesPerFrame);
    m_hdrEnabled = true;
}

// Looks from this bus up through its parents and returns the nearest one with HDR enabled, or
// null.
CAuMixBus* CAuMixBus::HdrContext()
{
    for (CAuMixBus* bus = this; bus; bus = bus->m_parent)
    {
        if (bus->m_hdrEnabled)
            return bus;
    }
    return nullptr;
}

void CAuMixBus::UpdateHdrWindows()
{
    for (u32 i = g_busCount; i > 0; --i)
    {
        CAuMixBus* bus = g_busArray[i - 1];
        // While this is true, MixAndPassAll keeps the bus even after its last input has gone.
        if (bus->m_hdrEnabled)
            bus->m_hdrReleasing = bus->m_hdr.Update(bus->m_volumeDb);
    }
}

void CAuMixBus::MixAndPassAll()
{
    for (u32 i = g_busCount; i > 0; --i)
        g_busArray[i - 1]->PassOn();
    // Idle contexts go at the end of the frame, children first so their parents may follow.
    for (u32 i = g_busCount; i > 0; --i)
    {
        CAuMixBus* bus = g_busArray[i - 1];
        if (bus->m_inputs != 0 || bus->m_hdrReleasing)
            continue;
        // With 5 buses and i = 3, the pointers at 3 and 4 move to 2 and 3. Destroying a child
        // lowers its parent's input count, and the parent, at a lower index, is checked later in
        // the same loop.
        std::memmove(&g_busArray[i - 1], &g_busArray[i], sizeof(CAuMixBus*) * (g_busCount - i));
        --g_busCount;
        Destroy(bus);
    }
}

void CAuMixBus::DestroyAll()
{
    // Works from the end, because a bus's destructor still calls its parent.
    while (g_busCount)
        Destroy(g_busArray[--g_busCount]);
    if (g_busArray)
        AU::MemoryMgr::Free(g_auLowerEnginePool, g_busArray);
    g_busArray = nullptr;
    g_busCapacity = 0;
}

u32 CAuMixBus::Count() { return g_busCount; }
// Indices shift when MixAndPassAll drops a bus, so one must not be kept across frames.
CAuMixBus* CAuMixBus::At(u32 index) { return index < g_busCount ? g_busArray[index] : nullptr; }
} // namespace NZyrEngine
