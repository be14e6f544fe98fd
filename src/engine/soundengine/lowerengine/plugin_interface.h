#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

#include <new>

namespace NZyrEngine
{
// The 32-bit channel word: bits 0-7 channel count, bits 8-11 kind (0 anonymous, 1 standard speakers), bits 12-31
// speaker mask (bit 0 front left, 1 front right, 2 centre, 3 LFE, 4/5 back left/right, 8 back centre, 9/10 side).
using AuChannelLayout = u32;
constexpr u32 kAuSpeakerFrontLeft = 0x1;
constexpr u32 kAuSpeakerFrontRight = 0x2;
constexpr u32 kAuSpeakerCentre = 0x4;
constexpr u32 kAuSpeakerLfe = 0x8;
constexpr u32 kAuSpeakerBackLeft = 0x10;
constexpr u32 kAuSpeakerSideLeft = 0x200;
constexpr u32 kAuLayoutKindStandard = 1;

// A layout word from its parts.
constexpr AuChannelLayout AuMakeLayout(u32 count, u32 kind, u32 mask)
{
    return (count & 0xFF) | ((kind & 0xF) << 8) | (mask << 12);
}
// A standard-speaker layout of the mask's channels.
constexpr AuChannelLayout AuStandardLayout(u32 mask)
{
    return AuMakeLayout(static_cast<u32>(__builtin_popcount(mask)), kAuLayoutKindStandard, mask);
}
constexpr u32 AuLayoutChannels(AuChannelLayout layout) { return layout & 0xFF; }
constexpr u32 AuLayoutKind(AuChannelLayout layout) { return (layout >> 8) & 0xF; }
constexpr u32 AuLayoutMask(AuChannelLayout layout) { return layout >> 12; }
// Whether the layout has a low-frequency channel (stored as its last plane).
constexpr bool AuLayoutHasLfe(AuChannelLayout layout) { return (AuLayoutMask(layout) & kAuSpeakerLfe) != 0; }

// The format handed to a plug-in's Init: rate in Hz, channel word and sample-layout bits.
struct AuPcmFormat
{
    u32 sampleRate;
    AuChannelLayout layout;
    u32 sampleBits;
};

// The buffer a plug-in processes: planes of floats maxFrames apart (the LFE plane last), the state a result code
// (43 before a source produces, 45 more follows, 17 input ended), and the frames of valid audio in each plane.
struct AuPluginBuffer
{
    f32* data;
    AuChannelLayout layout;
    AuResult state;
    u16 maxFrames;
    u16 validFrames;

