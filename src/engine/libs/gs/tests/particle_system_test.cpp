// CPU particle systems over definitions from a small writer: timing, cycles and the pool, emission counts and
// values, channels, the ground plane, child systems and copying.
#include "gs/particle_system.h"
#include "gs/particle_system_source.h"
#include "gs_asset_test_support.h"
#include "io/mem_stream.h"
#include "particle_def_writer.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_type_install.h"

#include <cmath>
#include <deque>
#include <memory>
#include <thread>

namespace NZyrEngine
{
namespace
{
// A definition and its curves held in memory, with an optional child source.
class CFakeSource : public IParticleSystemSource
{
public:
    explicit CFakeSource(const CParticleDefWriter& writer) : m_bytes(writer.bytes) {}
    // Reads a curve from its own stored copy of the bytes. The bytes sit in a deque because
    // pushing at its end never moves the earlier elements, so a buffer that a stream was bound to
    // keeps its address as more curves are added. Curve indices follow the order of the calls,
    // from 0.
    void AddCurve(const std::vector<u8>& bytes)
    {
        m_curveBytes.push_back(bytes);
        CMemStream stream;
        stream.Bind(m_curveBytes.back().data(), m_curveBytes.back().size(), true);
        auto curve = std::make_unique<CQuantizer>();
        // A fatal assertion only leaves this function. A curve that fails to read is not stored,
        // and the test body goes on with one curve fewer.
        ASSERT_EQ(curve->Read(&stream), kOk);
        m_curves.push_back(std::move(curve));
    }
    const u8* GetDefinition() const override { return m_bytes.data(); }
    const CQuantizer* GetCurve(u32 index) const override
    {
        // Null for an index past the list is part of the contract here: the channel test names
        // curves 7 and 31 to see how a system copes without them.
        return index < m_curves.size() ? m_curves[index].get() : nullptr;
    }
    IParticleSystemSource* GetChildSource() override { return child; }

    // Not owned. The tests declare the child source before the system, so it is destroyed after
    // the system that uses it.
    IParticleSystemSource* child = nullptr;

private:
    std::vector<u8> m_bytes;
    std::deque<std::vector<u8>> m_curveBytes;
    std::vector<std::unique_ptr<CQuantizer>> m_curves;
};

class ParticleSystemTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // Systems take their cycles from this global pool, so it has to be set before the first
        // Update of a test. The systems are locals of the test bodies and are gone before TearDown
        // clears the pointer.
        SetGlobalCyclePool(&m_pool);
    }
    void TearDown() override
    {
        SetGlobalCyclePool(nullptr);
        CGraphicsAssetTest::TearDown();
    }

    // A bound, restarted system over the source.
    std::unique_ptr<CParticleSystem> Make(CFakeSource& source)
    {
        auto system = std::make_unique<CParticleSystem>();
        // The system keeps the address of the source, as GetSource shows later, so each test
        // declares its source before the system. No cycle is taken yet: that waits for the first
        // Update with a large enough step.
        system->Bind(&source);
        system->Restart(true, true);
        return system;
    }
    // One frame is an Update followed by its FinishUpdate. The default of 0.016 s is exactly 16
    // whole milliseconds, so no part of a step is lost to truncation and the step ratio stays 1.
    static void Step(CParticleSystem& system, u32 updates, f32 dt = 0.016f)
    {
        for (u32 i = 0; i < updates; ++i)
        {
            system.Update(dt);
            system.FinishUpdate();
        }
    }

    CCyclePool m_pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
};

TEST_F(ParticleSystemTest, StepsAreWholeMillisecondsAndTinyStepsChangeNothing)
{
    CFakeSource source{CParticleDefWriter()};
    auto system = Make(source);
    system->Update(1.0e-7f);
    EXPECT_EQ(system->GetCycle(), nullptr) << "below the smallest step nothing happens";
    EXPECT_EQ(system->GetLastStep(), 0u);
    // 16.6 ms is cut to 16, where rounding would give 17. The dt is then rebuilt from the whole
    // milliseconds, so it reads 0.016 and not 0.0166.
    system->Update(0.0166f);
    EXPECT_EQ(system->GetLastStep(), 16u);
    EXPECT_FLOAT_EQ(system->GetDt(), 0.016f);
    ASSERT_NE(system->GetCycle(), nullptr);
    EXPECT_FLOAT_EQ(system->GetCycle()->life, 0.016f) << "a 1-second cycle";
}

