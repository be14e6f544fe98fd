// The whole-frame scene (every kind of body and item in one zone) stepped frame by frame: 600 steps twice on the
// calling thread alone with its generator reseeded, and, with nothing drawn at random, 60 steps on the calling
// thread alone against the calling thread plus three workers.
#include "numerics/random.h"
#include "physics/event_records.h"
#include "physics/ph_dispatch.h"
#include "physics/region_event.h"
#include "physics/tests/whole_frame_scene.h"
#include "physics/tests/zone_scene_test_support.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The zone-job labels of the dispatch table; the scene must run each at least once.
const char* const kZoneJobLabels[] = {
    "ph|zone|advancebody",      "ph|zone|apply_contact_damp", "ph|zone|apply_contact_damp_spawn",
    "ph|zone|bounds",           "ph|zone|coll_fields",        "ph|zone|comp_intern",
    "ph|zone|early_bounds",     "ph|zone|eff_motion",         "ph|zone|effr_eval",
    "ph|zone|effr_project_spawn", "ph|zone|effr_stp",         "ph|zone|eval_coll_set",
    "ph|zone|fin_earl",         "ph|zone|fin_late",           "ph|zone|finpartaccum",
    "ph|zone|hit_bounds",       "ph|zone|hit_intern",         "ph|zone|host_attachments",
    "ph|zone|hull",             "ph|zone|idp",                "ph|zone|intern",
    "ph|zone|internfull",       "ph|zone|mass_props",         "ph|zone|motion",
    "ph|zone|movetotime",       "ph|zone|phase_contact_damp", "ph|zone|phase_contact_damp_spawn",
    "ph|zone|pinconstr",        "ph|zone|res_indep_set",      "ph|zone|rsb",
    "ph|zone|skel_endframe",    "ph|zone|skel_starteff",      "ph|zone|skel_startframe",
    "ph|zone|skeleton",         "ph|zone|soft_bounds",        "ph|zone|softskincorr",
    "ph|zone|sph_bounds",       "ph|zone|sph_dyns",           "ph|zone|sph_hulls",
    "ph|zone|sph_ind_init",     "ph|zone|sph_ind_init_spawn", "ph|zone|sph_query",
    "ph|zone|step_fields",
};

// Labels of the jobs that had work, from whichever thread handed them out.
struct SWorkLog
{
    std::mutex lock;
    std::set<std::string> labels;
    static void Hook(void* context, const char* text)
    {
        SWorkLog* log = static_cast<SWorkLog*>(context);
        const std::lock_guard<std::mutex> guard(log->lock);
        log->labels.insert(text);
    }
};

// Compound events by kind, counted.
struct SEventCount
{
    u64 count = 0;
    static int Call(void** context, const void*)
    {
        ++static_cast<SEventCount*>(*context)->count;
        return 0;
    }
};

class CWholeFrameTest : public CZoneFrameTest
{
protected:
    void SetUp() override
    {
        CZoneFrameTest::SetUp();
        ASSERT_TRUE(ring.ok);
        ASSERT_TRUE(SetThreadRandom(&random));
        ASSERT_NE(GetOrCreateEventDatabase<SPhCompoundEventRecord>(world), nullptr);
        const char* kinds[2] = {"detached", "fractured"};
        for (u32 k = 0; k < 2; ++k)
        {
            i64 index = -1;
            ASSERT_EQ(SubscribePhysicsEvent(world, SPhCompoundEventRecord::kTypeSymbol,
                                            CSymbol64(CSymbol64::HashString(kinds[k])),
                                            {&compoundEvents[k], &SEventCount::Call}, &index),
                      kOk);
        }
    }
    void TearDown() override
    {
        SetPhWorkTraceHook(nullptr, nullptr);
        // The scenes give back their asset items while the world lives.
        scenes.clear();
        SetThreadRandom(nullptr);
        CZoneFrameTest::TearDown();
    }

