#pragma once

#include "base/types.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/modulator_generators.h"
#include "engine/soundengine/hierarchy/property_bundle.h"

namespace NZyrEngine
{
// What a play carries that decides whether it starts (or restarts) a modulator instance.
struct AuModulatorTrigger
{
    u8 midiStatus = 0; // 0 without a MIDI event; 0x90 note-on, 0x80 note-off
    u8 velocity = 0;
    u32 attachCode = 0; // 0 or 2 from a playing instance; 1 or 3 from the music engine
};

// A modulator's authored settings: an LFO or an envelope, shared by id in the modulators table. Its properties come
// from the bank, else their defaults; a game parameter may drive them (the modulator subscribes to the game-
// parameter manager as a subscriber of type 5) and a ranged property adds a random offset drawn per instance.
// The signal itself comes from instances, one per scope key, rendered by CAuModulatorGenerators.
class CAuModulator final : public CAuIndexable, public IAuGameParamSubscriber
{
public:
    static constexpr u32 kKindLfo = 0;
    static constexpr u32 kKindEnvelope = 1;
    // Scopes: per playing instance, per note or play, per game object, global.
    static constexpr u32 kScopeInstance = 0;
    static constexpr u32 kScopeNote = 1;
    static constexpr u32 kScopeGameObject = 2;
    static constexpr u32 kScopeGlobal = 3;

    // An LFO (kind 0) or an envelope (kind 1) in the modulators table; null for another kind or out of memory.
    static CAuModulator* Create(u32 id, u32 kind);
    ~CAuModulator() override;

    // Reads {id; property bundle; ranged bundle; u16 curve count, curves}: 1; 7 for a record that ends early; 52
    // out of memory. Curves the game-parameter manager refuses leave their property undriven.
    AuResult ReadBankRecord(const u8* payload, u32 size);

    u32 ModulatorKind() const { return m_kind; }
    u32 GetScope() const;
    // Envelopes: whether the plays using an instance stop when it ends.
    bool StopsAtEnd() const;
    // Envelopes restart an existing instance on a new trigger; LFOs keep running.
    bool RetriggersExisting() const { return m_kind == kKindEnvelope; }
    // Whether a play starts an instance: LFOs on any play but a note-off; envelopes by their trigger property (0
    // never by MIDI, 1 on play, 2 on note-off only).
    bool IsTriggeredBy(const AuModulatorTrigger& trigger) const;
    // The key a play's instance lives under: the play's key with the fields finer than the scope made wildcards.
    AuGameParamKey ReduceKey(const AuGameParamKey& key) const;
    // Fills an envelope's per-instance settings for key (times in samples at the output rate); the start level is
    // the instance's current value held to 0..1.
    void ComputeEnvelopeParams(AuEnvelopeEntry& entry, f32 currentValue, const AuGameParamKey& key) const;
    // Fills an LFO's per-instance settings for key and sets its oscillator up at 48,000 Hz.
    void ComputeLfoParams(AuLfoEntry& entry, const AuGameParamKey& key) const;
    // A game parameter moved one of the modulator's driven properties (42-55) for key: its instances there
    // take the new value.
    void ModulatorParamChanged(u32 property, f32 output, const AuGameParamKey& key) override;
    // Bit b: property 42 + b is driven by a game parameter.
    u64 SubscriptionBits() const { return m_subscribed; }
    // Whether instances may render one value per sample: set once a volume or make-up curve follows the modulator.
    bool AudioRateAllowed() const { return m_audioRate; }
    void SetAudioRateAllowed() { m_audioRate = true; }

private:
    CAuModulator(u32 id, u32 kind) : CAuIndexable(id, EAuIndexKind::Modulator), m_kind(kind) {}
    // A property's value for an instance under key: the bank's or the default, replaced by its game parameter's
    // output when one drives it, plus the random offset of its range.
    f32 Value(u8 id, const AuGameParamKey& key) const;
    static f32 DefaultValue(u8 id);
    static u32 Samples(f32 seconds);

    u32 m_kind;
    CAuPropertyBundle m_properties;
    CAuPropertyBundle m_ranged;
    u64 m_subscribed = 0;
    bool m_audioRate = false;
};
} // namespace NZyrEngine