TEST_F(ParticleSystemTest, AZeroMillisecondFirstStepIsSkippedWithoutARatio)
{
    CFakeSource source{CParticleDefWriter()};
    auto system = Make(source);
    // Half a millisecond is above the smallest step but truncates to 0 ms. If such a step counted
    // as the previous one, the next ratio would be 16 / 0. The first real step therefore reports
    // 1, and only the 8-ms step after it gives a quotient, 8 / 16 = 0.5.
    system->Update(0.0005f);
    EXPECT_EQ(system->GetLastStep(), 0u);
    system->Update(0.0005f);
    system->Update(0.016f);
    EXPECT_EQ(system->GetStepRatio(), 1.0f);
    system->Update(0.008f);
    EXPECT_EQ(system->GetStepRatio(), 0.5f);
    EXPECT_TRUE(std::isfinite(system->GetCycle()->life));
}

TEST_F(ParticleSystemTest, ADurationOfZeroOrLessNeverSimulates)
{
    for (const f32 duration : {0.0f, -1.0f})
    {
        CParticleDefWriter def;
        // The value at 1028 is the cycle's duration range in seconds and the one at 1068 the
        // emission rate. Equal ends of a range leave nothing to chance. The rate of 100 would give
        // particles quickly if the cycle ran at all.
        def.Range(1028, duration, duration).F32(1068, 100.0f);
        CFakeSource source(def);
        auto system = Make(source);
        Step(*system, 5);
        // The life rate is the inverse of the duration, so 0 needs its own case to avoid an
        // infinite rate, and a negative duration takes the same path.
        EXPECT_EQ(system->GetLifeRate(), 0.0f);
        EXPECT_EQ(system->GetParticleCount(), 0u);
    }
}

TEST_F(ParticleSystemTest, TheFullPoolRefusesUntilASystemDetaches)
{
    CFakeSource source{CParticleDefWriter()};
    std::vector<std::unique_ptr<CParticleSystem>> systems;
    // Fills the pool to its last entry. Each system needs an Update of its own, because the cycle
    // is acquired there and not in Bind or Restart.
    for (u32 i = 0; i < 600; ++i)
    {
        systems.push_back(Make(source));
        systems.back()->Update(0.016f);
        ASSERT_NE(systems.back()->GetCycle(), nullptr);
    }
    auto waiting = Make(source);
    waiting->Update(0.016f);
    EXPECT_EQ(waiting->GetCycle(), nullptr);
    char expected[96];
    std::snprintf(expected, sizeof expected, ">>>> WARNING: cycle pool %p is full (600 entries).",
                  static_cast<void*>(&m_pool));
    EXPECT_TRUE(Logged(2, expected));

    // The pool keeps its records dense: the last cycle moves into a freed place.
    SParticleCycle* last = systems.back()->GetCycle();
    // Detaching frees place 3 and the record at 599 drops into it. The pointer taken before stays
    // good, since the cycle itself does not move and only its poolIndex changes. Code must not
    // hold on to a pool index across a release.
    systems[3]->Detach();
    EXPECT_EQ(last->poolIndex, 3u);
    EXPECT_EQ(m_pool.GetCount(), 599u);
    // The refused system needs no new Bind or Restart: it asks again on its next Update.
    waiting->Update(0.016f);
    EXPECT_NE(waiting->GetCycle(), nullptr);
}

