#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/property_bundle.h"

namespace NZyrEngine
{
// Action kinds: the high byte of the type code.
enum EAuActionKind : u8
{
    kAuKindStop = 0x01,
    kAuKindPause = 0x02,
    kAuKindResume = 0x03,
    kAuKindPlay = 0x04,
    kAuKindMute = 0x06,
    kAuKindUnmute = 0x07,
    kAuKindSetProperty2 = 0x08,
    kAuKindResetProperty2 = 0x09,
    kAuKindSetProperty0 = 0x0A,
    kAuKindResetProperty0 = 0x0B,
    kAuKindSetProperty5 = 0x0C,
    kAuKindResetProperty5 = 0x0D,
    kAuKindSetProperty3 = 0x0E,
    kAuKindResetProperty3 = 0x0F,
    kAuKindUseState = 0x10,
    kAuKindUnuseState = 0x11,
    kAuKindSetState = 0x12,
    kAuKindSetGameParameter = 0x13,
    kAuKindResetGameParameter = 0x14,
    kAuKindSetSwitch = 0x19,
    kAuKindBypassEffects = 0x1A,
    kAuKindResetBypassEffects = 0x1B,
    kAuKindBreak = 0x1C,
    kAuKindTrigger = 0x1D,
    kAuKindSeek = 0x1E,
    kAuKindRelease = 0x1F,
    kAuKindSetProperty4 = 0x20,
    kAuKindPlayEvent = 0x21,
    kAuKindResetPlaylist = 0x22,
    kAuKindResetProperty4 = 0x30,
};

// Action properties: delay (int ms in the bank, samples once loaded), transition time (int ms), play
// probability (float percent).
constexpr u8 kAuPropDelay = 14;
constexpr u8 kAuPropTransition = 15;
constexpr u8 kAuPropProbability = 16;

// Action flag bits besides the fade curve in bits 0-4.
constexpr u8 kAuActionCurveMask = 0x1F;
constexpr u8 kAuActionHasBankId = 0x20;
constexpr u8 kAuActionTargetIsBus = 0x40;

// An action read from a bank record: the common part (target, property bundles) and the part of its kind (fade
// curve, exceptions and the kind's own fields). Every count in the record is checked against the bytes left
// before anything is allocated for it.
class CAuBankAction : public CAuAction
{
public:
    // Makes an action of a known kind with the id and enters it into the index (id 0: never indexed); null for
    // a kind banks may not hold or when memory runs out.
    static CAuBankAction* Create(u16 type, u32 id);
    ~CAuBankAction() override;

    // Stops everything on a game object (null: everything): a stop-all action made for the call (0x0105 or 0x0104)
    // run at once.
    static void StopAll(CAuGameObject* gameObject);

    // Reads the record (an item payload): 1; 7 for a record that ends early; 52 when a bundle can't be had; 2
    // when the exception list can't grow.
    AuResult ReadBankRecord(const u8* record, u32 size);
    void Execute(AuPendingAction& record) override;
    // Result of the last Execute (1, 2 or 15), for tests and the nested-event walk.
    AuResult LastResult() const { return m_lastResult; }
    // The delay in samples; a negative one runs at once.
    u32 GetDelay() override
    {
        const i32 delay = GetIntProperty(kAuPropDelay);
        return delay > 0 ? static_cast<u32>(delay) : 0;
    }
    bool TargetIsBus() const override { return (m_flags & kAuActionTargetIsBus) != 0; }
    u8 Flags() const { return m_flags; }
    u8 Kind() const { return static_cast<u8>(Type() >> 8); }
    u8 Scope() const { return static_cast<u8>(Type()); }
    u32 BankId() const { return m_bankId; }
    u32 TargetBankId() const override { return (m_flags & kAuActionHasBankId) ? m_bankId : ~0u; }
    // A property with its randomisation (int properties: base + min + rounded random share of max - min).
    i32 GetIntProperty(u8 id) const;
    const CAuArray<AuNodeKey>& Exceptions() const { return m_exceptions; }
    u32 GroupId() const { return m_group; }
    u32 ValueId() const { return m_value; }

private:
    CAuBankAction(u16 type, u32 id) : CAuAction(id, type, 0, 0) {}
    AuResult ReadKindPart(CAuItemCursor& cursor);
    AuResult ReadExceptions(CAuItemCursor& cursor);
    void ConvertDelay();
    void ExecutePlay(AuPendingAction& record);
    void ExecuteStopPauseResume(AuPendingAction& record);
    void ExecutePlayEvent(AuPendingAction& record);
    void ExecuteBreak(AuPendingAction& record);
    void ExecuteSeek(AuPendingAction& record);
    // Mute, unmute and the set and reset kinds of volume, pitch, filter and bus-volume values.
    void ExecuteLiveValue(AuPendingAction& record);
    void ExecuteGameParameter(AuPendingAction& record);
    // Effect bypass set on the target, reset on it or on every node holding run-time values.
    void ExecuteBypass(AuPendingAction& record);
    // base + min + a random share of max - min.
    f32 DrawValue() const;

    CAuPropertyBundle m_properties;
    CAuPropertyBundle m_ranged;
    CAuArray<AuNodeKey> m_exceptions{1};
    u8 m_flags = 4;
    u32 m_bankId = ~0u;
    u8 m_active = 0;
    u8 m_pausePending = 1;
    u8 m_valueMode = 2;
    u8 m_bypassTransition = 0;
    f32 m_base = 0;
    f32 m_min = 0;
    f32 m_max = 0;
    u32 m_group = 0;
    u32 m_value = 0;
    u8 m_bypass = 0;
    u32 m_effectMask = 0xFFFFFFFF;
    u8 m_seekRelative = 0;
    u8 m_seekSnap = 0;
    AuResult m_lastResult = kAuSuccess;
};
} // namespace NZyrEngine