    // The start of channel c's plane.
    f32* Plane(u32 c) const { return data + static_cast<u64>(c) * maxFrames; }
    u32 Channels() const { return AuLayoutChannels(layout); }
};

// Memory for plug-ins and everything they allocate: blocks 16-byte aligned from the lower engine's pool. Tests and
// outside hosts may derive their own.
class CAuPluginAllocator
{
public:
    virtual ~CAuPluginAllocator() = default;
    // A 16-byte aligned block of size bytes, or null.
    virtual void* Malloc(u64 size);
    // Returns a block from Malloc (null does nothing).
    virtual void Free(void* pointer);
};

// The process's allocator over the lower engine's pool.
CAuPluginAllocator& AuPluginAllocator();

// Plug-in types reported by QueryInfo.
constexpr u32 kAuPluginTypeSource = 2;
constexpr u32 kAuPluginTypeEffect = 3;
constexpr u32 kAuPluginTypeMixer = 6;
constexpr u32 kAuPluginTypeOutput = 7;

// What QueryInfo reports: the plug-in type, whether it processes buffers in place, and a flag that hosts refuse.
struct AuPluginInfoRecord
{
    u32 type;
    u8 inPlace;
    u8 refused;
};

// Common base of plug-in instances. Instances are made by factories through a CAuPluginAllocator and destroyed by
// their own Term, never by delete.
class CAuPlugin
{
public:
    virtual ~CAuPlugin() = default;
    // Destroys the instance and frees it through allocator: 1.
    virtual AuResult Term(CAuPluginAllocator& allocator) = 0;
    // Clears processing state: 1, or 0 when the instance can't go on.
    virtual AuResult Reset() = 0;
    // Fills the information record: 1.
    virtual AuResult QueryInfo(AuPluginInfoRecord* info) = 0;
    // Whether the instance can follow its media to a new address.
    virtual bool AcceptsMediaMove() { return false; }
    // Switches to a moved copy of the media: 1, or 0 when it can't.
    virtual AuResult MoveMedia(const void* /*newData*/, const void* /*oldData*/) { return 0; }
};

// A plug-in's parameter object: values set one at a time by the game or all at once from a bank's block. Change
// flags tell the instance what to recompute at its next buffer.
class CAuPluginParams
{
public:
    virtual ~CAuPluginParams() = default;
    // Sets one parameter from a value of the documented type: 1; 31 for a null value or an unknown id.
    virtual AuResult SetParameter(u16 id, const void* value, u32 size) = 0;
    // A copy through allocator, or null.
    virtual CAuPluginParams* Clone(CAuPluginAllocator& allocator) = 0;
    // Reads a bank block when size is not 0, else sets the defaults: 1.
    virtual AuResult Init(CAuPluginAllocator& allocator, const void* block, u32 size) = 0;
    // Destroys the object and frees it through allocator: 1.
    virtual AuResult Term(CAuPluginAllocator& allocator) = 0;
    // Reads every parameter from a bank block in the plug-in's field order: 1; 31 when the block is too short
    // (nothing changed).
    virtual AuResult SetParameterBlock(const void* block, u32 size) = 0;
};

// What a plug-in may learn of the voice it runs on.
class CAuVoiceInfo
{
public:
    virtual ~CAuVoiceInfo() = default;
    // The id of the voice's game object.
    virtual u64 GetGameObjectId() const = 0;
    // The playing id of the sound instance the voice plays (0 when it has none).
    virtual u32 GetPlayingId() const { return 0; }
};

// The services an effect may ask of its host.
class CAuEffectPluginContext
{
public:
    virtual ~CAuEffectPluginContext() = default;
    // The voice the effect runs on, or null when it runs on a bus.
    virtual CAuVoiceInfo* GetVoiceInfo() { return nullptr; }
    // Whether the effect runs on an auxiliary bus (its input is a send: effects leave out their dry signal).
    virtual bool IsOnAuxBus() const { return false; }
};

// An effect that processes buffers in place.
class CAuEffectPlugin : public CAuPlugin
{
public:
    // Prepares for the format with the parameter object (kept, not owned): 1, or 52 when out of memory.
    virtual AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                          AuPcmFormat* format) = 0;
    // Processes the buffer's valid frames in place; may raise valid frames and set the state.
    virtual void Process(AuPluginBuffer& buffer) = 0;
    // For an effect that reports in-place 0: reads input's valid frames from *inputOffset on (moving it past what
    // it consumed; input.state 17 says no more input follows) and appends frames to output up to its maximum,
    // setting output.state: 45 full, 43 needs more input, 17 ended (after its input ended).
    virtual void ProcessOutOfPlace(const AuPluginBuffer& /*input*/, u32* /*inputOffset*/, AuPluginBuffer& output)
    {
        output.state = kAuNoMoreData;
    }
    // Advances without producing audio: 45.
    virtual AuResult SkipTime(u32 /*frames*/) { return kAuDataReady; }
};

// The services a source plug-in may ask of its host.
class CAuSourcePluginContext
{
public:
    virtual ~CAuSourcePluginContext() = default;
    // Times the sound plays through: 0 loops forever, 1 plays once.
    virtual u16 GetLoopCount() const = 0;
    // The voice the source plays on, or null.
    virtual CAuVoiceInfo* GetVoiceInfo() { return nullptr; }
};

// Sample-layout bits of a plug-in format: 32-bit float planar, 4 bytes per channel.
constexpr u32 kAuFormatFloatPlanar = 0x50120;

// Whether a source's channel word is one its host plays: anonymous, or standard speakers with one of the masks
// 0x3, 0x4, 0x7, 0x8, 0xB, 0xC, 0xF, 0x603, 0x607, 0x60B, 0x60F, 0x637 or 0x63F.
bool AuSourceLayoutAccepted(AuChannelLayout layout);

