/*
 * Bindings and values live apart here: FindControl hands out an index for a control code, and
 * GetValue turns that index back into the code before it reads the control's record. Writers start
 * ramps through SetControlRamp or SetControlTo, which set a record's value at once and leave the
 * movement to Advance. Until Advance runs, readers see the ramp's start value, so the first read
 * after a write gets exactly what was written.
 */
#include "game/qorvale/client/bot_input_device.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Never reset, so device names keep counting across matches.
std::atomic<u64> g_botDeviceCounter{0};

CSymbol64 MakeDeviceName()
{
    char text[48];
    // fetch_add returns the count before the increment, so the first device gets 0. The longest
    // text is 13 + 20 digits + 1 characters, which fits the buffer with its terminator.
    std::snprintf(text, sizeof(text), "QorBotDevice[%llu]",
                  static_cast<unsigned long long>(g_botDeviceCounter.fetch_add(1, std::memory_order_relaxed)));
    return CSymbol64(CSymbol64::HashString(text));
}
} // namespace

CQorBotInputDevice::CQorBotInputDevice(u32 slot)
    : CInputDevice(kQorBotDeviceKind, static_cast<i64>(slot)), m_controls(SSymbolHashTableSettings{0, 256})
{
    m_instanceName = MakeDeviceName();
    m_layerWord = 1;
}

u64 CQorBotInputDevice::GetConstructionCount()
{
    return g_botDeviceCounter.load(std::memory_order_relaxed);
}

bool CQorBotInputDevice::IsConnected() const
{
    return m_deviceIndex >= 0 && m_deviceIndex < 8;
}

i32 CQorBotInputDevice::FindControl(CSymbol64 control) const
{
    // Codes are only ever appended, so an index handed out earlier keeps naming the same control.
    for (u64 i = 0; i < m_bindingCodes.size(); ++i)
        if (m_bindingCodes[i] == control)
            return static_cast<i32>(i);
    m_bindingCodes.push_back(control);
    return static_cast<i32>(m_bindingCodes.size() - 1);
}

CSymbol64 CQorBotInputDevice::GetControlSymbol(i32 index) const
{
    if (index < 0 || static_cast<u64>(index) >= m_bindingCodes.size())
        return CSymbol64();
    return m_bindingCodes[static_cast<u64>(index)];
}

u32 CQorBotInputDevice::GetControlCount() const
{
    // A control that was bound but never written has no record and is not counted.
    return m_controls.Count();
}

f32 CQorBotInputDevice::GetValue(i32 index) const
{
    // Like every input device, a bot that is not connected reads 0.
    if (index < 0 || static_cast<u64>(index) >= m_bindingCodes.size() || !IsConnected())
        return 0.0f;
    return GetControlValue(m_bindingCodes[static_cast<u64>(index)]);
}

const SQorBotControl* CQorBotInputDevice::FindRecord(CSymbol64 code) const
{
    // The table's lookup changes nothing; it only lacks a const overload.
    return const_cast<CSymbolHashTable<SQorBotControl>&>(m_controls).FindEntry(code.Value());
}

f32 CQorBotInputDevice::GetControlValue(CSymbol64 code) const
{
    const SQorBotControl* control = FindRecord(code);
    return control != nullptr ? control->value : 0.0f;
}

void CQorBotInputDevice::SetControlRamp(CSymbol64 code, f32 from, f32 to, f32 duration)
{
    SQorBotControl* control = m_controls.FindOrAdd(code);
    if (control != nullptr)
        StartRamp(*control, from, to, duration);
}

void CQorBotInputDevice::SetControlTo(CSymbol64 code, f32 to, f32 duration)
{
    // With a positive duration the ramp starts at the current value: from 0.25 to 1 over 0.5 s the
    // rate is 1.5 per second. Otherwise start and target are equal, so the value is right at once
    // and nothing is left to ramp.
    SetControlRamp(code, duration > 0.0f ? GetControlValue(code) : to, to, duration);
}

bool CQorBotInputDevice::IsRamping(CSymbol64 code) const
{
    const SQorBotControl* control = FindRecord(code);
    return control != nullptr && (control->value < control->target || control->value > control->target);
}

void CQorBotInputDevice::Advance(f32 seconds)
{
    m_controls.ForEach([seconds](u64, SQorBotControl& control) {
        if (!(control.value < control.target) && !(control.value > control.target))
            return; // at its target (or NaN on a side)
        // The clamps below hold the step between the current value and the target: at value 0,
        // target 1 and rate 4, a step of 0.3 s gives 1.2 and is cut to 1, while a negative step
        // leaves the value where it was.
        const f32 moved = control.value + control.rate * seconds;
        if (control.value < control.target)
            control.value = std::min(std::max(moved, control.value), control.target);
        else
            control.value = std::min(std::max(moved, control.target), control.value);
    });
}
} // namespace NZyrEngine
