/*
 * Drives one running instance of a compiled script module through the entry points in its
 * resource's bindings table. The instance owns the context that is handed to nearly every entry
 * point and that carries the clock values, seed, resolver and node array. Activate calls Start and
 * then the three activation entries in order, Update refreshes the clock values before the module
 * runs, and Deactivate tells the module before the base class. A missing resource or a null table
 * entry turns the matching step into a no-op.
 */
#include "script/resource/script_instance.h"

#include "containers/error.h"
#include "containers/symbol64.h"
#include "numerics/random.h"
#include "os/frame_clock.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kRealType = ZYR_SYM("REAL").Value();
constexpr u64 kStringType = ZYR_SYM("STRING").Value();
constexpr u64 kSymbolType = ZYR_SYM("SYMBOL").Value();
constexpr u64 kEventsName = ZYR_SYM("events").Value();
constexpr u64 kEventSlotGrowStep = 32;
} // namespace

CScriptInstance::CScriptInstance() : m_eventSlots(kEventSlotGrowStep)
{
    InitScriptContext(&m_context);
}

CScriptInstance::~CScriptInstance()
{
    m_eventSlots.Free();
}

// Fetched anew by each method instead of being cached, so the table always belongs to the resource
// that Get returns at that moment.
const SScriptBindings* CScriptInstance::Bindings() const
{
    const CScriptResource* resource = Get();
    return resource != nullptr ? &resource->GetBindings() : nullptr;
}

ErrCode CScriptInstance::Activate()
{
    // A failed base activation is released and dropped; the start goes on regardless and kOk is
    // returned.
    ErrCode code = CResourceInstance::Activate();
    ReleaseError(&code);
    Start();
    const SScriptBindings* bindings = Bindings();
    if (bindings != nullptr && bindings->onActivateBegin != nullptr)
        bindings->onActivateBegin(&m_context);
    m_state = kScriptInstanceSignalling;
    if (bindings != nullptr && bindings->onActivateSignal != nullptr)
        bindings->onActivateSignal(&m_context, CSymbol64::kEmpty);
    // Moves on only if the state is still the one set before the signal, so a change made during
    // the call is not overwritten at this point.
    if (m_state == kScriptInstanceSignalling)
        m_state = kScriptInstanceSignalled;
    if (bindings != nullptr && bindings->onActivateEnd != nullptr)
        bindings->onActivateEnd(&m_context);
    m_state = kScriptInstanceActive;
    return kOk;
}

void CScriptInstance::Start()
{
    // Activate has already activated the base class, so this matters when Start is called
    // directly.
    if (!IsActivated())
    {
        ErrCode code = CResourceInstance::Activate();
        ReleaseError(&code);
    }
    const CScriptResource* resource = Get();
    m_context.asset = resource != nullptr ? resource->GetAssetSymbol().Value() : CSymbol64::kEmpty;
    if (const CClock* clock = GetProcessClock(); clock != nullptr)
    {
        m_context.frameStep = clock->step;
        m_context.now = clock->gameTime;
        // Set only here, while Update moves just the step and the current time, so now minus
        // startTime is the game time since the start.
        m_context.startTime = clock->gameTime;
    }
    CRandom* random = GetThreadRandom();
    m_context.seed = random != nullptr ? random->NextU32() : 0;
    const SScriptBindings* bindings = Bindings();
    if (bindings != nullptr && bindings->onStart != nullptr)
        bindings->onStart(&m_context, m_context.seed);
    // Stays 0 when the module has no queryCount, which gives an array with no reserved slots. The
    // scratch pointer only satisfies the signature; what comes back in it is not used.
    i32 count = 0;
    if (bindings != nullptr && bindings->queryCount != nullptr)
    {
        void* scratch = nullptr;
        bindings->queryCount(kEventsName, &scratch, &count);
    }
    // A negative count reserves nothing.
    const u64 slots = count > 0 ? static_cast<u64>(count) : 0;
    m_eventSlots.Free();
    m_eventSlots = CArray<u64>(SArrayParams{slots, 0, GetCurrentAllocator()});
    m_state = kScriptInstanceStarted;
}

ErrCode CScriptInstance::Deactivate()
{
    m_state = kScriptInstanceIdle;
    const SScriptBindings* bindings = Bindings();
    if (bindings != nullptr && bindings->onDeactivate != nullptr)
        bindings->onDeactivate(&m_context);
    return CResourceInstance::Deactivate();
}

void CScriptInstance::Update()
{
    if (const CClock* clock = GetProcessClock(); clock != nullptr)
    {
        m_context.frameStep = clock->step;
        m_context.now = clock->gameTime;
    }
    const SScriptBindings* bindings = Bindings();
    if (bindings != nullptr && bindings->onUpdate != nullptr)
        bindings->onUpdate(&m_context);
}

// Counts the slots whose id is not the free marker. With four slots of which two are free, the
// result is 2. The node array may still be null, which counts as none active.
u64 CScriptInstance::CountActiveNodes()
{
    const SScriptBindings* bindings = Bindings();
    if (bindings == nullptr || bindings->getNodeCount == nullptr)
        return 0;
    const i32 count = bindings->getNodeCount(Get(), &m_context);
    if (count <= 0 || m_context.nodes == nullptr)
        return 0;
    u64 active = 0;
    for (i32 i = 0; i < count; ++i)
        active += m_context.nodes[i].id != kScriptNodeFreeId ? 1 : 0;
    return active;
}

void CScriptInstance::SendEvent(u64 event, u64 symbol1, u64 symbol2, u16 value16, u64 symbol3, u64 value64)
{
    const SScriptBindings* bindings = Bindings();
    if (bindings == nullptr || bindings->postEvent == nullptr)
        return;
    // The padding is zeroed explicitly. The record lives on the stack, so the module must copy
    // whatever it wants to keep after the call.
    const SScriptEvent record = {event, symbol1, symbol2, value16, {0, 0, 0}, symbol3, value64};
    bindings->postEvent(&m_context, &record);
}

void CScriptInstance::SetResolver(void* user, ScriptResolveFn resolve)
{
    m_context.resolve = resolve;
    m_context.resolveUser = user;
}

// The value is passed by address, and the typed setters below point it at their own argument, so
// it is valid only during the call.
void CScriptInstance::SetParameter(u64 name, u64 type, const void* value)
{
    const SScriptBindings* bindings = Bindings();
    if (bindings != nullptr && bindings->setParameter != nullptr)
        bindings->setParameter(&m_context, name, type, value);
}

void CScriptInstance::SetReal(u64 name, f32 value)
{
    SetParameter(name, kRealType, &value);
}

void CScriptInstance::SetString(u64 name, const char* value)
{
    // Passes the address of the pointer, not the text itself: for STRING the module receives a
    // const char** behind the void pointer.
    SetParameter(name, kStringType, &value);
}

void CScriptInstance::SetSymbol(u64 name, u64 value)
{
    SetParameter(name, kSymbolType, &value);
}
} // namespace NZyrEngine