    // Leaves the current zone disabled and makes a fresh one current, so that a run fills its pools from the start.
    void FreshZone()
    {
        Zone()->zoneFlags &= ~CPhZone::kZoneFlagEnabled;
        u32 slot = 0;
        ASSERT_NE(world->CreateZone(&slot), nullptr);
        zoneSlot = slot;
        ASSERT_EQ(Zone()->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
    }

    struct SRun
    {
        std::vector<std::vector<CVector3>> steps;
        // Per step what the particles alone may not show: the zone's collision iterations and waves run so far,
        // the candidate pairs left at the step's end (plain, edge), and each compared body's rest and sleep timers.
        std::vector<std::vector<u64>> tallies;
        std::set<std::string> labels;
        u64 events[2] = {0, 0};
        u64 bodiesFused = 0;
        CWholeFrameScene* scene = nullptr;
    };
    // Steps a fresh scene for frames on the given workers (0: the calling thread alone), the calling thread's
    // generator seeded with seed first.
    SRun Run(u32 workers, u32 frames, const SWholeFrameOptions& options, u32 seed = kSeed)
    {
        SRun run;
        CTestWorkers kernel(workers);
        EXPECT_TRUE(kernel.ok);
        random.Seed(seed);
        FreshZone();
        Zone()->alternateWalks = alternateWalks;
        Zone()->fuseUnnamedBodies = fuseUnnamed;
        compoundEvents[0] = compoundEvents[1] = {};
        CWholeFrameScene& scene = scenes.emplace_back(options);
        run.scene = &scene;
        EXPECT_TRUE(scene.Build(Zone())) << (scene.failures.empty() ? "" : scene.failures[0]);
        SWorkLog log;
        SetPhWorkTraceHook(&SWorkLog::Hook, &log);
        for (u32 k = 0; k < frames; ++k)
        {
            scene.BeforeFrame(k);
            Frames(1, kStepUs);
            run.steps.push_back(scene.Particles());
            run.tallies.push_back(Tallies(scene));
        }
        SetPhWorkTraceHook(nullptr, nullptr);
        run.labels = log.labels;
        run.events[0] = compoundEvents[0].count;
        run.events[1] = compoundEvents[1].count;
        run.bodiesFused = Zone()->bodiesFused;
        kernel.Stop();
        return run;
    }

    std::vector<u64> Tallies(const CWholeFrameScene& scene)
    {
        const CPhZone* zone = Zone();
        const IPhCollisionPipeline* pipeline = zone->collisionPipelines[0];
        std::vector<u64> out = {zone->collisionIterationsRun, zone->collisionWavesRun,
                                pipeline != nullptr ? pipeline->GetCandidateCount(false) : 0,
                                pipeline != nullptr ? pipeline->GetCandidateCount(true) : 0};
        for (u32 index : scene.compared)
        {
            const CPhBody* body = zone->bodies.At(index);
            out.insert(out.end(), {body->restTimer, body->sleepTimer});
        }
        return out;
    }

    static void ExpectEveryJobRan(const SRun& run, const char* which)
    {
        for (const char* label : kZoneJobLabels)
            EXPECT_EQ(run.labels.count(label), 1u) << which << ": " << label;
    }

    static constexpr u32 kSeed = 0x5EED;
    // Whether the zones of the runs alternate their per-pass walks' direction.
    bool alternateWalks = true;
    // Whether the zones of the runs fuse the passes of their unnamed bodies.
    bool fuseUnnamed = true;
    CThreadRing ring;
    CRandom random;
    SEventCount compoundEvents[2];
    std::deque<CWholeFrameScene> scenes;
};

TEST_F(CWholeFrameTest, SixHundredStepsRepeatBitForBitOnOneThreadAndRunEveryJob)
{
    constexpr u32 kFrames = 600;
    const SRun first = Run(0, kFrames, {});
    const SRun again = Run(0, kFrames, {});
    ASSERT_EQ(first.steps.size(), again.steps.size());
    for (u64 k = 0; k < first.steps.size(); ++k)
    {
        ASSERT_EQ(first.steps[k].size(), again.steps[k].size());
        ASSERT_EQ(std::memcmp(first.steps[k].data(), again.steps[k].data(), first.steps[k].size() * sizeof(CVector3)),
                  0)
            << "step " << k;
        for (const CVector3& p : first.steps[k])
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << "step " << k;
    }
    ExpectEveryJobRan(first, "one thread");
    const CWholeFrameScene& scene = *again.scene;
    // The pin held its corner where it was made while the box swung.
    const CPhBody* hanging = Zone()->bodies.At(scene.pinned);
    EXPECT_LT(Length(hanging->positions[6] - CVector3{3.0f, 4.0f, -1.0f}), 0.05f);
    // The compound broke on landing.
    EXPECT_GT(again.events[0], 0u);
    // The region found the stacked boxes and let the script spawn; its entries lived out their lifetimes.
    EXPECT_FALSE(PhGetRegionEvent(scene.region)->inside.IsEmpty());
    EXPECT_GT(scene.placements, 2u);
    EXPECT_GT(scene.recycles, 0u);
    // The tethers kept every cloth particle within its rest distance of the corner (and a little slack for the
    // last sub-step's contacts).
    const CPhBody* cloth = Zone()->bodies.At(scene.cloth);
    for (u32 i = 1; i < cloth->GetParticleCount(); ++i)
    {
        const f32 rest = Length(cloth->params.meshDescriptor->restPositions.data[i] -
                                cloth->params.meshDescriptor->restPositions.data[0]);
        EXPECT_LT(Length(cloth->positions[i] - cloth->positions[0]), rest + 0.01f) << i;
    }
    EXPECT_EQ(GetThreadErrorDb()->GetUsedCount(), 0u);
    // The scene does draw: another seed takes another course.
    const SRun other = Run(0, 20, {}, kSeed + 1);
    EXPECT_NE(std::memcmp(other.steps.back().data(), first.steps[19].data(), first.steps[19].size() * sizeof(CVector3)),
              0);
}

TEST_F(CWholeFrameTest, WithNothingRandomSeveralWorkersStayWithinAMillimetreOfOneForSixtySteps)
{
    constexpr u32 kFrames = 60;
    SWholeFrameOptions calm;
    calm.random = false;
    const SRun alone = Run(0, kFrames, calm);
    const SRun threaded = Run(3, kFrames, calm);
    ASSERT_EQ(alone.steps.size(), threaded.steps.size());
    for (u64 k = 0; k < alone.steps.size(); ++k)
    {
        ASSERT_EQ(alone.steps[k].size(), threaded.steps[k].size());
        for (u64 i = 0; i < alone.steps[k].size(); ++i)
        {
            const CVector3& a = alone.steps[k][i];
            const CVector3& b = threaded.steps[k][i];
            ASSERT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z)) << k << " " << i;
            ASSERT_NEAR(a.x, b.x, 1e-3f) << "step " << k << " particle " << i;
            ASSERT_NEAR(a.y, b.y, 1e-3f) << "step " << k << " particle " << i;
            ASSERT_NEAR(a.z, b.z, 1e-3f) << "step " << k << " particle " << i;
        }
    }
    EXPECT_EQ(alone.events[0], threaded.events[0]) << "detached";
    EXPECT_EQ(alone.events[1], threaded.events[1]) << "fractured";
    // The script spawned within the compared steps, alike.
    EXPECT_GT(alone.scene->placements, 0u);
    EXPECT_EQ(alone.scene->placements, threaded.scene->placements);
    ExpectEveryJobRan(threaded, "four threads");
    EXPECT_EQ(GetThreadErrorDb()->GetUsedCount(), 0u);
}

