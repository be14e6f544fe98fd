/*
 * Turns the controls of several input devices into action values with press, hold, release and
 * repeat states. Binding creates actions in key order and gives each a contiguous run in one
 * shared binding list. Update has PrepareReads look up every slot, then Evaluate combines an
 * action's bindings, advances its timers and stores the answer GetValue returns. The key, action
 * and readable arrays must stay in step, and bindings name slots by index, so moving a slot means
 * renumbering them.
 */
#include "engine/input_action_map.h"

#include "containers/logging.h"
#include "engine/input_devices.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Stands for no focus action and for no scheduled repeat; as the largest u64, no held time exceeds
// it.
constexpr u64 kNone = ~0ull;

// One control read through the device's call, returned by value so that the caller's locals stay in registers.
struct SControlRead
{
    f32 value;
    bool active;
};

[[gnu::noinline]] SControlRead ReadControl(const CInputDevice* device, i32 control)
{
    bool active = false;
    const f32 value = device->GetValueAndActivity(control, active);
    return SControlRead{value, active};
}
constexpr u64 kInitialActionCapacity = 256;
constexpr u64 kInitialSlotCapacity = 8;
} // namespace

CInputActionMap::CInputActionMap(CInputDevice* device)
{
    m_slots.reserve(kInitialSlotCapacity);
    m_keys.reserve(kInitialActionCapacity);
    m_actions.reserve(kInitialActionCapacity);
    m_readable.reserve(kInitialActionCapacity);
    m_bindings.reserve(kInitialActionCapacity);
    if (device != nullptr)
        SetDevice(device, 0);
}

u64 CInputActionMap::AddDevice(CInputDevice* device, bool reuse)
{
    const SDeviceSlot filled{device, device != nullptr ? device->GetInstanceName() : CSymbol64()};
    if (reuse)
        for (u64 i = 0; i < m_slots.size(); ++i)
        {
            if (m_slots[i].device == device)
                return i;
            if (m_slots[i].device == nullptr)
            {
                m_slots[i] = filled;
                return i;
            }
        }
    m_slots.push_back(filled);
    return m_slots.size() - 1;
}

// Bindings are left alone, so those already made to this slot read the new device from the next
// update on.
void CInputActionMap::SetDevice(CInputDevice* device, u64 slot)
{
    if (slot >= m_slots.size())
        m_slots.resize(slot + 1, SDeviceSlot{nullptr, CSymbol64()});
    m_slots[slot] = SDeviceSlot{device, device != nullptr ? device->GetInstanceName() : CSymbol64()};
}

// A null device matches the empty slots. Actions stay even when they lose their last binding, so
// m_focus remains right; compacting can make slot numbers kept by a caller stale.
void CInputActionMap::RemoveDevice(CInputDevice* device, bool compact)
{
    for (u64 slot = 0; slot < m_slots.size();)
    {
        if (m_slots[slot].device != device)
        {
            ++slot;
            continue;
        }
        // The slot's bindings go; the list closes up action by action.
        u64 write = 0;
        for (SAction& action : m_actions)
        {
            // The old start is saved because the copying below still reads from it. write never
            // passes the entry being read, so the list closes up in place: runs with slots [0,1]
            // and [1,0] become [0] and [0] when slot 1 goes, starting at 0 and 1.
            const u64 first = action.first;
            action.first = write;
            u32 kept = 0;
            for (u32 i = 0; i < action.bindingCount; ++i)
                if (m_bindings[first + i].slot != slot)
                {
                    m_bindings[write++] = m_bindings[first + i];
                    ++kept;
                }
            action.bindingCount = kept;
        }
        m_bindings.resize(write);
        if (!compact)
        {
            m_slots[slot] = SDeviceSlot{nullptr, CSymbol64()};
            ++slot;
            continue;
        }
        // The last slot takes this one's place; the slot is looked at again since it now holds another device.
        const u64 last = m_slots.size() - 1;
        for (SBinding& binding : m_bindings)
            if (binding.slot == last)
                binding.slot = slot;
        m_slots[slot] = m_slots[last];
        m_slots.pop_back();
    }
}