// A plug-in that produces audio instead of processing it: the plug-in source host pulls it one buffer at a time.
class CAuSourcePlugin : public CAuPlugin
{
public:
    // Prepares for the format the host proposes (mono centre float planar at the reference rate), which the
    // plug-in may rewrite, with the parameter object (kept, not owned): 1, or 52 when out of memory.
    virtual AuResult Init(CAuPluginAllocator& allocator, CAuSourcePluginContext* context, CAuPluginParams* params,
                          AuPcmFormat* format) = 0;
    // Fills up to the buffer's maximum frames from its first plane on, sets its valid frames and its state
    // (45 more follows, 17 the sound ended, 2 failed).
    virtual void Produce(AuPluginBuffer& buffer) = 0;
    // Advances by *frames without producing them; *frames becomes the frames that were left to play. Returns 45,
    // 17 at the end, or 0 when the plug-in does not keep time (the host then produces and discards a buffer).
    virtual AuResult SkipTime(u32* frames) = 0;
    // Moves to a frame of the sound: 1, or 2 past its end.
    virtual AuResult SeekFrame(u32 frame) = 0;
    // The sound's whole length in milliseconds (0 when it never ends).
    virtual f32 DurationMs() const = 0;
    // The linear gain the source's envelope applies now.
    virtual f32 EnvelopeGain() const { return 1.0f; }
    // Lets the current loop pass be the last: 1, or 2 when looping does not apply.
    virtual AuResult EndLooping() = 0;
};

class CAuBusMeter;

// What a bus's mixer plug-in may learn of one of the bus's inputs: a voice or a child bus.
class CAuMixerInputContext
{
public:
    virtual ~CAuMixerInputContext() = default;
    // A child bus's id; a voice answers 0.
    virtual u32 GetInputId() const = 0;
    // Whether the input is panned by a position of its own, its centre share (0-1) and that position (x and y in
    // [-1, 1], z 0).
    virtual bool HasPanning() const { return false; }
    virtual f32 GetCenterPercentage() const { return 1.0f; }
    virtual void GetPanning(f32* x, f32* y, f32* z) const
    {
        *x = 0.0f;
        *y = 0.0f;
        *z = 0.0f;
    }
    // The number of floats of the input's gain matrices (0: it has none), and copies of the current and previous
    // one (input-major, rows of the bus's channel count rounded up to 4).
    virtual u32 MatrixFloats() const { return 0; }
    virtual void GetVolumeMatrices(f32* /*current*/, f32* /*previous*/) const {}
};

// One speaker of a virtual speaker set: a direction in radians (azimuth positive to the left); the first field is
// not used.
struct AuVirtualSpeaker
{
    f32 unused;
    f32 azimuth;
    f32 elevation;
};

// The services of the bus a mixer plug-in runs on.
class CAuMixerPluginContext
{
public:
    virtual ~CAuMixerPluginContext() = default;
    virtual u32 GetBusId() const = 0;
    // The plain downmix matrix from in to out with a centre share (0-1): 1.
    virtual AuResult ComputeDownmixMatrix(AuChannelLayout /*in*/, AuChannelLayout /*out*/, f32 /*centre*/,
                                          f32* /*matrix*/)
    {
        return kAuFail;
    }
    // The 2-D pan matrix for a position x, y in [-1, 1] (held there; rear pairs normalised): 1.
    virtual AuResult Compute2DPanMatrix(f32 /*x*/, f32 /*y*/, f32 /*centre*/, bool /*enabled*/, AuChannelLayout /*in*/,
                                        AuChannelLayout /*out*/, f32* /*matrix*/)
    {
        return kAuFail;
    }
    // A set of count speakers to pan directions over (plus one straight below that takes no gain): 1 with *set;
    // 31 for no speakers or too many; 52 without memory.
    virtual AuResult CreateVirtualSpeakerSet(const AuVirtualSpeaker* /*speakers*/, u32 /*count*/, void** /*set*/)
    {
        return kAuFail;
    }
    // The gains of the set's speakers (count of them) for a direction in radians: 1; 31 without a set.
    virtual AuResult ComputeVirtualSpeakerGains(const void* /*set*/, f32 /*azimuth*/, f32 /*elevation*/, f32* /*gains*/)
    {
        return kAuFail;
    }
    virtual void FreeVirtualSpeakerSet(void* /*set*/) {}
    // The speaker angles of the bus's device: up to *count pair angles in degrees (front first; *count becomes 3)
    // and the height: 1, or 2 when the device has none.
    virtual AuResult GetSpeakerAngles(f32* /*degrees*/, u32* /*count*/, f32* /*height*/) const { return kAuFail; }
    // Gains of one direction (azimuth in radians, positive to the right) over out's speakers on the bus's device,
    // x of the front drawn towards the centre: 1, or 2 when the device can't pan out.
    virtual AuResult ComputeDirectionGains(f32 /*azimuth*/, f32 /*x*/, AuChannelLayout /*out*/, f32* /*gains*/)
    {
        return kAuFail;
    }
    // The 3-D pan matrix of in's channels around azimuth with a spread and focus (0-100) on the bus's device.
    virtual AuResult Compute3DPanMatrix(f32 /*azimuth*/, f32 /*x*/, f32 /*spread*/, f32 /*focus*/,
                                        AuChannelLayout /*in*/, AuChannelLayout /*out*/, f32* /*matrix*/)
    {
        return kAuFail;
    }
    // Pans one plane into the first channels planes of output with gains ramped from startGains x startVolume to
    // endGains x endVolume over the input's valid frames.
    virtual void MixChannelList(const f32* /*input*/, u16 /*frames*/, AuPluginBuffer& /*output*/, u32 /*channels*/,
                                f32 /*startVolume*/, f32 /*endVolume*/, const f32* /*startGains*/,
                                const f32* /*endGains*/)
    {
    }
    // dst += src with a gain ramped from start to end over frames.
    virtual void MixChannel(f32* /*dst*/, const f32* /*src*/, f32 /*start*/, f32 /*end*/, u32 /*frames*/) {}
    // The metering the mixer wants of the bus (meter flag bits), measured from the next frame on.
    virtual void SetMeterFlags(u32 /*flags*/) {}
    // The bus's own linear volume this frame.
    virtual f32 GetTotalLinearVolume() const = 0;
    // Mixes input into output through gain matrices ramped from previous x startVolume to current x endVolume.
    virtual void MixMatrix(const AuPluginBuffer& input, AuPluginBuffer& output, f32 startVolume, f32 endVolume,
                           const f32* current, const f32* previous) = 0;
};

