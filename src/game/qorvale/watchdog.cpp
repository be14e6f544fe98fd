#include "game/qorvale/watchdog.h"

#include "base/spin_word.h"
#include "containers/fixed_string.h"
#include "os/time_source.h"

#include <limits>

namespace NZyrEngine
{
namespace
{
// Seconds without a kick after which a stage counts as overrun: never.
constexpr f32 kOverrunThresholdSeconds = std::numeric_limits<f32>::infinity();
} // namespace

CQorWatchdogThread::CQorWatchdogThread()
{
    CSysEvent::Create(&m_wakeEvent, false, false);
}

CQorWatchdogThread::~CQorWatchdogThread()
{
    // The base class requires a stopped thread; an owner that forgot to stop the watchdog gets it stopped here.
    StopAndWait();
    CSysEvent::Close(&m_wakeEvent);
}

CQorWatchdogThread& CQorWatchdogThread::Instance()
{
    static CQorWatchdogThread instance;
    return instance;
}

void CQorWatchdogThread::EnsureStarted()
{
    if (IsStarted())
        return;
    // Without its event the thread could neither pause between looks nor be woken to stop.
    if (m_wakeEvent == nullptr && CSysEvent::Create(&m_wakeEvent, false, false) == nullptr)
        return;
    m_running.store(1, std::memory_order_release);
    if (!Start(0))
        m_running.store(0, std::memory_order_release);
}

void CQorWatchdogThread::RequestStop()
{
    m_running.store(0, std::memory_order_release);
    CSysEvent::Set(&m_wakeEvent);
}

void CQorWatchdogThread::StopAndWait()
{
    if (m_running.load(std::memory_order_acquire) != 0)
        RequestStop();
    // Joins the thread when one exists and waits until it has ended; returns at once for a watchdog never started.
    Stop(true);
}

void CQorWatchdogThread::Run()
{
    STimer stopwatch{};
    stopwatch.startMilliseconds = GetTimeMilliseconds();
    while (m_running.load(std::memory_order_acquire) != 0 && KeepRunning())
    {
        u32 wait = kWatchdogWakePeriodMs;
        {
            CSpinWordGuard guard(m_lock);
            if (m_kick != 0)
            {
                m_reported = 0;
                stopwatch.startMilliseconds = GetTimeMilliseconds();
                m_kick = 0;
            }
            else if (m_reported == 0 && stopwatch.ElapsedSeconds() > kOverrunThresholdSeconds)
            {
                m_reported = 1;
                // The report is composed but goes nowhere further.
                FormatString256(m_report, "%s", m_stageName.load(std::memory_order_relaxed));
            }
            if (m_reported != 0)
                wait = kWatchdogReportedWakePeriodMs;
        }
        CSysEvent::Wait(&m_wakeEvent, wait);
    }
}

const char* CQorWatchdogThread::GetStageName() const
{
    CSpinWordGuard guard(m_lock);
    return m_stageName.load(std::memory_order_relaxed);
}

bool CQorWatchdogThread::IsKickPending() const
{
    CSpinWordGuard guard(m_lock);
    return m_kick != 0;
}

bool CQorWatchdogThread::IsOverrunReported() const
{
    CSpinWordGuard guard(m_lock);
    return m_reported != 0;
}

u32 CQorWatchdogThread::GetWakePeriodMs() const
{
    return IsOverrunReported() ? kWatchdogReportedWakePeriodMs : kWatchdogWakePeriodMs;
}

void CQorWatchdogThread::SetStage(const char* name)
{
    CSpinWordGuard guard(m_lock);
    m_stageName.store(name, std::memory_order_relaxed);
    m_kick = 1;
}

SQorWatchdogStage::SQorWatchdogStage(CQorWatchdogThread& owner, const char* stageName)
    : savedStageName(owner.m_stageName.load(std::memory_order_relaxed)), watchdog(&owner)
{
    owner.SetStage(stageName);
}

SQorWatchdogStage::~SQorWatchdogStage()
{
    watchdog->SetStage(savedStageName);
}
} // namespace NZyrEngine