u64 CInputActionMap::FindOrInsert(CSymbol64 key)
{
    bool found = false;
    const u64 position = Locate(key, found);
    if (found)
        return position;
    // Inserting moves the actions after it: the focus index follows its action.
    if (m_focus != kNone && m_focus >= position)
        ++m_focus;
    SAction fresh;
    fresh.key = key.Value();
    // A fresh action owns no bindings; taking the start of the action it displaces keeps the runs
    // in key order, as Bind needs when it shifts later starts.
    fresh.first = position < m_actions.size() ? m_actions[position].first : m_bindings.size();
    if (m_repeatDelay != 0.0f || m_repeatMinInterval != 0.0f)
        fresh.nextRepeatTime = static_cast<u64>(m_repeatDelay);
    const auto offset = static_cast<std::ptrdiff_t>(position);
    // One index serves all three arrays, so they grow at the same offset. References to actions
    // taken earlier are invalid afterwards.
    m_keys.insert(m_keys.begin() + offset, key.Value());
    m_actions.insert(m_actions.begin() + offset, fresh);
    m_readable.insert(m_readable.begin() + offset, 0.0f);
    return position;
}

bool CInputActionMap::Bind(CSymbol64 key, i32 control, u64 slot)
{
    const u64 index = FindOrInsert(key);
    SAction& action = m_actions[index];
    for (u32 i = 0; i < action.bindingCount; ++i)
        if (m_bindings[action.first + i].control == control && m_bindings[action.first + i].slot == slot)
            return true;
    if (action.bindingCount >= kInputActionMaxBindings)
    {
        LogLevel(kLogWarning, "Input action map: action %llu already has %u bindings; binding control %d refused",
                 static_cast<unsigned long long>(key.Value()), kInputActionMaxBindings, control);
        return false;
    }
    m_bindings.insert(m_bindings.begin() + static_cast<std::ptrdiff_t>(action.first + action.bindingCount),
                      SBinding{control, slot});
    ++action.bindingCount;
    // The list grew by one inside this action's run; without the shift, later actions would read a
    // neighbour's binding.
    for (u64 later = index + 1; later < m_actions.size(); ++later)
        ++m_actions[later].first;
    PrepareReads();
    Evaluate(index, 0);
    // With no hold threshold, a control that is already down makes the action held right here.
    // Dropping the mark but keeping the held flag means the next update does not report a press
    // either.
    action.flags &= ~kFlagPressed;
    return true;
}

bool CInputActionMap::BindDevice(CSymbol64 key, CInputDevice* device, i32 control)
{
    return Bind(key, control, AddDevice(device, true));
}

bool CInputActionMap::BindDevice(CSymbol64 key, CInputDevice* device, CSymbol64 control)
{
    return BindDevice(key, device, device != nullptr ? device->FindControl(control) : -1);
}

void CInputActionMap::PrepareReads()
{
    m_reads.resize(m_slots.size());
    for (u64 i = 0; i < m_slots.size(); ++i)
    {
        SSlotRead& read = m_reads[i];
        read.device = m_slots[i].device;
        // Only the read entry loses its device, not the slot: a layer word of 2 against mask 1
        // gives 0, and such bindings are skipped until the bits meet.
        if (read.device != nullptr && (read.device->GetLayerWord() & m_groupMask) == 0)
            read.device = nullptr;
        read.values = read.device != nullptr ? read.device->GetValueArray(read.count, read.connected) : nullptr;
        // A device that is not connected reads 0 everywhere: an empty array says so without a test per binding.
        if (!read.connected)
            read.count = 0;
    }
}

