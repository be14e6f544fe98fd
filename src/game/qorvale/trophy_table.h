#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "json/json.h"

namespace NZyrEngine
{
// Least time between two unlock calls to the platform, in seconds.
constexpr f32 kTrophyUnlockSpacingSeconds = 3.0f;

// The platform's trophies service as the trophy table uses it. The online
// services provide it (the "svc_trophy" plug-in module); without one, unlocks
// go nowhere but still count as made.
class CQorTrophyService
{
public:
    virtual ~CQorTrophyService() = default;
    // Loads and starts the platform's trophies module.
    virtual void Initialize() = 0;
    // Stops and unloads the module.
    virtual void Shutdown() = 0;
    // Unlocks the trophy with the platform's identifier platformId for the platform user userIndex.
    virtual void UnlockTrophy(u32 userIndex, const char* platformId) = 0;
};

// One unlock request that came too soon after the previous unlock.
struct SQorPendingUnlock
{
    u32 userIndex;
    u64 trophy;
};

// Turns the game's trophy events into unlock calls on the platform's trophies
// service: reads the trophies from "trophy_config.json", remembers which
// trophies were unlocked for which user while the program runs, and spaces the
// unlock calls at least 3 seconds apart with a first-in, first-out queue. A
// trophy is named by the symbol of its member name in the configuration.
class CQorTrophyTable
{
public:
    // Source of the time in milliseconds.
    using ClockFn = u64 (*)();

    // An empty table over service (null: none) and clock (null: the process clock).
    explicit CQorTrophyTable(CQorTrophyService* service = nullptr, ClockFn clock = nullptr);
    // Shuts the service down, then frees the queue, the unlocked set and the configuration.
    ~CQorTrophyTable();
    CQorTrophyTable(const CQorTrophyTable&) = delete;
    CQorTrophyTable& operator=(const CQorTrophyTable&) = delete;

    // Loads the trophies from the file at configPath (a failure is reported and leaves no trophies), starts the
    // service and takes now as the time of the last unlock.
    void Load(const char* configPath);
    // Unlocks a trophy for a platform user now, or queues the request when the last unlock was less than 3 s
    // ago; names that are not trophies and pairs already unlocked are ignored. An error code when a request
    // could not be queued for lack of memory, else 0.
    ErrCode Unlock(u32 userIndex, CSymbol64 trophy);
    // Unlocks (as Unlock) when progress reaches the trophy's "required" value; 1 when it did, 0 otherwise (also
    // for a progress that is not a number). *code (when given) receives Unlock's result.
    i32 UnlockIfReached(u32 userIndex, CSymbol64 trophy, f32 progress, ErrCode* code = nullptr);
    // Per-frame step: hands the oldest queued request to Unlock once 3 s have passed since the last unlock.
    void Pump();

    // Requests waiting in the queue.
    u64 GetPendingCount() const { return m_pending.Count(); }
    // True once the trophy was unlocked for the user.
    bool IsUnlocked(u32 userIndex, CSymbol64 trophy) const;

private:
    // Seconds since the last unlock call.
    f32 SecondsSinceLastUnlock() const;

    CQorTrophyService* m_service;
    ClockFn m_clock;
    bool m_serviceStarted = false;
    CJson m_config;
    mutable CSymbolHashTable<u8> m_unlocked;
    CArray<SQorPendingUnlock> m_pending;
    u64 m_lastUnlockMs = 0;
};
} // namespace NZyrEngine