TEST_F(CWholeFrameTest, WalksInAlternateDirectionsGiveThePlainWalksResultsBitForBit)
{
    // Every kind of body, on the calling thread alone and with three workers (nothing drawn at random there, so
    // that the thread a body runs on cannot matter): the walks that go down their list on odd passes change no bit
    // of any particle in any step.
    constexpr u32 kFrames = 120;
    for (u32 workers : {0u, 3u})
    {
        SWholeFrameOptions options;
        options.random = workers == 0;
        alternateWalks = false;
        const SRun plain = Run(workers, kFrames, options);
        // Odd passes exist, so some walks did go down their lists.
        EXPECT_GE(Zone()->passCounts[0], 2u);
        alternateWalks = true;
        const SRun alternating = Run(workers, kFrames, options);
        ASSERT_EQ(plain.steps.size(), alternating.steps.size());
        for (u64 k = 0; k < plain.steps.size(); ++k)
        {
            ASSERT_EQ(plain.steps[k].size(), alternating.steps[k].size());
            ASSERT_EQ(std::memcmp(plain.steps[k].data(), alternating.steps[k].data(),
                                  plain.steps[k].size() * sizeof(CVector3)),
                      0)
                << workers << " workers, step " << k;
        }
        EXPECT_EQ(plain.events[0], alternating.events[0]) << workers << " workers";
        EXPECT_EQ(plain.events[1], alternating.events[1]) << workers << " workers";
        EXPECT_EQ(plain.scene->placements, alternating.scene->placements) << workers << " workers";
    }
    EXPECT_EQ(GetThreadErrorDb()->GetUsedCount(), 0u);
}