// Works from m_reads, so PrepareReads must have run since the slots last changed. The old held
// flag is saved before the flags are rewritten, because press and release come from comparing the
// two.
void CInputActionMap::Evaluate(u64 index, u64 elapsed)
{
    SAction& action = m_actions[index];
    const SBinding* bindings = m_bindings.data() + action.first;
    const SSlotRead* reads = m_reads.data();
    const u64 readCount = m_reads.size();
    f32 value = 0.0f;
    bool allActive = true;
    for (u32 i = 0; i < action.bindingCount; ++i)
    {
        const SBinding& binding = bindings[i];
        if (binding.slot >= readCount || reads[binding.slot].device == nullptr)
            continue;
        const SSlotRead& slot = reads[binding.slot];
        bool active = slot.connected;
        f32 read = 0.0f;
        // Without a value array the device is asked for each control. With one, the index is
        // compared as unsigned, so control -1 becomes 4294967295, fails the bound and reads 0.
        if (slot.values == nullptr)
        {
            const SControlRead control = ReadControl(slot.device, binding.control);
            read = control.value;
            active = control.active;
        }
        else if (static_cast<u32>(binding.control) < slot.count)
            read = slot.values[binding.control];
        // A value that is not a number never wins; a tie takes the later binding.
        const bool takes = !(std::fabs(value) > std::fabs(read)) && read == read;
        // Only magnitudes are compared, but the sign is kept: readings of 0.5 and -0.7 give -0.7,
        // and 0.5 followed by -0.5 gives -0.5.
        value = takes ? read : value;
        allActive &= active;
    }
    action.value = value;
    action.flags = allActive ? action.flags | kFlagAllActive : action.flags & ~kFlagAllActive;
    const bool wasHeld = (action.flags & kFlagHeld) != 0;
    action.previousHeldTime = action.heldTime;
    action.flags &= ~(kFlagPressed | kFlagHeld);

    // Both limits are exclusive, so exactly 0.4 is active. At rest the held time and the repeat
    // schedule start over; kNone, meaning repeat is off, is left as it is.
    if (value > -kInputPressThreshold && value < kInputPressThreshold)
    {
        action.heldTime = 0;
        if (action.nextRepeatTime != kNone)
            action.nextRepeatTime = static_cast<u64>(m_repeatDelay) + action.holdThreshold;
    }
    else if ((action.flags & kFlagRange) == 0 || (action.rangeMinimum <= value && value <= action.rangeMaximum))
    {
        action.heldTime = action.previousHeldTime + elapsed;
        if (action.heldTime >= action.holdThreshold)
            action.flags |= kFlagHeld;
        // With a delay of 500000, a minimum of 100000, an acceleration of 0.5 and no hold
        // threshold, repeats fall due once the held time passes 500000, 750000, 875000 and 975000:
        // the interval shrinks to 250000, 125000 and 62500, the last raised to the minimum. One
        // evaluation gives at most one repeat.
        if ((m_repeatDelay != 0.0f || m_repeatMinInterval != 0.0f) && action.nextRepeatTime < action.heldTime)
        {
            m_focus = index;
            action.flags |= kFlagPressed;
            m_repeatInterval *= m_repeatAcceleration;
            action.nextRepeatTime += static_cast<u64>(std::max(m_repeatInterval, m_repeatMinInterval));
        }
    }
    else
        action.flags |= wasHeld ? kFlagHeld : 0u;

    // An active value outside the range has kept its earlier held state: with a range of 0.5 to
    // 0.8, moving from 0.6 to 0.9 stays held. The last branch leaves a repeat's press mark
    // standing.
    const bool held = (action.flags & kFlagHeld) != 0;
    if (!wasHeld && held)
        action.flags |= kFlagPressed;
    else if (wasHeld && !held)
        action.flags |= kFlagReleased;
    else
        action.flags &= ~kFlagReleased;
    m_readable[index] = ReadableValue(action);
}

f32 CInputActionMap::ReadableValue(const SAction& action)
{
    if (action.holdThreshold != 0)
        return (action.flags & kFlagHeld) != 0 ? action.value : 0.0f;
    if ((action.flags & kFlagRange) != 0)
        return action.rangeMinimum <= action.value && action.value <= action.rangeMaximum ? action.value : 0.0f;
    return action.value;
}