TEST_F(ParticleSystemTest, EmissionCounts)
{
    struct SCase
    {
        const char* what;
        u64 flags;
        f32 rate;
        u32 updates;
        u64 expected;
    };
    // Bit 9 turns the value at 1068 from a rate per second into a count emitted once per cycle,
    // rounded up to whole particles. Without the bit the value accrues: 10/s over 16 ms adds 0.16,
    // so after the immediate first particle six updates reach 0.96 and the seventh 1.12, which
    // brings the second.
    const SCase cases[] = {
        {"a burst of 2.3 emits 3", 1ull << 9, 2.3f, 10, 3},
        {"a burst of 0 emits none", 1ull << 9, 0.0f, 10, 0},
        {"a burst of 2,000 emits 2,000, not 2,001", 1ull << 9, 2000.0f, 1, 2000},
        {"a burst of 256 emits 256", 1ull << 9, 256.0f, 1, 256},
        {"a burst of 10^9 stops at the ceiling", 1ull << 9, 1.0e9f, 1, CParticleSystem::kMaxLiveParticles},
        {"10/s emits one in the first 16-ms update", 0, 10.0f, 1, 1},
        {"and the next when 0.16 + ... passes 1", 0, 10.0f, 7, 2},
    };
    for (const SCase& c : cases)
    {
        CParticleDefWriter def;
        // A 10-second cycle outlasts the ten updates (0.16 s), so a burst cannot come round again
        // and add to the count.
        def.Flags(c.flags).F32(1068, c.rate).Range(1028, 10.0f, 10.0f);
        CFakeSource source(def);
        auto system = Make(source);
        Step(*system, c.updates);
        EXPECT_EQ(system->GetParticleCount(), c.expected) << c.what;
    }
}

TEST_F(ParticleSystemTest, TheParticleLimitCapsAnEmission)
{
    CParticleDefWriter def;
    // The cycle lasts exactly one 16-ms step, so every Step starts a new cycle with its burst of
    // 3. The value at 1324 is the limit on live particles.
    def.Flags(1ull << 9).F32(1068, 3.0f).U32(1324, 5).Range(1028, 0.016f, 0.016f);
    CFakeSource source(def);
    auto system = Make(source);
    Step(*system, 1);
    ASSERT_EQ(system->GetParticleCount(), 3u);
    // A particle has one entry in sims and two in states, the previous and the current one. Both
    // arrays have to shrink together: 2 particles left need 4 states, and further down 4 need 8.
    system->GetCycle()->sims.pop_back();
    system->GetCycle()->states.resize(4);
    // Each 16-ms cycle bursts 3 again; one particle is taken away between cycles.
    Step(*system, 1);
    ASSERT_EQ(system->GetParticleCount(), 5u) << "2 live + 3 due under a limit of 5";
    system->GetCycle()->sims.pop_back();
    system->GetCycle()->states.resize(8);
    Step(*system, 1);
    EXPECT_EQ(system->GetParticleCount(), 5u) << "4 live and 3 due: 1 emitted";
    Step(*system, 1);
    EXPECT_EQ(system->GetParticleCount(), 5u) << "5 live: none";
}

TEST_F(ParticleSystemTest, EmittedValues)
{
    CParticleDefWriter def;
    def.Flags((1ull << 9) | (1ull << 1)).F32(1068, 40.0f).Range(1028, 10.0f, 10.0f);
    def.Range(1092, 200.0f, 300.0f);
    // Red runs from 0 to 1 and green from 1 to 0. If one random t serves all the channels, red is
    // t and green 1 - t, so their sum is 1 whatever t was drawn. Separate draws would break the
    // sum.
    def.Range(1124, 0.0f, 1.0f).Range(1132, 1.0f, 0.0f).Range(1140, 0.0f, 0.0f);
    def.Range(1148, 0.5f, 0.5f);
    // Any draw between 3 and 3.999 has the whole part 3, so the frame is fixed although the range
    // is not empty. Frames count from 1 here: frame 3 spans (3 - 1) × 0.25 = 0.5 to 3 × 0.25 =
    // 0.75.
    def.F32(1164, 0.25f).Range(1316, 3.0f, 3.999f);
    CFakeSource source(def);
    auto system = Make(source);
    Step(*system, 1);
    const SParticleCycle& cycle = *system->GetCycle();
    ASSERT_EQ(cycle.sims.size(), 40u);
    for (u64 i = 0; i < cycle.sims.size(); ++i)
    {
        // The range of 200 to 300 s would give rates of 0.005 or less. The cap at 100 s makes it 1
        // / 100 for every particle.
        EXPECT_FLOAT_EQ(cycle.sims[i].ageRate, 0.01f) << "lifetimes are capped at 100 s";
        EXPECT_NEAR(cycle.sims[i].colour[0] + cycle.sims[i].colour[1], 1.0f, 1e-6f) << "one shared t";
        // The states of particle i are the pair 2i (previous) and 2i + 1 (current).
        const SParticleState& state = cycle.states[2 * i + 1];
        EXPECT_EQ(state.colour[3], 128) << "alpha 0.5";
        EXPECT_FLOAT_EQ(state.rect[0], 0.5f) << "frame 3 of width 0.25";
        EXPECT_FLOAT_EQ(state.rect[2], 0.75f);
    }
}