TEST_F(CWholeFrameTest, FusedPassesOfUnnamedBodiesGiveThePassByPassResultsBitForBit)
{
    // Every kind of body (loners floating apart or landing, stacked, pinned, hosted, in a field, compound, effect
    // bodies, cloth), with and without skeletons, on the calling thread alone and with two and three workers:
    // running each unnamed body's passes of a span one after another, with its swept bounds for the next span's
    // pipeline run or its move to rest that closes the solve, changes no bit of any particle, no pair the pipeline
    // finds and no rest timer in any step. Without skeletons some bodies do run fused; a live skeleton fuses
    // nothing.
    constexpr u32 kFrames = 90;
    for (bool skeletons : {false, true})
        for (u32 workers : {0u, 2u, 3u})
        {
            SWholeFrameOptions options;
            options.random = workers == 0;
            options.skeletons = skeletons;
            options.loners = true;
            fuseUnnamed = false;
            const SRun plain = Run(workers, kFrames, options);
            EXPECT_EQ(plain.bodiesFused, 0u);
            fuseUnnamed = true;
            const SRun fused = Run(workers, kFrames, options);
            if (skeletons)
                EXPECT_EQ(fused.bodiesFused, 0u) << workers << " workers";
            else
                EXPECT_GT(fused.bodiesFused, 0u) << workers << " workers";
            ASSERT_EQ(plain.steps.size(), fused.steps.size());
            for (u64 k = 0; k < plain.steps.size(); ++k)
            {
                ASSERT_EQ(plain.steps[k].size(), fused.steps[k].size());
                ASSERT_EQ(
                    std::memcmp(plain.steps[k].data(), fused.steps[k].data(), plain.steps[k].size() * sizeof(CVector3)),
                    0)
                    << workers << " workers, skeletons " << skeletons << ", step " << k;
                ASSERT_EQ(plain.tallies[k], fused.tallies[k]) << workers << " workers, skeletons " << skeletons
                                                              << ", step " << k;
            }
            EXPECT_EQ(plain.events[0], fused.events[0]) << workers << " workers";
            EXPECT_EQ(plain.events[1], fused.events[1]) << workers << " workers";
            EXPECT_EQ(plain.scene->placements, fused.scene->placements) << workers << " workers";
        }
    EXPECT_EQ(GetThreadErrorDb()->GetUsedCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