void CInputActionMap::Update(u64 elapsedMicroseconds)
{
    PrepareReads();
    bool anyHeld = false;
    for (u64 i = 0; i < m_actions.size(); ++i)
    {
        // While one action repeats, the others are not evaluated and keep their last values and
        // flags.
        if (m_focus != kNone && m_focus != i)
            continue;
        Evaluate(i, elapsedMicroseconds);
        anyHeld = anyHeld || (m_actions[i].flags & kFlagHeld) != 0;
    }
    // Only evaluated actions count, so the end of the focus action's hold frees the others from
    // the next update on, and the next repeat starts from the full delay.
    if (!anyHeld)
    {
        m_focus = kNone;
        m_repeatInterval = m_repeatDelay;
    }
}

i32 CInputActionMap::GetAxisSign(CSymbol64 key) const
{
    const f32 value = GetValue(key);
    return value > kInputPressThreshold ? 1 : (value < -kInputPressThreshold ? -1 : 0);
}

bool CInputActionMap::WasPressed(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr && (action->flags & kFlagPressed) != 0;
}

bool CInputActionMap::WasReleased(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr && (action->flags & kFlagReleased) != 0;
}

bool CInputActionMap::AreBindingsActive(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr && (action->flags & kFlagAllActive) != 0;
}

bool CInputActionMap::HeldFor(CSymbol64 key, u64 microseconds) const
{
    const SAction* action = Find(key);
    return action != nullptr && action->heldTime >= microseconds + action->holdThreshold;
}

bool CInputActionMap::ConsumeHeldFor(CSymbol64 key, u64 microseconds)
{
    SAction* action = Find(key);
    if (action == nullptr || action->heldTime < microseconds + action->holdThreshold)
        return false;
    // Evaluate adds to this field, so the next update counts up from 0.
    action->heldTime = 0;
    return true;
}

void CInputActionMap::SetHoldThreshold(CSymbol64 key, u64 microseconds)
{
    const u64 index = FindOrInsert(key);
    m_actions[index].holdThreshold = microseconds;
    // GetValue answers from this stored value, so it is recomputed here instead of waiting for
    // Update.
    m_readable[index] = ReadableValue(m_actions[index]);
}

void CInputActionMap::SetRange(CSymbol64 key, f32 minimum, f32 maximum)
{
    const u64 index = FindOrInsert(key);
    SAction& action = m_actions[index];
    action.flags |= kFlagRange;
    action.rangeMinimum = minimum;
    action.rangeMaximum = maximum;
    m_readable[index] = ReadableValue(action);
}

void CInputActionMap::SetRepeat(f32 initialDelay, f32 minInterval, f32 acceleration)
{
    // Negative and not-a-number arguments become 0, as std::max keeps its first argument when the
    // comparison fails.
    m_repeatDelay = std::max(0.0f, initialDelay);
    m_repeatMinInterval = std::max(0.0f, minInterval);
    m_repeatAcceleration = std::max(0.0f, acceleration);
    m_repeatInterval = m_repeatDelay;
    // A fresh action has no repeat time; with repeat on each one starts counting from the delay.
    const bool on = m_repeatDelay != 0.0f || m_repeatMinInterval != 0.0f;
    for (SAction& action : m_actions)
        action.nextRepeatTime = on ? static_cast<u64>(m_repeatDelay) + action.holdThreshold : kNone;
}

u32 CInputActionMap::CountBindings(CSymbol64 key) const
{
    const SAction* action = Find(key);
    return action != nullptr ? action->bindingCount : 0;
}

const CInputActionMap::SAction* CInputActionMap::Find(CSymbol64 key) const
{
    bool found = false;
    const u64 position = Locate(key, found);
    return found ? &m_actions[position] : nullptr;
}

CInputActionMap::SAction* CInputActionMap::Find(CSymbol64 key)
{
    return const_cast<SAction*>(static_cast<const CInputActionMap*>(this)->Find(key));
}
} // namespace NZyrEngine
