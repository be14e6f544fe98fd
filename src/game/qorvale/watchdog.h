#pragma once

#include "base/types.h"
#include "os/sync.h"
#include "os/thread.h"

#include <atomic>

namespace NZyrEngine
{
// Stage name of a watchdog that no guard has touched yet.
inline constexpr const char* kWatchdogInitialStage = "<not set>";
// How long the watchdog sleeps between looks while nothing is reported, in milliseconds.
constexpr u32 kWatchdogWakePeriodMs = 100;
// How long the watchdog sleeps after it reported an overrun, in milliseconds.
constexpr u32 kWatchdogReportedWakePeriodMs = 10000;

// The thread that follows which frame stage the main thread is in. Every
// guarded entry kicks it on entry and on exit; it wakes ten times a second,
// restarts its stopwatch after a kick and compares the time since the last
// kick with the overrun threshold. The threshold is +infinity, so no stage
// ever counts as overrun: the thread runs, is kicked and is stopped.
class CQorWatchdogThread : public CThread
{
public:
    // A watchdog that is not started, at the stage "<not set>"; its wake event is made here.
    CQorWatchdogThread();
    // Stops a thread that still runs, then closes the wake event.
    ~CQorWatchdogThread() override;

    // The process's watchdog, made on first use.
    static CQorWatchdogThread& Instance();

    // Starts the thread unless it was ever started; a stopped watchdog is not started again. A start that the OS
    // refuses, or a missing wake event, leaves it unstarted, so the next call tries again.
    void EnsureStarted();
    // Asks the thread to end and wakes it; does not wait.
    void RequestStop();
    // Asks the thread to end when it runs, then waits until no thread of the watchdog runs.
    void StopAndWait();
    // The thread body: looks at the stage every wake period until asked to stop.
    void Run() override;

    // The name of the stage the guarded thread is in (static text).
    const char* GetStageName() const;
    // True while a stage change waits for the thread to see it.
    bool IsKickPending() const;
    // True after an overrun was reported for the current stage.
    bool IsOverrunReported() const;
    // The wait the thread uses after its current look, in milliseconds.
    u32 GetWakePeriodMs() const;

private:
    friend struct SQorWatchdogStage;

    // Makes name the current stage and kicks the thread.
    void SetStage(const char* name);

    SysEventHandle m_wakeEvent = nullptr;
    mutable std::atomic<u32> m_lock{0};
    // Written under the lock; a guard reads it unlocked, once, before it takes the lock.
    std::atomic<const char*> m_stageName{kWatchdogInitialStage};
    i32 m_kick = 0;
    i32 m_reported = 0;
    // 1 from a start until a stop request.
    std::atomic<i32> m_running{0};
    char m_report[256] = {};
};

// Frame-stage guard: made at the top of a per-frame entry with the entry's
// name (static text), it makes that name the watchdog's stage and puts back
// the stage that was current before when the entry returns. Both count as kicks.
struct SQorWatchdogStage
{
    // Enters stageName on the process's watchdog.
    explicit SQorWatchdogStage(const char* stageName) : SQorWatchdogStage(CQorWatchdogThread::Instance(), stageName) {}
    // Enters stageName on a given watchdog.
    SQorWatchdogStage(CQorWatchdogThread& owner, const char* stageName);
    // Puts the saved stage back and kicks the watchdog.
    ~SQorWatchdogStage();
    SQorWatchdogStage(const SQorWatchdogStage&) = delete;
    SQorWatchdogStage& operator=(const SQorWatchdogStage&) = delete;

    const char* savedStageName;
    CQorWatchdogThread* watchdog;
};
} // namespace NZyrEngine
