#pragma once

#include "engine/soundengine/plugins/dc_filter.h"
#include "engine/soundengine/plugins/dsp_blocks.h"
#include "engine/soundengine/plugins/early_reflections.h"
#include "engine/soundengine/plugins/room_reverb_stages.h"

namespace NZyrEngine
{
// Size of RoomReverb's bank parameter block.
constexpr u32 kAuRoomReverbBlockBytes = 186;
// Most reverb units an instance builds.
constexpr u32 kAuRoomReverbMaxUnits = 64;

// One tone filter: shelf/peak gain dB, frequency Hz, Q, where it sits (0 off, 1 on the reflections, 2 on the
// late-reverb input, 3 on the mono input) and its shape (AuBiquadKind).
struct AuRoomReverbToneFilter
{
    f32 gainDb;
    f32 frequency;
    f32 q;
    u32 position;
    u32 curve;
};

// RoomReverb's parameters. Reverb ids (applied in place): 10 decay s, 11 damping ratio, 15 diffusion %, 16 width
// degrees, 23-25 / 28-30 / 33-35 tone filter gain, Hz, Q, 50-53 front, rear, centre, LFE level dB, 60-62 dry,
// reflection and reverb level dB. Structure ids (rebuild a stage): 0 pattern, 1 reverb delay ms, 2 time scale,
// 3 rear delay ms, 12 room size %, 13 room shape %, 14 units, 40-41 input centre and LFE level dB, 21-22 / 26-27 /
// 31-32 tone filter position and curve, 20 filters on, 4 reflections on. Ids 100-110 tune the network's lengths.
class CAuRoomReverbFXParams : public CAuPluginParamsOf<CAuRoomReverbFXParams>
{
public:
    struct Values
    {
        f32 decayTime, dampingRatio, diffusion, width;
        AuRoomReverbToneFilter filters[3];
        f32 frontLevel, rearLevel, centreLevel, lfeLevel;
        f32 dryLevel, erLevel, reverbLevel;
        u8 reverbChanged;
        u32 pattern;
        f32 reverbDelayMs, timeScale, rearDelayMs, roomSize, roomShape;
        u32 units;
        f32 inputCentreLevel, inputLfeLevel;
        u8 filtersOn, reflectionsOn;
        u8 structureChanged;
        f32 tuning[11]; // ids 100-110
    };

    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged()
    {
        values.reverbChanged = 1;
        values.structureChanged = 1;
    }
    void SetDefaults();

    Values values{};
};

// A room reverberation: the input's mono downmix feeds early reflections (a tapped delay of one of 31 patterns)
// and a late reverb (pre-delay, four allpass diffusers, feedback-delay units), mixed back into every channel of
// stereo, 3.x/quad, 5.x and 7.x layouts with dry, reflection and reverb levels, speaker levels and a stereo width.
class CAuRoomReverbFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    u32 TailFrames() const { return m_tailFrames; }
    const CAuAllpassFilter& Diffuser(u32 i) const { return m_diffusers[i]; }
    const CAuEarlyReflections& Reflections() const { return m_reflections; }
    const CAuSampleDelay& ReflectionPreDelay() const { return m_erPreDelay; }
    u32 UnitCount() const { return m_unitCount; }
    const CAuRoomReverbUnit& Unit(u32 i) const { return m_units[i]; }
    f32 UnitOutputGain() const { return m_unitGain; }
    // The width's pair: w = width / 180 x 0.292894 + 0.707106, w' = sqrt(1 - w^2).
    static void WidthGains(f32 width, f32* w, f32* wPrime);

private:
    enum Path : u32
    {
        kStereo,
        kQuad,
        kFive,
        kSeven
    };
    struct Slot
    {
        CAuBiquadFilter filter;
        u32 position;
    };

    AuResult InitUnits();
    void FreeUnits();
    AuResult InitFilterSlots();
    void FreeFilterSlots();
    void DesignFilter(u32 k);
    AuResult InitErPreDelay();
    AuResult InitReflections();
    AuResult InitRearDelays(u32 mask);
    AuResult InitReverbPreDelay();
    AuResult InitDiffusers();
    void UpdateDiffusion();
    void UpdateUnitsDecay();
    void ComputeTail();
    AuResult ApplyStructureChanges(u32 mask);
    void ApplyReverbChanges();
    void FilterAt(u32 position, f32* a, f32* b, u32 n);
    void ProcessPath(AuPluginBuffer& buffer, Path path, bool surrounds);

    CAuAllpassFilter m_diffusers[4];
    CAuDcFilter m_dcFilters[6];
    CAuSampleDelay m_erPreDelay, m_reverbPreDelay, m_rearLeft, m_rearRight;
    AuEffectTail m_tail;
    u32 m_tailFrames = 0;
    f32 m_unitGain = 1.0f;
    u32 m_unitCount = 0;
    f32 m_sampleRate = 48000.0f;
    u32 m_slotCount = 0;
    u32 m_firstSlot[3]{};
    u32 m_erChannels = 0;
    bool m_onAuxBus = false;
    CAuRoomReverbUnit* m_units = nullptr;
    Slot* m_slots = nullptr;
    CAuEarlyReflections m_reflections;
    CAuRoomReverbFXParams* m_params = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    CAuRoomReverbFXParams::Values m_current{};
    CAuRoomReverbFXParams::Values m_previous{};
};

// Levels and the width as the mixing uses them: gains held within +120 dB (NaN silent), width within 0-180.
void AuRoomReverbHoldLevels(CAuRoomReverbFXParams::Values& v);

// RoomReverb's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateRoomReverbFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateRoomReverbFXParams(CAuPluginAllocator& allocator);

namespace AuDsp
{
// output = output x its gain + a x its gain + b x its gain, each gain ramping linearly from start to end.
void Mix3Ramped(f32* output, const f32* a, const f32* b, f32 outStart, f32 outEnd, f32 aStart, f32 aEnd, f32 bStart,
                f32 bEnd, u32 frames);
} // namespace AuDsp
} // namespace NZyrEngine