TEST_F(ParticleSystemTest, ColourBytesRoundAndWrap)
{
    // 0.5 × 255 = 127.5 rounds up to 128. Both ends outside the range come out as 255: 2.0 would
    // be 510, whose low byte is 254, so the large value is held at the top and not cut to eight
    // bits, and a negative one ends at 255 and not at 0.
    const std::pair<f32, u8> cases[] = {{-0.1f, 255}, {0.5f, 128}, {1.0f, 255}, {0.0f, 0}, {2.0f, 255}};
    for (const auto& [value, byte] : cases)
    {
        CParticleDefWriter def;
        def.Flags(1ull << 9).F32(1068, 1.0f).Range(1124, value, value);
        CFakeSource source(def);
        auto system = Make(source);
        Step(*system, 1);
        ASSERT_EQ(system->GetParticleCount(), 1u);
        EXPECT_EQ(system->GetCycle()->states[1].colour[0], byte) << value;
    }
}

TEST_F(ParticleSystemTest, ChannelsReadInputsCurvesAndNothingPastThem)
{
    CParticleDefWriter def;
    // The arguments are the channel, its curve index, how the result joins the base value, and the
    // input it reads. With 4 the result replaces the base, so a base of 3 leaves no trace below;
    // with 1 it is added.
    def.Channel(0, 31, 4, 15);  // input 15: never written
    def.Channel(1, 31, 4, 60);  // past the inputs
    def.Channel(2, 7, 4, 0);    // a curve the source does not hold
    def.Channel(3, 0, 1, 0);    // life through (0, 0)-(1, 10), added to the base
    def.Channel(4, 0, 4, 0, 1); // the curve's derivative over 0.05
    CFakeSource source(def);
    source.AddCurve(WriteCurve({{0.0f, 0.0f}, {1.0f, 10.0f}}));
    auto system = Make(source);
    Step(*system, 1);
    // Set after the Step, because input 0 is the cycle's life and the update writes it. Channel 3
    // then reads 10 × 0.5 = 5 and adds the base of 1. Channel 4 gives the slope of 10 times 0.05,
    // which is 0.5.
    system->GetCycle()->inputs[0] = 0.5f;
    EXPECT_EQ(system->Apply(0, 3.0f), 0.0f);
    EXPECT_EQ(system->Apply(1, 3.0f), 0.0f);
    EXPECT_EQ(system->Apply(2, 3.0f), 0.5f) << "an unknown curve is no curve";
    EXPECT_FLOAT_EQ(system->Apply(3, 1.0f), 6.0f);
    EXPECT_NEAR(system->Apply(4, 0.0f), 0.5f, 1e-5f);
}

TEST(ParticleAnimatorTest, AnEmptyInputRangeGivesPhaseZero)
{
    SParticleAnimator animator{};
    animator.rate = 1.0f;
    // Both ends are equal, so mapping 5 would divide 3 by a range of 0. The animator answers with
    // phase 0 instead. Once the maximum is 4, the input 3 maps to (3 - 2) / (4 - 2) = 0.5.
    animator.inputMin = animator.inputMax = 2.0f;
    animator.SetFromInput(5.0f);
    EXPECT_EQ(animator.phase, 0.0f);
    EXPECT_EQ(animator.output, 0.0f);
    animator.inputMax = 4.0f;
    animator.SetFromInput(3.0f);
    EXPECT_FLOAT_EQ(animator.output, 0.5f);
    animator.mode = 3;
    // Starts the time-driven part from a known phase: 1.5 s at rate 1 gives 1.5, and ping-pong
    // folds that back to 2 - 1.5 = 0.5.
    animator.phase = 0.0f;
    animator.AdvanceTime(1.5f);
    EXPECT_FLOAT_EQ(animator.output, 0.5f) << "ping-pong on the way back";
}

