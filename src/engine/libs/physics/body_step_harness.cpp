// The body phases of a zone step played over a set of bodies.
#include "physics/body_step_harness.h"

#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Scratch of a thread that joins the step without a stack allocator of its own (the task kernel's workers): one
// block per thread, made at its first job and kept until the thread ends.
class CHarnessStack
{
public:
    static constexpr u64 kBytes = 1u << 20;

    CHarnessStack()
    {
        CAllocator* backing = GetStandardAllocator(0) != nullptr ? GetStandardAllocator(0) : GetCurrentAllocator();
        m_block = backing != nullptr ? backing->Allocate(kBytes) : nullptr;
        m_backing = backing;
        // Without the block or the slot the thread runs on as before: the body code has fall-backs for no scratch.
        if (m_block != nullptr && m_stack.Init(m_block, nullptr, backing, kBytes, "ph|harness", 256))
            (void)SetThreadStackAllocator(&m_stack);
    }
    ~CHarnessStack()
    {
        if (GetThreadStackAllocator() == &m_stack)
            SetThreadStackAllocator(nullptr);
        m_stack.Release();
        if (m_block != nullptr)
            m_backing->Free(m_block);
    }
    CHarnessStack(const CHarnessStack&) = delete;
    CHarnessStack& operator=(const CHarnessStack&) = delete;

private:
    CStackAllocator m_stack;
    CAllocator* m_backing = nullptr;
    void* m_block = nullptr;
};

// Gives the calling thread a stack allocator unless it has one.
void EnsureThreadStack()
{
    if (GetThreadStackAllocator() != nullptr)
        return;
    thread_local CHarnessStack stack;
}
} // namespace

void CPhBodyStepHarness::SetTimes(CPhZone* zone, f32 dt, f32 frameDt)
{
    zone->dt = dt;
    zone->stepRate = dt > 0.0f ? 1.0f / dt : 0.0f;
    zone->elapsedSeconds = frameDt;
    zone->elapsedRate = frameDt > 0.0f ? 1.0f / frameDt : 0.0f;
    zone->elapsedRatio = dt > 0.0f ? std::fmin(frameDt / dt, 1.0f) : 1.0f;
    zone->stepRatio = frameDt > 0.0f ? std::fmax(dt / frameDt, 1.0f) : 1.0f;
    zone->elapsedMicroseconds = static_cast<u64>(std::llround(static_cast<f64>(frameDt) * 1e6));
    zone->requestUs = static_cast<u64>(std::llround(static_cast<f64>(dt) * 1e6));
    zone->subStepCount = 1;
    zone->subStepIndex = 0;
}

void CPhBodyStepHarness::Step(CPhZone* zone, const u32* bodies, u32 count, const CVector3& gravity)
{
    CTaskScheduler* scheduler = GetTaskScheduler();
    auto body = [&](u32 i) { return zone->bodies.At(bodies[i]); };
    ParallelFor(
        scheduler,
        [&](u32 i)
        {
            EnsureThreadStack();
            CPhBody* b = body(i);
            b->bodyGravity = gravity;
            b->BeginFrame();
            b->DampAndPredict();
        },
        count, 1, "ph|zone|idp");
    const f32 phaseStep = 1.0f / static_cast<f32>(zone->subStepCount == 0 ? 1 : zone->subStepCount);
    ParallelFor(
        scheduler,
        [&](u32 i)
        {
            EnsureThreadStack();
            CPhBody* b = body(i);
            b->IntegratePositions(1.0f);
            const u32 iterations = b->params.constraintIterations == 0 ? 1 : b->params.constraintIterations;
            for (u32 k = 0; k < iterations; ++k)
                b->ProjectInternalConstraints(phaseStep / static_cast<f32>(iterations));
        },
        count, 1, "ph|zone|intern");
    ParallelFor(
        scheduler,
        [&](u32 i)
        {
            EnsureThreadStack();
            CPhBody* b = body(i);
            b->UpdateRest();
            b->InterpolateToFraction(zone->elapsedRatio);
        },
        count, 1, "ph|zone|motion");
    ParallelFor(
        scheduler,
        [&](u32 i)
        {
            EnsureThreadStack();
            body(i)->FinalizeStep(false);
        },
        count, 1, "ph|zone|fin_earl");
}
} // namespace NZyrEngine
