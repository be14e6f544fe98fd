/*
 * Decides for each trophy request whether to ignore it, send it to the platform or hold it back.
 * Load has to run first: it builds the cache that the lookups read, starts the service and starts
 * the spacing clock. Unlock does the deciding, UnlockIfReached puts a progress test before it, and
 * Pump feeds held requests back through it, at most one a call.
 */
#include "game/qorvale/trophy_table.h"

#include "containers/error.h"
#include "os/time_source.h"

namespace NZyrEngine
{
namespace
{
// The unlocked set's index pages hold this many entries; the queue grows by this many requests.
constexpr u32 kUnlockedPageEntries = 256;
constexpr u64 kPendingGrowStep = 32;

// Key of a (trophy, user) pair in the unlocked set: the trophy symbol plus the user index, wrapping.
u64 UnlockKey(u32 userIndex, CSymbol64 trophy)
{
    return trophy.Value() + userIndex;
}
} // namespace

CQorTrophyTable::CQorTrophyTable(CQorTrophyService* service, ClockFn clock)
    : m_service(service), m_clock(clock != nullptr ? clock : &GetTimeMilliseconds),
      m_unlocked(SSymbolHashTableSettings{0, kUnlockedPageEntries}), m_pending(kPendingGrowStep)
{
}

CQorTrophyTable::~CQorTrophyTable()
{
    // The service is shut down but not deleted, and only when Load has started it.
    if (m_service != nullptr && m_serviceStarted)
        m_service->Shutdown();
}

void CQorTrophyTable::Load(const char* configPath)
{
    if (const ErrCode code = m_config.LoadFile(configPath, 0); code != kOk)
        ReportError(code, kLogError);
    if (const ErrCode code = m_config.BuildCache(); code != kOk)
        ReportError(code, kLogError);
    if (m_service != nullptr && !m_serviceStarted)
    {
        m_service->Initialize();
        m_serviceStarted = true;
    }
    m_lastUnlockMs = m_clock();
}

ErrCode CQorTrophyTable::Unlock(u32 userIndex, CSymbol64 trophy)
{
    const u64 key = UnlockKey(userIndex, trophy);
    // Both ignored cases are settled before the spacing test, so they neither fill the queue nor
    // restart the wait.
    if (m_unlocked.FindEntry(key) != nullptr)
        return kOk;
    if (m_config.GetCachedType(trophy) != kJsonObject)
        return kOk;
    // With the last unlock at 7000 ms, a call at 9500 ms gives 2.5 s and is queued; one at 10100
    // ms gives 3.1 s and goes on.
    if (SecondsSinceLastUnlock() < kTrophyUnlockSpacingSeconds)
    {
        const SQorPendingUnlock request{userIndex, trophy.Value()};
        if (m_pending.Add(request) == nullptr)
            return ZYR_RAISE(kCodeError, "Trophy unlock could not be queued: out of memory.");
        return kOk;
    }
    const char* platformId = m_config.GetCachedString(CSymbol64::Extend(trophy, "|stm"), "");
    if (m_service != nullptr)
        m_service->UnlockTrophy(userIndex, platformId);
    if (m_unlocked.FindOrAdd(key) == nullptr)
        return ZYR_RAISE(kCodeError, "Trophy unlock could not be remembered: out of memory.");
    m_lastUnlockMs = m_clock();
    return kOk;
}

i32 CQorTrophyTable::UnlockIfReached(u32 userIndex, CSymbol64 trophy, f32 progress, ErrCode* code)
{
    const f32 required = m_config.GetCachedFloat(CSymbol64::Extend(trophy, "|required"), 0.0f);
    // Written as a negated comparison so that a NaN progress counts as not reached.
    if (!(progress >= required))
        return 0;
    const ErrCode result = Unlock(userIndex, trophy);
    if (code != nullptr)
        *code = result;
    else
        ReportError(result, kLogError);
    return 1;
}

void CQorTrophyTable::Pump()
{
    // Repeats the spacing test of Unlock; without it, a request taken too early would go to the
    // back of the queue and lose its turn.
    if (m_pending.IsEmpty() || SecondsSinceLastUnlock() < kTrophyUnlockSpacingSeconds)
        return;
    const SQorPendingUnlock request = m_pending[0];
    m_pending.RemoveAt(0);
    ReportError(Unlock(request.userIndex, CSymbol64(request.trophy)), kLogError);
}

bool CQorTrophyTable::IsUnlocked(u32 userIndex, CSymbol64 trophy) const
{
    return m_unlocked.FindEntry(UnlockKey(userIndex, trophy)) != nullptr;
}

f32 CQorTrophyTable::SecondsSinceLastUnlock() const
{
    return static_cast<f32>(m_clock() - m_lastUnlockMs) * 0.001f;
}
} // namespace NZyrEngine