TEST_F(ParticleSystemTest, AParticleBouncesOffTheGroundAndStopsSpinning)
{
    CParticleDefWriter def;
    def.Flags(1ull << 17).U32(1272, 5).F32(1300, 0.5f).F32(1296, 0.0f).Range(1028, 100.0f, 100.0f);
    CFakeSource source(def);
    auto system = Make(source);
    // The first Step only serves to acquire the cycle. This definition emits nothing, so the
    // particle is built by hand afterwards, and the 100-second duration keeps the cycle from
    // restarting under it.
    Step(*system, 1);
    SParticleCycle& cycle = *system->GetCycle();
    SParticleSim sim{};
    // At this rate the particle would need 1,000 s to age out, so it outlives the test.
    sim.ageRate = 0.001f;
    sim.weight = 1.0f;
    sim.velocityRetention = 1.0f;
    sim.spinRetention = 1.0f;
    sim.spin[1] = 3.0f;
    SParticleState previous{}, current{};
    // Velocity is not stored but is the difference between the two states. From 3 to 1 is -2 per
    // step, which would carry the particle to -1, below the plane at 0. After the bounce the pair
    // has to encode half that speed upwards, so the difference becomes +1.
    previous.position[1] = 3.0f;
    current.position[1] = 1.0f;
    current.weight = previous.weight = 1.0f;
    current.orientation[3] = previous.orientation[3] = 1.0f;
    cycle.sims.push_back(sim);
    cycle.states.push_back(previous);
    cycle.states.push_back(current);
    Step(*system, 1);
    ASSERT_EQ(cycle.sims.size(), 1u);
    EXPECT_FLOAT_EQ(cycle.states[1].position[1], 0.0f) << "from 1 towards -1, stopped at the plane";
    EXPECT_FLOAT_EQ(cycle.states[1].position[1] - cycle.states[0].position[1], 1.0f) << "half of 2, upwards";
    EXPECT_NE(cycle.states[1].flags & kParticleStateResting, 0u);
    const f32 before[4] = {cycle.states[1].orientation[0], cycle.states[1].orientation[1],
                           cycle.states[1].orientation[2], cycle.states[1].orientation[3]};
    // The resting flag set by the bounce still holds when this step handles spin, so the
    // orientation stays as it was. The same step lifts the particle to about 1 and clears the
    // flag, so spin is held back for one step only.
    Step(*system, 1);
    for (u32 k = 0; k < 4; ++k)
        EXPECT_EQ(cycle.states[1].orientation[k], before[k]) << "a resting particle does not spin";
    EXPECT_EQ(cycle.states[1].flags & kParticleStateResting, 0u) << "above the plane again";
}

TEST_F(ParticleSystemTest, ChildrenAreBoundToTheChildAssetAndGoWhenIdle)
{
    CParticleDefWriter childDef;
    childDef.Range(1028, 100.0f, 100.0f); // emits nothing
    CFakeSource child(childDef);
    CParticleDefWriter def;
    // One particle with a life of 0.1 s. The child is due at half of that, 0.05 s, which the
    // fourth 16-ms step passes. The parent's cycle of 100 s brings no second burst, so no other
    // child can appear while the first is counted out.
    def.Flags(1ull << 9).F32(1068, 1.0f).Range(1092, 0.1f, 0.1f).Range(1028, 100.0f, 100.0f);
    def.U64(1016, 77).F32(1304, 0.5f).F32(1308, 1.0f);
    CFakeSource parent(def);
    parent.child = &child;
    auto system = Make(parent);
    u32 updates = 0;
    while (system->GetChildCount() == 0 && updates < 20)
    {
        Step(*system, 1);
        ++updates;
    }
    ASSERT_EQ(system->GetChildCount(), 1u);
    // The parent owns its children and deletes this one inside a later Step, so the pointer is
    // used only before that.
    const CParticleSystem* spawned = system->GetFirstChild();
    EXPECT_EQ(spawned->GetSource(), &child);
    EXPECT_NE(spawned->GetFlags() & kParticleChild, 0u);
    ASSERT_NE(spawned->GetCycle(), nullptr);
    EXPECT_EQ(m_pool.GetCount(), 2u);
    // An idle child is kept for 17 updates and removed on the 18th, and its removal returns its
    // cycle to the pool.
    Step(*system, 17);
    EXPECT_EQ(system->GetChildCount(), 1u) << "idle 17 times";
    Step(*system, 1);
    EXPECT_EQ(system->GetChildCount(), 0u);
    EXPECT_EQ(m_pool.GetCount(), 1u) << "its cycle is back";
}

