#pragma once

#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// The most insert effects a voice runs.
constexpr u32 kAuMaxInsertEffects = 4;

class CAuFxBase;

// One insert effect of a sound: the registry key of its effect plug-in and its parameter object (cloned by the
// voice; null: the plug-in's defaults), with the effect object whose curves drive the clone's parameters and the
// scope those curves follow (the voice's game object; global on a bus).
struct AuInsertEffectEntry
{
    u32 key;
    CAuPluginParams* params;
    CAuFxBase* fx = nullptr;
    AuGameParamKey scope{};
};

// An in-place insert effect in a voice's chain (or a bus's effect slot): it owns the plug-in instance and the clone of its parameters, and
// is the plug-in's context (the voice's game object and playing id). After the voice's input ended it keeps
// calling the plug-in on silence-padded buffers until the plug-in itself answers 17, so tails are heard. A bypassed
// effect resets its plug-in once and lets the buffer pass. While it runs, its effect object's game-parameter curves
// drive the clone's parameters (it holds a reference on the effect object until Term); a parameter's base value,
// which additive and multiplicative curves combine with, is the effect object's property value of that id, else 0.
class CAuInsertEffect : public CAuEffectPluginContext, public CAuVoiceInfo, public IAuGameParamSubscriber
{
public:
    CAuInsertEffect() = default;
    ~CAuInsertEffect() override { Term(); }
    CAuInsertEffect(const CAuInsertEffect&) = delete;
    CAuInsertEffect& operator=(const CAuInsertEffect&) = delete;

    // Creates the plug-in of entry and starts it for format: 1, or 2 when it can't be made, processes out of place
    // where that isn't allowed (on a bus), changes the channels, or fails its Init or Reset (nothing kept).
    AuResult Init(const AuInsertEffectEntry& entry, u32 slot, u64 gameObject, u32 playingId, AuPcmFormat* format);
    // The same for an effect of a bus: its context has no voice.
    AuResult InitOnBus(const AuInsertEffectEntry& entry, u32 slot, AuPcmFormat* format);
    // Terminates the plug-in and its parameters.
    void Term();
    bool Active() const { return m_plugin != nullptr; }

    // Runs the effect on buffer whose input state is state (17: the input ended): the state after it.
    AuResult Process(AuPluginBuffer& buffer, AuResult state);
    // Whether the plug-in reads one buffer and writes another (it may consume more or fewer frames than it gives).
    bool OutOfPlace() const { return m_outOfPlace; }
    // Runs an out-of-place effect from input (frames from *inputOffset on; inputEnded: none follow) into output:
    // output's state as the plug-in sets it. Bypassed, it copies the frames across (its plug-in reset once).
    AuResult ProcessOutOfPlace(AuPluginBuffer& input, u32* inputOffset, bool inputEnded, AuPluginBuffer& output);
    // Bypass from the next buffer on.
    void SetBypass(bool bypassed) { m_bypassed = bypassed; }
    // Clears the plug-in's state and the ended flag (seeks, virtual voices).
    void Reset();

    bool Ended() const { return m_ended; }
    CAuEffectPlugin* Plugin() const { return m_plugin; }
    CAuPluginParams* Params() const { return m_params; }
    u32 Slot() const { return m_slot; }

    // Context of the plug-in.
    CAuVoiceInfo* GetVoiceInfo() override { return m_onBus ? nullptr : this; }
    u64 GetGameObjectId() const override { return m_gameObject; }
    u32 GetPlayingId() const override { return m_playingId; }

    // Driven parameters: the base value of a parameter id, and its new value (set on the clone).
    f32 BaseValue(u32 property) override;
    void SetParamValue(u32 property, f32 value) override;

private:
    CAuFxBase* m_fx = nullptr; // holds a reference while the curves drive the clone
    CAuEffectPlugin* m_plugin = nullptr;
    CAuPluginParams* m_params = nullptr;
    u32 m_key = 0;
    u32 m_slot = 0;
    u64 m_gameObject = 0;
    u32 m_playingId = 0;
    bool m_ended = false;
    bool m_bypassed = false;
    bool m_bypassApplied = false;
    bool m_onBus = false;
    bool m_outOfPlace = false;
};
} // namespace NZyrEngine
