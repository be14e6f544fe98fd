#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Size of the meter's bank parameter block: five floats, the mode byte and the game parameter id (unaligned).
constexpr u32 kAuMeterBlockBytes = 25;
// The game object id of a meter on a bus: the value is global.
constexpr u64 kAuMeterGlobalObject = 0xFFFFFFFFFFFFFFFFull;

// The meter's parameters. Ids: 0 attack, 1 release, 6 hold (seconds); 4 minimum, 5 maximum (dB); 2 mode (0 peak,
// else RMS); 0x7fff the game parameter written (0: none). Values are taken as given.
class CAuMeterFXParams : public CAuPluginParamsOf<CAuMeterFXParams>
{
public:
    AuResult SetParameter(u16 id, const void* value, u32 size) override;
    AuResult SetParameterBlock(const void* block, u32 size) override;
    void MarkChanged() {}
    // Attack 0, release 0.1 s, hold 0, range -48 to +6 dB, peak, no game parameter.
    void SetDefaults();

    f32 attack = 0.0f;
    f32 release = 0.1f;
    f32 minimum = -48.0f;
    f32 maximum = 6.0f;
    f32 hold = 0.0f;
    u32 mode = 0;
    u32 gameParameter = 0;
};

class CAuMeterRegistry;

// Measures its buffers without changing them: each buffer's peak or RMS level in dB, clamped to the range, with
// attack, hold and release ballistics, becomes the meter's output level. Every meter of the process is collected
// once per audio frame by the meter registry, which writes each (game parameter, game object) pair once with the
// largest level of the meters that feed it. A terminated meter lives until that pass, writing its minimum there.
class CAuMeterFX : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                  AuPcmFormat* format) override;
    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override;
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    void Process(AuPluginBuffer& buffer) override;

    // The level of a buffer in dB over its valid frames, clamped to [minimum, maximum].
    static f32 MeasureLevel(const AuPluginBuffer& buffer, const CAuMeterFXParams& params);
    f32 OutputLevel() const { return m_output; }

private:
    friend class CAuMeterRegistry;
    void ApplyBallistics(f32 level, f32 dt);
    void Refresh();

    CAuMeterFXParams* m_params = nullptr;
    CAuEffectPluginContext* m_context = nullptr;
    CAuPluginAllocator* m_allocator = nullptr;
    CAuMeterRegistry* m_registry = nullptr;
    CAuMeterFX* m_next = nullptr;
    u32 m_sampleRate = 48000;
    f32 m_holdTimer = 0.0f;
    f32 m_holdPeak = 0.0f;
    f32 m_output = 0.0f;
    f32 m_holdSlots[8]{};
    f32 m_removalValue = 0.0f;
    u32 m_gameParameter = 0;
    u64 m_gameObject = kAuMeterGlobalObject;
    bool m_terminated = false;
};

// Where the meters' levels go: (game parameter, game object or kAuMeterGlobalObject, dB), set at once.
using AuMeterValueWriter = void (*)(u32 gameParameter, u64 gameObject, f32 value);
// Replaces the writer (null: levels are measured but go nowhere).
void AuSetMeterValueWriter(AuMeterValueWriter writer);

// The process's meters, made from the lower engine's pool by the first meter's Init and freed at the frame after
// the last one is terminated. Its pass runs as a global callback of the sound engine, once per audio frame.
class CAuMeterRegistry
{
public:
    // The registry, made (with its callback registered) when there is none; null when it can't be.
    static CAuMeterRegistry* Obtain(CAuPluginAllocator& allocator);
    // Whether a registry exists.
    static bool Exists();
    // Appends a meter to the list.
    void Append(CAuMeterFX* meter);
    u32 Count() const { return m_count; }

private:
    static void OnAudioFrame(u32 flag);
    void Pass();

    CAuPluginAllocator* m_allocator = nullptr;
    u32 m_count = 0;
    CAuMeterFX* m_head = nullptr;
    CAuMeterFX* m_tail = nullptr;
};

// The meter's factories: a new instance or parameter object through allocator, or null.
CAuEffectPlugin* CreateMeterFX(CAuPluginAllocator& allocator);
CAuPluginParams* CreateMeterFXParams(CAuPluginAllocator& allocator);
} // namespace NZyrEngine