TEST_F(ParticleSystemTest, AnEmittingChildRunsOneCycleAndIsDeletedOnceItsParticlesAreGone)
{
    CParticleDefWriter childDef;
    // At 100/s the child emits in each step of its 0.05-second cycle, and its particles live as
    // long again. Were it to start new cycles as a root system does, it would never be empty.
    childDef.F32(1068, 100.0f).Range(1028, 0.05f, 0.05f).Range(1092, 0.05f, 0.05f);
    CFakeSource child(childDef);
    CParticleDefWriter def;
    def.Flags(1ull << 9).F32(1068, 1.0f).Range(1092, 0.1f, 0.1f).Range(1028, 100.0f, 100.0f);
    def.U64(1016, 77).F32(1304, 0.5f).F32(1308, 1.0f);
    CFakeSource parent(def);
    parent.child = &child;
    auto system = Make(parent);
    Step(*system, 5);
    ASSERT_EQ(system->GetChildCount(), 1u);
    Step(*system, 2);
    EXPECT_GT(system->GetFirstChild()->GetParticleCount(), 0u) << "the child emits";
    u32 updates = 0;
    // The bound of 100 updates is 1.6 s, far beyond the child's cycle and last particle, so a
    // child that kept looping would fail the test and not hang it.
    while (system->GetChildCount() != 0 && updates < 100)
    {
        Step(*system, 1);
        ++updates;
    }
    EXPECT_EQ(system->GetChildCount(), 0u) << "a child does not loop forever";
    EXPECT_EQ(m_pool.GetCount(), 1u);
}

TEST_F(ParticleSystemTest, AChildWithoutADefinitionIsNotMade)
{
    CParticleDefWriter def;
    def.Flags(1ull << 9).F32(1068, 5.0f).Range(1092, 0.1f, 0.1f).Range(1028, 100.0f, 100.0f);
    def.U64(1016, 77).F32(1304, 0.5f).F32(1308, 1.0f);
    // The definition names a child asset, but the source's child pointer stays null. Twenty
    // updates, 0.32 s, go well past the spawn time, so a child would have been tried for.
    CFakeSource parent(def);
    auto system = Make(parent);
    Step(*system, 20);
    EXPECT_EQ(system->GetChildCount(), 0u);
    EXPECT_EQ(m_pool.GetCount(), 1u) << "no inert child holds a cycle";
}

TEST_F(ParticleSystemTest, ACopySharesTheCycleWithoutTheListLink)
{
    CParticleDefWriter def;
    def.Flags(1ull << 9).F32(1068, 1.0f).Range(1092, 0.1f, 0.1f).Range(1028, 100.0f, 100.0f);
    def.U64(1016, 77).F32(1304, 0.5f).F32(1308, 1.0f);
    CParticleDefWriter childDef;
    CFakeSource child(childDef), parent(def);
    parent.child = &child;
    auto system = Make(parent);
    // Ten updates fall after the spawn, at about the fourth, and before an idle child would be
    // removed.
    Step(*system, 10);
    ASSERT_GE(system->GetChildCount(), 1u);
    CParticleSystem* first = system->GetFirstChild();
    auto* copy = new CParticleSystem(*first);
    // A copied link would tie the copy to the siblings in the parent's list, which never took it
    // in.
    EXPECT_EQ(copy->GetNextSibling(), nullptr);
    EXPECT_EQ(copy->GetCycle(), first->GetCycle());
    EXPECT_EQ(copy->GetSource(), first->GetSource());
    // The copy is not the cycle's owner; it forgets the shared cycle before it goes.
    copy->OnCycleReleased(copy->GetCycle());
    delete copy;
}

