// The pad enumeration thread: once a period it lists the attached joysticks (under SDL's joystick lock) with their
// USB ids and family, and posts the list with a new sequence number under a spin lock. The main thread takes each
// posted list once (its sequence tells a new list from one already merged) and opens the pads itself.
#pragma once

#include "base/types.h"
#include "os/thread.h"

#include <atomic>

namespace NZyrEngine
{
// How a pad is read.
enum EPadFamily : u32
{
    kPadPassedOver = 0,
    kPadXInput = 1,
    kPadDualShock = 2,
    kPadDirectInput = 3,
};

// The family of a pad by its USB vendor and product ids and SDL's controller type (an SDL_GameControllerType):
// vendor/product 0810/0001 and 054C/0268 are DirectInput pads, Xbox 360 and Xbox One types XInput pads, PS4 and
// PS5 types DualShock pads; everything else is passed over.
EPadFamily ClassifyPad(u16 vendor, u16 product, i32 controllerType);

// Joysticks one list holds at most.
constexpr u32 kPadListCapacity = 32;

struct SFoundPad
{
    i32 instance;
    u16 vendor;
    u16 product;
    EPadFamily family;
};

// One enumeration's result.
struct SPadList
{
    u64 sequence = 0;
    u32 count = 0;
    SFoundPad pads[kPadListCapacity];
};

class CPadEnumerator : public CThread
{
public:
    const char* GetName() const override { return "Pad enumeration"; }
    // Lists the joysticks every period milliseconds until stopped.
    void Run() override;
    // The period between enumerations (taken at the next sleep).
    void SetPeriod(u32 milliseconds) { m_period.store(milliseconds, std::memory_order_relaxed); }
    // Copies the latest list into out when its sequence is not lastSequence; false when nothing new was posted.
    bool Take(u64 lastSequence, SPadList& out);
    // The latest posted sequence (0 before the first enumeration).
    u64 GetSequence();
    // Waits up to timeoutMilliseconds for the posted sequence to reach sequence; false on time-out.
    bool WaitForSequence(u64 sequence, u32 timeoutMilliseconds);

private:
    void Lock();
    void Unlock();
    void Enumerate(SPadList& list);

    std::atomic<u32> m_period{1000};
    std::atomic<u32> m_spin{0};
    SPadList m_shared;
};
} // namespace NZyrEngine
