/*
 * Sorts attached joysticks into pad families and runs the thread that lists them for another
 * thread to take. Run builds each list in a local copy and holds the spin lock only while
 * numbering it and copying it to the shared list. Take and GetSequence use the same lock, so a
 * reader gets a whole list with its matching number.
 */
#include "input/pad_enumerator.h"

#include <SDL.h>

#include <algorithm>

namespace NZyrEngine
{
namespace
{
struct SUsbId
{
    u16 vendor;
    u16 product;
};
constexpr SUsbId kDirectInputPads[] = {{0x0810, 0x0001}, {0x054C, 0x0268}};
// The longest sleep between two looks at the running flag, so that stopping never waits a whole period.
constexpr u32 kSleepSlice = 5;
} // namespace

EPadFamily ClassifyPad(u16 vendor, u16 product, i32 controllerType)
{
    // The id table is searched first, so a pad in it is DirectInput whatever controller type SDL
    // gives it.
    for (const SUsbId& id : kDirectInputPads)
        if (id.vendor == vendor && id.product == product)
            return kPadDirectInput;
    switch (controllerType)
    {
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return kPadXInput;
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return kPadDualShock;
    default:
        return kPadPassedOver;
    }
}

void CPadEnumerator::Lock()
{
    for (;;)
    {
        // Waits on a plain load and tries the exchange only when the lock looks free. The weak
        // exchange may fail without cause, hence the outer loop.
        while (m_spin.load(std::memory_order_relaxed) != 0)
            CSysThread::Pause();
        u32 expected = 0;
        if (m_spin.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }
}

void CPadEnumerator::Unlock()
{
    // The release pairs with the acquire in Lock, so the next holder sees the finished list.
    m_spin.store(0, std::memory_order_release);
}

void CPadEnumerator::Enumerate(SPadList& list)
{
    list.count = 0;
    // The joystick list may change under the main thread's event pump; SDL's lock keeps it whole while listed.
    SDL_LockJoysticks();
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count && list.count < kPadListCapacity; ++i)
    {
        // The slot is filled before the pad is judged; a joystick that is passed over leaves the
        // count alone and its slot is reused.
        SFoundPad& pad = list.pads[list.count];
        pad.instance = SDL_JoystickGetDeviceInstanceID(i);
        pad.vendor = SDL_JoystickGetDeviceVendor(i);
        pad.product = SDL_JoystickGetDeviceProduct(i);
        pad.family = SDL_IsGameController(i) ? ClassifyPad(pad.vendor, pad.product, SDL_GameControllerTypeForIndex(i))
                                             : kPadPassedOver;
        if (pad.instance >= 0 && pad.family != kPadPassedOver)
            ++list.count;
    }
    SDL_UnlockJoysticks();
}

void CPadEnumerator::Run()
{
    SPadList local;
    while (KeepRunning())
    {
        // While SDL's joystick subsystem is down nothing is posted and the sequence stands still.
        if (SDL_WasInit(SDL_INIT_JOYSTICK) != 0)
        {
            Enumerate(local);
            Lock();
            local.sequence = m_shared.sequence + 1;
            m_shared = local;
            Unlock();
        }
        // A period of 12 sleeps 5, 5 and 2 milliseconds.
        for (u32 slept = 0; slept < m_period.load(std::memory_order_relaxed) && KeepRunning(); slept += kSleepSlice)
            Sleep(std::min(kSleepSlice, m_period.load(std::memory_order_relaxed) - slept));
    }
}

bool CPadEnumerator::Take(u64 lastSequence, SPadList& out)
{
    Lock();
    const bool fresh = m_shared.sequence != lastSequence;
    if (fresh)
        out = m_shared;
    Unlock();
    return fresh;
}

u64 CPadEnumerator::GetSequence()
{
    Lock();
    const u64 sequence = m_shared.sequence;
    Unlock();
    return sequence;
}

bool CPadEnumerator::WaitForSequence(u64 sequence, u32 timeoutMilliseconds)
{
    // Counts sleeps of one millisecond and not clock time, so the real wait can run longer.
    for (u32 waited = 0;; ++waited)
    {
        if (GetSequence() >= sequence)
            return true;
        if (waited >= timeoutMilliseconds || IsStopped())
            return false;
        Sleep(1);
    }
}
} // namespace NZyrEngine