TEST_F(ParticleSystemTest, AFrameOfAPlacedSystemEmitsIntoWorldSpaceAtLocalTimesWorld)
{
    CParticleDefWriter def;
    def.Flags((1ull << 9) | (1ull << 8)).F32(1068, 4.0f).Range(1028, 10.0f, 10.0f);
    CFakeSource source(def);
    auto system = Make(source);
    const CMatrix44 local{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}};
    const CMatrix44 world{{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}}; // a quarter turn, then a move
    // Has to be set before the call below, which works out viewerDistance from it.
    system->viewerPosition[0] = 9.0f;
    system->viewerPosition[1] = 21.0f;
    system->viewerPosition[2] = 30.0f;
    // Vectors are rows, so local × world applies local first: (1, 0, 0) turns to (0, 1, 0) and
    // moves to (10, 21, 30). The other order would end at (11, 20, 30). The call also updates the
    // system, so particles exist on return.
    AdvanceParticleSystem(*system, 0.016f, local, world);
    EXPECT_FLOAT_EQ(system->transform[9], 10.0f) << "local (1, 0, 0) turned to (0, 1, 0), then moved";
    EXPECT_FLOAT_EQ(system->transform[10], 21.0f);
    EXPECT_FLOAT_EQ(system->transform[11], 30.0f);
    EXPECT_FLOAT_EQ(system->viewerDistance, 1.0f) << "squared distance to the viewer";
    ASSERT_EQ(system->GetParticleCount(), 4u);
    for (u64 i = 0; i < 4; ++i)
        EXPECT_NEAR(system->GetCycle()->states[2 * i + 1].position[2], 30.0f, 1e-4f) << "emitted at the place";
}

TEST_F(ParticleSystemTest, ACycleWithoutFadeRestartsAndBitFourKeepsMoving)
{
    for (const bool keep : {false, true})
    {
        CParticleDefWriter def;
        // The duration is two steps long, so life reaches 1 on the second update and stays there
        // to be seen. The third update decides: a restart brings it back to about 0.5, while bit 4
        // leaves the old cycle running past 1.
        def.Flags(keep ? (1ull << 4) : 0).F32(1068, 10.0f).Range(1028, 0.032f, 0.032f);
        CFakeSource source(def);
        auto system = Make(source);
        Step(*system, 2);
        EXPECT_GE(system->GetCycle()->life, 1.0f);
        Step(*system, 1);
        if (keep)
        {
            EXPECT_GE(system->GetCycle()->life, 1.0f) << "no new cycle";
        }
        else
        {
            EXPECT_LT(system->GetCycle()->life, 1.0f) << "a new cycle started";
        }
    }
}

TEST_F(ParticleSystemTest, SystemsOnSeveralThreadsShareThePoolAndGiveEveryCycleBack)
{
    // Every particle spawns a child half-way through its short life, so the workers acquire and release cycles
    // concurrently.
    CParticleDefWriter def, childDef;
    def.F32(1068, 10.0f).Range(1092, 0.1f, 0.2f).Range(1028, 0.5f, 0.5f);
    def.U64(1016, 77).F32(1304, 0.5f).F32(1308, 1.0f);
    childDef.F32(1068, 30.0f).Range(1092, 0.1f, 0.1f).Range(1028, 0.1f, 0.1f);
    CFakeSource source(def), child(childDef);
    source.child = &child;
    constexpr u32 kThreads = 4, kPerThread = 10;
    std::vector<std::unique_ptr<CParticleSystem>> systems;
    for (u32 i = 0; i < kThreads * kPerThread; ++i)
        systems.push_back(Make(source));
    std::vector<std::thread> workers;
    for (u32 t = 0; t < kThreads; ++t)
        workers.emplace_back(
            [&systems, t]
            {
                // Each worker takes every fourth system starting at its own number, so no system
                // is updated by two threads. What they share is the pool, the two sources and the
                // vector, which does not change while they run.
                for (u32 step = 0; step < 60; ++step)
                    for (u32 i = t; i < systems.size(); i += kThreads)
                    {
                        systems[i]->Update(0.016f);
                        systems[i]->FinishUpdate();
                    }
            });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_LE(m_pool.GetCount(), kGlobalCyclePoolCapacity);
    EXPECT_GT(m_pool.GetCount(), kThreads * kPerThread) << "children hold cycles too";
    // Runs after all workers have joined. Detaching a root has to give back its children's cycles
    // as well, or the count would not reach 0.
    for (auto& system : systems)
        system->Detach();
    EXPECT_EQ(m_pool.GetCount(), 0u);
}