// A plug-in that mixes a bus's inputs in place of the bus's own summing. Each frame: MixInput for every input that
// has frames, then MixFinished before the bus's effects, EffectsFinished after them, and FrameFinished last with
// the bus's meter (or null).
class CAuMixerPlugin : public CAuPlugin
{
public:
    // Prepares for the bus's format with the parameter object (kept, not owned): 1, or 52 when out of memory.
    virtual AuResult Init(CAuPluginAllocator& allocator, CAuMixerPluginContext* context, CAuPluginParams* params,
                          AuPcmFormat* format) = 0;
    virtual void InputAdded(CAuMixerInputContext* /*input*/) {}
    virtual void InputRemoved(CAuMixerInputContext* /*input*/) {}
    // Mixes one input's frames into the mix: volumes are the input's {previous, current} gain, second volumes a
    // further pair ({1, 1} for a child bus).
    virtual void MixInput(CAuMixerInputContext* input, f32 volumeStart, f32 volumeEnd, f32 secondStart,
                          f32 secondEnd, const AuPluginBuffer& in, AuPluginBuffer& mix) = 0;
    virtual void MixFinished(AuPluginBuffer& /*mix*/) {}
    virtual void EffectsFinished(AuPluginBuffer& /*mix*/) {}
    virtual void FrameFinished(AuPluginBuffer& /*mix*/, const CAuBusMeter* /*meter*/) {}
};

// Constructs a T through allocator; null when it has no memory.
template <typename T, typename... Args> T* AuPluginNew(CAuPluginAllocator& allocator, Args&&... args)
{
    void* memory = allocator.Malloc(sizeof(T));
    return memory ? new (memory) T(static_cast<Args&&>(args)...) : nullptr;
}
// Destroys a T made by AuPluginNew and frees it.
template <typename T> void AuPluginDelete(CAuPluginAllocator& allocator, T* object)
{
    if (!object)
        return;
    object->~T();
    allocator.Free(object);
}
// Init, Term and Clone shared by parameter classes T that have SetDefaults, SetParameterBlock and MarkChanged
// (what a copy must recompute).
template <typename T> class CAuPluginParamsOf : public CAuPluginParams
{
public:
    AuResult Init(CAuPluginAllocator& /*allocator*/, const void* block, u32 size) override
    {
        T& self = static_cast<T&>(*this);
        self.SetDefaults();
        if (size != 0)
            self.SetParameterBlock(block, size);
        return kAuSuccess;
    }
    AuResult Term(CAuPluginAllocator& allocator) override
    {
        AuPluginDelete(allocator, static_cast<T*>(this));
        return kAuSuccess;
    }
    CAuPluginParams* Clone(CAuPluginAllocator& allocator) override
    {
        T* copy = AuPluginNew<T>(allocator);
        if (copy)
        {
            *copy = static_cast<const T&>(*this);
            copy->MarkChanged();
        }
        return copy;
    }
};
} // namespace NZyrEngine
