// The input device a bot plays through. Its controls are written by the bot's actions as timed ramps (a start
// value, a target and a rate per second) and advanced once per frame after the player's action map has read the
// device, so everything downstream of the map treats a bot's input exactly like a human's. A control's code is
// the symbol of its name; the map binds controls by an i32 index, so the device keeps a table of the codes it has
// been asked for (filled at binding) apart from its control records, which are created on the first write.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "engine/input_devices.h"

#include <limits>
#include <vector>

namespace NZyrEngine
{
// The device kind of every bot device.
constexpr CSymbol64 kQorBotDeviceKind = ZYR_SYM("QorBotDevice");
// The ramp length factor for holding a button t seconds: a ramp from 1 to 0 over t × this stays at or above the
// action map's press threshold (0.4) for t seconds.
constexpr f32 kQorBotHoldRampFactor = 1.6666666f;
// Ramps shorter than this (seconds) reach their target at the next advance.
constexpr f32 kQorBotShortestRamp = 1.1920929e-7f;

// The buttons a bot's actions press, by role; kQorBotButtonCodes holds each one's control code.
enum class EQorBotButton : u8
{
    kJump,
    kShoot,
    kShield,
    kCharge,
    kGrab,
    kPower,
    kCount
};
constexpr CSymbol64 kQorBotButtonCodes[] = {ZYR_SYM("Jump"),   ZYR_SYM("Shoot"), ZYR_SYM("Shield"),
                                            ZYR_SYM("Charge"), ZYR_SYM("Grab"),  ZYR_SYM("Power")};
static_assert(sizeof(kQorBotButtonCodes) / sizeof(kQorBotButtonCodes[0]) == static_cast<u32>(EQorBotButton::kCount));

// One control of a bot device.
struct SQorBotControl
{
    f32 value;  // what the device reports
    f32 target; // where the control moves
    f32 rate;   // change per second toward target; ±inf reaches it at the next advance
};

class CQorBotInputDevice : public CInputDevice
{
public:
    // The device of a bot slot (0..7), named "QorBotDevice[N]" with N a process-wide construction count.
    explicit CQorBotInputDevice(u32 slot);
    ~CQorBotInputDevice() override = default;
    CQorBotInputDevice(const CQorBotInputDevice&) = delete;
    CQorBotInputDevice& operator=(const CQorBotInputDevice&) = delete;

    // True while the slot is 0..7.
    bool IsConnected() const override;
    // The bot now plays the slot (a slot change moved it).
    void SetSlot(u32 slot) { m_deviceIndex = static_cast<i64>(slot); }
    // Nothing to read: the bot's actions write the controls.
    void Update() override {}
    void UpdateForWindow(void*) override {}
    // The index of the control code in the device's binding table, added when new (never -1).
    i32 FindControl(CSymbol64 control) const override;
    // The code at a binding-table index; the empty symbol outside the table.
    CSymbol64 GetControlSymbol(i32 index) const override;
    // Number of control records written so far.
    u32 GetControlCount() const override;
    // The value of the control at a binding-table index; 0 for an index outside the table or a control never
    // written (nothing is created).
    f32 GetValue(i32 index) const override;
    // Same as IsConnected.
    bool IsActive(i32) const override { return IsConnected(); }

    // The value of the control with code; 0 when it was never written.
    f32 GetControlValue(CSymbol64 code) const;
    // Starts a ramp of the control from `from` to `to` over duration seconds (below 2^-23: reaches it at the next
    // advance); creates the control on first use.
    void SetControlRamp(CSymbol64 code, f32 from, f32 to, f32 duration);
    // SetControlRamp of the button's control code. The device keeps each button's record once made (records never
    // move and are never removed while the device lives), so a press after the first needs no table lookup.
    void SetButtonRamp(EQorBotButton button, f32 from, f32 to, f32 duration)
    {
        SQorBotControl*& record = m_buttonRecords[static_cast<u32>(button)];
        if (record == nullptr)
        {
            record = m_controls.FindOrAdd(kQorBotButtonCodes[static_cast<u32>(button)]);
            if (record == nullptr)
                return;
        }
        StartRamp(*record, from, to, duration);
    }
    // Ramps the control from its current value to `to` over duration seconds; with duration 0 or less it jumps.
    void SetControlTo(CSymbol64 code, f32 to, f32 duration);
    // True when the control exists and its value differs from its target (false with a NaN on either side).
    bool IsRamping(CSymbol64 code) const;
    // Moves every ramping control by rate × seconds toward its target, never past it and never away from it.
    void Advance(f32 seconds);

    // The process-wide count of bot devices made so far (the N of the next device's name).
    static u64 GetConstructionCount();

private:
    const SQorBotControl* FindRecord(CSymbol64 code) const;
    // Sets a record to a ramp from `from` to `to` over duration seconds.
    static void StartRamp(SQorBotControl& control, f32 from, f32 to, f32 duration)
    {
        control.value = from;
        control.target = to;
        if (duration >= kQorBotShortestRamp)
            control.rate = (to - from) / duration;
        else
            control.rate = to - from >= 0.0f ? std::numeric_limits<f32>::infinity()
                                             : -std::numeric_limits<f32>::infinity();
    }

    CSymbolHashTable<SQorBotControl> m_controls;
    // The record of each button, null until the button's control exists.
    SQorBotControl* m_buttonRecords[static_cast<u32>(EQorBotButton::kCount)] = {};
    mutable std::vector<CSymbol64> m_bindingCodes;
};
} // namespace NZyrEngine