TEST_F(ParticleSystemTest, ASourceLoadsTheDefinitionItsCurvesAndItsChildAsset)
{
    // Another user in this process may have installed the type already. Only what is set up here
    // is taken down at the end, in reverse order.
    const bool ownQuantizers = SResourceTypeSlot<CQuantizerResource>::installer == nullptr;
    if (ownQuantizers)
    {
        InstallFactoryOf<CQuantizerResource>();
        RegisterTypesOf<CQuantizerResource>();
    }
    CParticleDefWriter def, child, shortCurveList;
    // The curve symbols stand in consecutive 8-byte places and their order gives the indices.
    // Curve 1 is flat at 5, while curve 0 would give 3 at 0.3, so a swapped order would show.
    def.U64(8, AssetSym("curves/a").Value()).U64(16, AssetSym("curves/b").Value());
    def.U64(1016, AssetSym("fx/child").Value());
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/parent"), def.bytes);
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/child"), child.bytes);
    m_table.Add(CQuantizerResource::kTypeSymbol, AssetSym("curves/a"), WriteCurve({{0, 0}, {1, 10}}));
    m_table.Add(CQuantizerResource::kTypeSymbol, AssetSym("curves/b"), WriteCurve({{0, 5}, {1, 5}}));
    {
        // The sources live in an inner scope so that they are destroyed before the table releases
        // its resources.
        CParticleSystemSource source;
        const ErrCode loaded = source.Load(AssetSym("fx/parent"));
        ASSERT_EQ(loaded, kOk) << (Record(loaded) != nullptr ? Record(loaded)->GetMessage() : "");
        EXPECT_EQ(source.GetCurveCount(), 2u);
        ASSERT_NE(source.GetCurve(1), nullptr);
        EXPECT_EQ(source.GetCurve(1)->Evaluate(0.3f), 5.0f);
        EXPECT_EQ(source.GetCurve(2), nullptr);
        IParticleSystemSource* childSource = source.GetChildSource();
        ASSERT_NE(childSource, nullptr);
        EXPECT_NE(childSource->GetDefinition(), nullptr);
        EXPECT_EQ(source.GetChildSource(), childSource) << "loaded once";

        // A definition shorter than its record is refused.
        m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/short"), std::vector<u8>(100, 0));
        // The same object takes two failing loads in a row. After each it holds no definition, so
        // a failed Load leaves nothing half set.
        CParticleSystemSource broken;
        EXPECT_NE(broken.Load(AssetSym("fx/short")), kOk);
        EXPECT_EQ(broken.GetDefinition(), nullptr);
        // A missing curve fails the load and gives back what was taken.
        CParticleDefWriter missing;
        missing.U64(8, AssetSym("curves/none").Value());
        m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/missing"), missing.bytes);
        EXPECT_NE(broken.Load(AssetSym("fx/missing")), kOk);
        EXPECT_EQ(broken.GetDefinition(), nullptr);
    }
    m_table.ReleaseAll();
    if (ownQuantizers)
    {
        UnregisterTypesOf<CQuantizerResource>();
        UninstallFactoryOf<CQuantizerResource>();
    }
}
} // namespace
} // namespace NZyrEngine
