/*
 * Checks pin constraints, which pull a body's particles toward a world anchor or toward another
 * body, first by direct calls and then in whole world steps. Direct cases fill a descriptor,
 * create a pin in the zone, run Setup and call Solve, TestBreak or Break, then read the pulls from
 * the bodies' contact records. Broken pins report through listeners that append to one global
 * event list, so each fixture empties it during set-up. The frame tests hang cubes from corner
 * pins and step the world with different worker counts.
 */
#include "body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "physics/field_items.h"
#include "physics/item_descriptors.h"
#include "physics/pin_constraint.h"
#include "physics/ph_records.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// An anchor stores its vector as raw bytes, so the floats are copied bit for bit rather than
// converted.
SPhPinAnchor Anchor(const CVector3& v)
{
    SPhPinAnchor a;
    std::memcpy(a.bytes, &v, sizeof(v));
    return a;
}

// Gives the bit pattern of the float, not its rounded value: the descriptor carries the soft scale
// and the strain limit as raw bits in integer words. A plain cast would turn 0.5 into 0.
u32 FloatWord(f32 f)
{
    u32 w;
    std::memcpy(&w, &f, sizeof(w));
    return w;
}

// The events the listeners below received, in order.
std::vector<SPhCustomConstraintRecord> g_events;
// Stores a copy of the record, so a test can inspect it after the callback has returned. Listeners
// on different bodies share this function, and so the list also shows the order between bodies.
void Listen(const SPhCustomConstraintRecord& record, u64)
{
    g_events.push_back(record);
}

// Reads the accumulated pull of one particle. Tests compare it with goal minus position, which
// holds without dividing because they also expect a count of 1.
CVector3 Sum(const SPhContactRecord& r)
{
    return {r.sum[0], r.sum[1], r.sum[2]};
}

void ExpectNear(const CVector3& a, const CVector3& b, f32 tolerance = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Fixture for pins driven by hand. It starts with a world pin on body 0 and one shared descriptor;
// the helpers append to that descriptor's lists, so a test that builds several pins has to clear
// it in between.
class CPinTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        // The list is global and outlives a fixture, so events of an earlier test would otherwise
        // spoil the counts here.
        g_events.clear();
        MakeUnitCube(&cube);
        desc.symbol = CSymbol64(0x1234);
        // The first word of each side is an index into the handle array given to Setup. kNoBody on
        // side B makes it a world pin.
        desc.anchorsA.words[0] = 0;
        desc.anchorsB.words[0] = CPhPinConstraint::kNoBody;
    }
    void TearDown() override
    {
        for (SPhPinDesc* d : {&desc})
            d->Clear();
        CBodyTest::TearDown();
    }

    // A dynamic cube body moved by pins (feature 0x40, pinResponse 1) at offset, with dominance d.
    SPhItemHandle PinnableBody(const CVector3& offset, f32 dominance = 1.0f, u32 stateFlags = 0)
    {
        const SPhItemHandle h = MakeBody(cube, stateFlags, offset);
        CPhBody* body = Body(h);
        // Both the feature flag and a nonzero response are needed before a pin moves a body. A
        // response of 1 closes the whole gap in a Solve(1.0f), so the expected pulls are plain
        // differences.
        body->params.featureFlags |= CPhBody::kFeatureMovedByPins;
        body->params.pinResponse = 1.0f;
        body->params.dominance = dominance;
        return h;
    }
    CPhPinConstraint* NewPin()
    {
        const u32 index = Zone()->CreatePinConstraint();
        // The slot index is kept next to the returned pointer because RemoveItem and later lookups
        // address the pin by its slot.
        pinIndex = index;
        return Zone()->pins.At(index);
    }
    CPhPinConstraint* Pin() { return Zone()->pins.At(pinIndex); }
    // A listener of body's constraint events.
    void AddListener(const SPhItemHandle& body)
    {
        const u32 index = Zone()->CreateConstraintEvent();
        CPhConstraintEvent* event = Zone()->constraintEvents.At(index);
        event->callback = &Listen;
        // The event object belongs to the zone and is tied to the body only by its handle in this
        // list. Without that entry the callback would not be reached for this body.
        Body(body)->constraintEvents.Add(event->self);
    }
    // Eight offsets, one per cube particle: (i, 2i, 3i) / 10.
    static void FillOffsets(CArray<SPhPinAnchor>* list)
    {
        // Each particle gets a different offset, so a pull computed with another particle's offset
        // shows up as a wrong sum. Particle 0 gets zero and particle 5 gets (0.5, 1.0, 1.5).
        for (u32 i = 0; i < 8; ++i)
            list->Add(Anchor({0.1f * f32(i), 0.2f * f32(i), 0.3f * f32(i)}));
    }
    // A two-body pin over every particle of a and b, all four offset lists filled.
    CPhPinConstraint* TwoBodyPin(const SPhItemHandle& a, const SPhItemHandle& b)
    {
        // Index 1 picks the second handle as side B, replacing the world pin that SetUp chose.
        desc.anchorsB.words[0] = 1;
        FillOffsets(&desc.anchorsA.listA);
        // The second list of each side is required as soon as there are two bodies; Setup refuses
        // the pin without it. All four lists hold the same values, so the expected goals do not
        // depend on which side is held.
        FillOffsets(&desc.anchorsA.listB);
        FillOffsets(&desc.anchorsB.listA);
        FillOffsets(&desc.anchorsB.listB);
        handles = {a, b};
        CPhPinConstraint* pin = NewPin();
        EXPECT_EQ(pin->Setup(&desc, handles.data(), 2, CTransform()), kOk);
        return pin;
    }
    // A breakable world pin with box or axis test, extents e, soft scale and strain limit.
    CPhPinConstraint* BreakablePin(const CVector3& e, f32 softScale, f32 strainLimit, bool axis = false)
    {
        // Makes a new body on every call and overwrites the fixture's handle, so in a loop the
        // member names only the latest body.
        body = PinnableBody({0, 0, 0});
        FillOffsets(&desc.anchorsA.listA);
        // The break test must be asked for by flag. The axis flag switches from limits per box
        // axis to a limit along the direction of vectorB.
        desc.word = CPhPinConstraint::kDescBreakTest | (axis ? CPhPinConstraint::kDescAxisTest : 0);
        desc.vectorB = e;
        desc.wordA = FloatWord(softScale);
        desc.wordB = FloatWord(strainLimit);
        handles = {body};
        CPhPinConstraint* pin = NewPin();
        EXPECT_EQ(pin->Setup(&desc, handles.data(), 1, CTransform()), kOk);
        return pin;
    }

    STestMesh cube;
    SPhPinDesc desc;
    std::vector<SPhItemHandle> handles;
    SPhItemHandle body = kPhNullHandle;
    u32 pinIndex = kPhNoIndex;
};

// The expected values follow 1 - (1 - x)^t, the share of a gap closed in a fraction t of a step: x
// = 0.75 and t = 0.5 give 1 - sqrt(0.25) = 0.5. For x of 1 or more the result is 1, which also
// keeps 1.2 from raising a negative base to a fractional power.
TEST(PinResponse, MatchesTheClosedForm)
{
    struct SCase
    {
        f32 x, t, expected;
    };
    const SCase cases[] = {{0.5f, 1.0f, 0.5f},        {0.5f, 0.5f, 1.0f - std::sqrt(0.5f)}, {1.2f, 0.3f, 1.0f},
                           {1.0f, 0.25f, 1.0f},       {0.0f, 0.5f, 0.0f},                  {0.75f, 0.5f, 0.5f}};
    for (const SCase& c : cases)
        EXPECT_NEAR(PhPinResponse(c.x, c.t), c.expected, 1e-6f) << c.x << " " << c.t;
}

TEST_F(CPinTest, AWorldPinPullsEveryParticleTowardTheTurnedAnchorAndOffset)
{
    body = PinnableBody({2, 0, 0});
    FillOffsets(&desc.anchorsA.listA);
    desc.value = 1.0f;
    desc.vectorA = {1, 0, 0};
    handles = {body};
    // A quarter turn about z and a shift: the anchor moves, each offset only turns.
    CTransform t;
    // Half-angle form of a 90 degree turn about z. It takes the anchor (1, 0, 0) to (0, 1, 0), and
    // the shift then gives (0, 1, 5).
    t.rotation = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    t.translation = {0, 0, 5};
    CPhPinConstraint* pin = NewPin();
    ASSERT_EQ(pin->Setup(&desc, handles.data(), 1, t), kOk);
    ExpectNear(pin->anchor, {0, 1, 5});
    pin->Solve(1.0f);
    CPhBody* b = Body(body);
    for (u32 i = 0; i < 8; ++i)
    {
        // The same quarter turn maps an offset (x, y, z) to (-y, x, z), so (0.1, 0.2, 0.3) becomes
        // (-0.2, 0.1, 0.3). Adding the translation here too would count the shift of 5 twice.
        const CVector3 turned = {-0.2f * f32(i), 0.1f * f32(i), 0.3f * f32(i)};
        EXPECT_EQ(b->contactRecords[i].count, 1.0f);
        ExpectNear(Sum(b->contactRecords[i]), CVector3{0, 1, 5} + turned - b->positions[i]);
    }
}

TEST_F(CPinTest, AnAttachmentRunPullsOnlyItsParticlesByTheirWeights)
{
    // Entry 0 names particle 9, which the cube does not have, yet Setup is expected to succeed:
    // only the entries inside the chosen run have to fit the body.
    std::vector<u16> indices = {9, 2, 5};
    std::vector<f32> weights = {1.0f, 0.5f, 0.25f};
    // The attachment lists go into the mesh before the body is made from it.
    cube.desc.attachmentIndices = {indices.data(), 3, 0};
    cube.desc.attachmentWeights = {weights.data(), 3, 0};
    body = PinnableBody({0, 0, 0});
    FillOffsets(&desc.anchorsA.listA);
    // Word 1 is the first entry of the run and word 2 its length, so entries 1 and 2 select
    // particle 2 with weight 0.5 and particle 5 with weight 0.25. A length of 0, as in the other
    // tests, means the whole body.
    desc.anchorsA.words[1] = 1;
    desc.anchorsA.words[2] = 2;
    handles = {body};
    CPhPinConstraint* pin = NewPin();
    ASSERT_EQ(pin->Setup(&desc, handles.data(), 1, CTransform()), kOk);
    pin->Solve(1.0f);
    CPhBody* b = Body(body);
    for (u32 i = 0; i < 8; ++i)
    {
        // The weight scales the pull but not the count, which stays 1 for a pinned particle.
        // Offsets are looked up by particle number, not by position in the run: particle 5 uses
        // (0.5, 1.0, 1.5).
        const f32 w = i == 2 ? 0.5f : i == 5 ? 0.25f : 0.0f;
        EXPECT_EQ(b->contactRecords[i].count, w != 0.0f ? 1.0f : 0.0f) << i;
        const CVector3 offset = {0.1f * f32(i), 0.2f * f32(i), 0.3f * f32(i)};
        ExpectNear(Sum(b->contactRecords[i]), (offset - b->positions[i]) * w);
    }
}

TEST_F(CPinTest, OnlyTheLowerDominanceBodyMovesTowardTheOthersCentroid)
{
    struct SCase
    {
        f32 dominanceA, dominanceB;
        u32 stateB;
    };
    // B of dominance 2, then A of dominance 2, then a fixed B (dominance +infinity).
    const SCase cases[] = {{1, 2, 0}, {2, 1, 0}, {1, 1, CPhBody::kStateFixed}};
    for (const SCase& c : cases)
    {
        const SPhItemHandle a = PinnableBody({0, 0, 0}, c.dominanceA);
        const SPhItemHandle b = PinnableBody({3, 0, 0}, c.dominanceB, c.stateB);
        CPhPinConstraint* pin = TwoBodyPin(a, b);
        pin->Solve(1.0f);
        // The tie in the third case goes to A only because B is fixed and so counts as infinitely
        // dominant. Two movable bodies of equal dominance would both be pulled.
        const bool aMoves = c.dominanceA <= c.dominanceB;
        CPhBody* moved = Body(aMoves ? a : b);
        CPhBody* held = Body(aMoves ? b : a);
        // The held body is at rest in its rest orientation: the goals are its centroid plus the plain offsets.
        const CVector3 centroid = held->positions[0] + CVector3{0.5f, 0.5f, 0.5f};
        for (u32 i = 0; i < 8; ++i)
        {
            // A count of zero shows that the dominant body received no pull at all, not merely a
            // small one.
            EXPECT_EQ(held->contactRecords[i].count, 0.0f);
            EXPECT_EQ(moved->contactRecords[i].count, 1.0f);
            const CVector3 offset = {0.1f * f32(i), 0.2f * f32(i), 0.3f * f32(i)};
            ExpectNear(Sum(moved->contactRecords[i]), centroid + offset - moved->positions[i], 1e-4f);
        }
        // TwoBodyPin appends eight offsets to each list, so without this the next case would start
        // with sixteen.
        desc.Clear();
    }
}

TEST_F(CPinTest, TwoMasslessBodiesMoveTowardTheMidpointOfTheirCentroids)
{
    const SPhItemHandle a = PinnableBody({0, 0, 0});
    const SPhItemHandle b = PinnableBody({3, 0, 0});
    // With no mass on either side a mass-weighted centre would be 0 / 0. The finite check below
    // catches a NaN from that division, and the mean check shows that both bodies then count
    // equally.
    for (const SPhItemHandle& h : {a, b})
        Body(h)->params.mass = 0.0f;
    CPhPinConstraint* pin = TwoBodyPin(a, b);
    pin->Solve(1.0f);
    for (const SPhItemHandle& h : {a, b})
        for (u32 i = 0; i < 8; ++i)
        {
            const CVector3 pull = Sum(Body(h)->contactRecords[i]);
            EXPECT_EQ(Body(h)->contactRecords[i].count, 1.0f);
            EXPECT_TRUE(std::isfinite(pull.x) && std::isfinite(pull.y) && std::isfinite(pull.z)) << i;
        }
    // The goals are spread about the midpoint of the two centroids (2, 0.5, 0.5): their mean lies there.
    CVector3 mean = {0, 0, 0};
    for (const SPhItemHandle& h : {a, b})
        for (u32 i = 0; i < 8; ++i)
            mean = mean + (Body(h)->positions[i] + Sum(Body(h)->contactRecords[i])) * (1.0f / 16.0f);
    // The offsets average to 3.5 times (0.1, 0.2, 0.3), that is (0.35, 0.7, 1.05), added to the
    // midpoint between the centroids (0.5, 0.5, 0.5) and (3.5, 0.5, 0.5). Position plus pull is
    // each particle's goal, so the mean of the sixteen goals has to land there.
    ExpectNear(mean, CVector3{2.0f, 0.5f, 0.5f} + CVector3{0.35f, 0.7f, 1.05f}, 1e-3f);
}

TEST_F(CPinTest, HeldBodiesAsleepBodiesAndUnmovableBodiesAreLeftAlone)
{
    const SPhItemHandle a = PinnableBody({0, 0, 0});
    const SPhItemHandle b = PinnableBody({3, 0, 0});
    CPhPinConstraint* pin = TwoBodyPin(a, b);
    // Looks at the counts rather than the sums, since a pull could happen to be zero. Nothing here
    // resets the records between solves, so the checks that expect no pull must come before the
    // solve that does pull.
    auto untouched = [&] {
        for (const SPhItemHandle& h : {a, b})
            for (u32 i = 0; i < 8; ++i)
                if (Body(h)->contactRecords[i].count != 0.0f)
                    return false;
        return true;
    };
    // The two bodies are held in different ways, A by a zero response and B by the missing feature
    // flag, so one solve covers both conditions.
    Body(a)->params.pinResponse = 0.0f;
    Body(b)->params.featureFlags &= ~CPhBody::kFeatureMovedByPins;
    pin->Solve(1.0f);
    EXPECT_TRUE(untouched()) << "both bodies held";
    Body(b)->params.featureFlags |= CPhBody::kFeatureMovedByPins;
    // B may be moved again at this point and only its sleep stamp stops the solve. Clearing the
    // stamp is then the single change that lets the pull through.
    Body(b)->sleepStamp = 5;
    pin->Solve(1.0f);
    EXPECT_TRUE(untouched()) << "B asleep";
    Body(b)->sleepStamp = 0;
    pin->Solve(1.0f);
    EXPECT_FALSE(untouched());
}

TEST_F(CPinTest, SetupLinksBothBodiesAndReleaseUnlinksThem)
{
    const SPhItemHandle a = PinnableBody({0, 0, 0});
    const SPhItemHandle b = PinnableBody({3, 0, 0});
    CPhPinConstraint* pin = TwoBodyPin(a, b);
    // Copied while the pin exists, for comparison with the handle that each body stores.
    const SPhItemHandle self = pin->self;
    EXPECT_EQ(pin->pinFlags, u32(CPhPinConstraint::kPinTwoBodies));
    // Links are symmetric: each body lists the pin itself and the body at its other end. Running
    // both orders catches a link made on one side only.
    for (const auto& [me, other] : {std::pair{a, b}, std::pair{b, a}})
    {
        EXPECT_EQ(Body(me)->linkCount, 1);
        ASSERT_EQ(Body(me)->linkedItems.iused, 1u);
        EXPECT_TRUE(Body(me)->linkedItems[0].IsSameItem(self));
        ASSERT_EQ(Body(me)->linkedBodies.iused, 1u);
        EXPECT_TRUE(Body(me)->linkedBodies[0].IsSameItem(other));
    }
    Zone()->RemoveItem(EPhItemKind::Pin, pinIndex);
    EXPECT_EQ(Body(a)->linkCount, 0);
    EXPECT_EQ(Body(b)->linkedBodies.iused, 0u);
}

// A body that turns into a sphere proxy trades its particles for the proxy's: the pins that hold it were checked
// against the old set (eight offsets here, twelve proxy particles) and break instead of indexing past it.
TEST_F(CPinTest, ABodyThatSwitchesToProxyParticlesBreaksItsPins)
{
    std::vector<CVector3> proxyRest;
    for (u32 i = 0; i < 12; ++i)
        proxyRest.push_back({0.1f * f32(i), 0.0f, 0.0f});
    SPhKinematicDesc proxy = {};
    proxy.restPositions = {proxyRest.data(), 12, 0};
    proxy.fittingRestPositions = proxy.restPositions;
    proxy.particleRadius = 0.25f;
    for (bool twoBodies : {false, true})
    {
        // The proxy is handed over at creation but takes effect in ConvertToKinematic, so Setup
        // below still sees the cube's eight particles and accepts eight offsets.
        const SPhItemHandle a = MakeBody(cube, 0, {0, 0, 0}, &proxy);
        CPhBody* body = Body(a);
        body->params.featureFlags |= CPhBody::kFeatureMovedByPins;
        body->params.pinResponse = 1.0f;
        CPhPinConstraint* pin = nullptr;
        if (twoBodies)
            pin = TwoBodyPin(a, PinnableBody({3, 0, 0}));
        else
        {
            FillOffsets(&desc.anchorsA.listA);
            handles = {a};
            pin = NewPin();
            ASSERT_EQ(pin->Setup(&desc, handles.data(), 1, CTransform()), kOk);
        }
        const u32 slot = pinIndex;
        Body(a)->ConvertToKinematic();
        // Guards the premise of the case: the particle count must really have changed from 8 to 12
        // under the pin.
        ASSERT_EQ(Body(a)->GetParticleCount(), 12u);
        EXPECT_TRUE(Zone()->pins.At(slot)->IsBroken()) << twoBodies;
        // A broken pin has to ignore Solve. All twelve records are checked, including the four
        // that have no offset.
        Zone()->pins.At(slot)->Solve(1.0f);
        for (u32 i = 0; i < 12; ++i)
            EXPECT_EQ(Body(a)->contactRecords[i].count, 0.0f) << twoBodies << " " << i;
        desc.Clear();
        desc.anchorsB.words[0] = CPhPinConstraint::kNoBody;
    }
}

// The final break comes from accumulated strain, not from the hard limit: 0.6 stays inside the
// extent of 1 throughout. The soft limit is 0.5 * 1, and the expected 0.44 matches (0.6 / 0.5)^2 -
// 1.
TEST_F(CPinTest, BoxBreakTestBuildsStrainAndBreaksAtTheHardLimit)
{
    CPhPinConstraint* pin = BreakablePin({1, 1, 1}, 0.5f, 1.0f);
    ASSERT_TRUE(pin->IsBreakable());
    EXPECT_FALSE(pin->TestBreak({0.6f, 0, 0}, 0.25f));
    EXPECT_NEAR(pin->strain, 0.44f, 1e-5f);
    EXPECT_FALSE(pin->TestBreak({0.6f, 0, 0}, 0.25f));
    EXPECT_NEAR(pin->strain, 0.88f, 1e-5f);
    // A value inside the soft limit adds no strain, but it does not undo any either.
    EXPECT_FALSE(pin->TestBreak({0.4f, 0, 0}, 0.25f)) << "inside the soft limit";
    EXPECT_NEAR(pin->strain, 0.88f, 1e-5f);
    // A third 0.44 brings the strain to 1.32, past the limit of 1. Breaking also sets the strain
    // back to zero.
    EXPECT_TRUE(pin->TestBreak({0.6f, 0, 0}, 0.25f));
    EXPECT_TRUE(pin->IsBroken());
    EXPECT_EQ(pin->strain, 0.0f);
}

// Each case repeats one input up to three times, because strain carries over from test to test
// while the hard limit acts at once.
TEST_F(CPinTest, TheBreakLimitsDecideWhenAPinBreaks)
{
    struct SCase
    {
        const char* what;
        CVector3 extents;
        f32 softScale, strainLimit;
        bool axis;
        CVector3 v;
        u32 testsToBreak; // 0: never within 3 tests
    };
    // The axis strain case has a soft limit of 2 * 0.5 = 1, so an input of 2 exceeds it by 2^2 - 1
    // = 3. Scaled by the step fraction 0.5 this is 1.5 per test: below the limit of 2 after the
    // first and 3.0 after the second. Unscaled it would break at once.
    const SCase cases[] = {
        {"hard limit at once", {1, 1, 1}, 0.5f, 1.0f, false, {1.1f, 0, 0}, 1},
        {"strain limit 0: only the hard limit", {1, 1, 1}, 0.5f, 0.0f, false, {0.9f, 0, 0}, 0},
        {"negative strain limit: the first test", {1, 1, 1}, 0.5f, -1.0f, false, {0, 0, 0}, 1},
        {"zero extent, no motion on that axis", {1, 0, 1}, 0.5f, 0.0f, false, {0.3f, 0, 0}, 0},
        {"zero extent, motion on that axis", {1, 0, 1}, 0.5f, 0.0f, false, {0, 1e-3f, 0}, 1},
        {"zero soft scale, box", {1, 1, 1}, 0.0f, 5.0f, false, {0.1f, 0, 0}, 1},
        {"axis hard limit", {2, 0, 0}, 0.5f, 0.0f, true, {2.1f, 0, 0}, 1},
        {"axis across the axis never breaks", {2, 0, 0}, 0.5f, 0.0f, true, {0, 9, 0}, 0},
        {"axis strain scaled by the step fraction", {2, 0, 0}, 0.5f, 2.0f, true, {2.0f, 0, 0}, 2},
        {"zero soft scale, axis", {2, 0, 0}, 0.0f, 5.0f, true, {0.1f, 0, 0}, 1},
    };
    for (const SCase& c : cases)
    {
        CPhPinConstraint* pin = BreakablePin(c.extents, c.softScale, c.strainLimit, c.axis);
        u32 broke = 0;
        // Stops at the first break, so broke holds the number of that test and 0 means the pin
        // held through all three.
        for (u32 k = 1; k <= 3 && broke == 0; ++k)
            if (pin->TestBreak(c.v, 0.5f))
                broke = k;
        EXPECT_EQ(broke, c.testsToBreak) << c.what;
        EXPECT_EQ(pin->IsBroken(), c.testsToBreak != 0) << c.what;
        desc.Clear();
    }
}

// The break flag is set and the strain limit is positive, so the zero extents alone make the pin
// unbreakable. The frame tests rely on this for pins that must hold.
TEST_F(CPinTest, ZeroExtentsNeverRunTheBreakTest)
{
    CPhPinConstraint* pin = BreakablePin({0, 0, 0}, 0.5f, 1.0f);
    EXPECT_FALSE(pin->IsBreakable());
}

TEST_F(CPinTest, ABreakRaisesKind4ToAAndKind3ToBAndWakesBoth)
{
    const SPhItemHandle a = PinnableBody({0, 0, 0});
    const SPhItemHandle b = PinnableBody({3, 0, 0});
    AddListener(a);
    AddListener(b);
    CPhPinConstraint* pin = TwoBodyPin(a, b);
    const SPhItemHandle self = pin->self;
    // Nonzero timers make the wake visible, as a break outside a solve sets them to zero.
    Body(a)->restTimer = 5;
    Body(b)->restTimer = 5;
    pin->Break();
    // One event per body, A first. The bodies differ in kind, so a listener can tell which side of
    // the pin it is on.
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].kind, 4u);
    EXPECT_TRUE(g_events[0].body.IsSameItem(a));
    EXPECT_EQ(g_events[1].kind, 3u);
    EXPECT_TRUE(g_events[1].body.IsSameItem(b));
    for (const SPhCustomConstraintRecord& e : g_events)
    {
        EXPECT_TRUE(e.item.IsSameItem(self));
        // The key is the symbol that SetUp put in the descriptor, passed on unchanged.
        EXPECT_EQ(e.key.Value(), 0x1234u);
    }
    EXPECT_EQ(Body(a)->restTimer, 0u);
    EXPECT_EQ(Body(b)->restTimer, 0u);
    EXPECT_EQ(Body(a)->linkCount, 0);
    // Broken: solving does nothing and a second break raises nothing.
    pin->Solve(1.0f);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(Body(a)->contactRecords[i].count, 0.0f);
    pin->Break();
    EXPECT_EQ(g_events.size(), 2u);
    // A link the pin no longer owns survives its release.
    Body(a)->linkedItems.Add(self);
    // The link is put back by hand to catch a second unlink. Breaking has already given up the
    // pin's links, so removing it must leave this count at 1 instead of taking it down again.
    Body(a)->linkCount = 1;
    Zone()->RemoveItem(EPhItemKind::Pin, pinIndex);
    EXPECT_EQ(Body(a)->linkCount, 1);
}

TEST_F(CPinTest, ABreakWhileTheZoneSolvesIsDeferredWithoutWaking)
{
    const SPhItemHandle a = PinnableBody({0, 0, 0});
    const SPhItemHandle b = PinnableBody({3, 0, 0});
    AddListener(a);
    AddListener(b);
    CPhPinConstraint* pin = TwoBodyPin(a, b);
    Body(a)->restTimer = 5;
    // Setting the flag by hand imitates a break in the middle of a solve, where callbacks and
    // waking have to wait.
    Zone()->zoneFlags |= CPhZone::kZoneFlagSolving;
    pin->Break();
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(Body(a)->restTimer, 5u);
    // The whole break takes one deferred entry, although it later yields an event for each of the
    // two bodies.
    EXPECT_EQ(Zone()->deferredList->items.Count(), 1u);
    Zone()->zoneFlags &= ~CPhZone::kZoneFlagSolving;
    Zone()->PostFrame();
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].kind, 4u);
    EXPECT_TRUE(g_events[0].body.IsSameItem(a));
    EXPECT_EQ(g_events[1].kind, 3u);
    EXPECT_TRUE(g_events[1].body.IsSameItem(b));
    EXPECT_EQ(Zone()->deferredList->items.Count(), 0u);
    // Delivering the events late does not wake the body either: the timer keeps its 5.
    EXPECT_EQ(Body(a)->restTimer, 5u);
}

TEST_F(CPinTest, ADescriptorThatDoesNotFitItsBodiesLeavesTheReportedPinBroken)
{
    // Two entries, of which the second names particle 8, one past the cube's last particle. Entry
    // 0 is valid.
    std::vector<u16> indices = {1, 8};
    std::vector<f32> weights = {1.0f, 1.0f};
    cube.desc.attachmentIndices = {indices.data(), 2, 0};
    cube.desc.attachmentWeights = {weights.data(), 2, 0};
    struct SCase
    {
        const char* what;
        u32 indexA, indexB, first, count, offsets;
    };
    // Each row breaks one rule and keeps the others. The run starting at 1 with length 2 would
    // need an entry 2 that does not exist. The particle case supplies nine offsets, so particle 8
    // has an offset and only the body is too small. The last row leaves the second lists empty,
    // which two bodies do not allow.
    const SCase cases[] = {
        {"A index past the bodies", 2, CPhPinConstraint::kNoBody, 0, 0, 8},
        {"B index past the bodies", 0, 7, 0, 0, 8},
        {"attachment run past the lists", 0, CPhPinConstraint::kNoBody, 1, 2, 8},
        {"attachment particle past the body", 0, CPhPinConstraint::kNoBody, 1, 1, 9},
        {"offsets shorter than the body", 0, CPhPinConstraint::kNoBody, 0, 0, 7},
        {"two bodies without the held offsets", 0, 1, 0, 0, 8},
    };
    const SPhItemHandle a = PinnableBody({0, 0, 0});
    const SPhItemHandle b = PinnableBody({3, 0, 0});
    handles = {a, b};
    for (const SCase& c : cases)
    {
        desc.Clear();
        desc.anchorsA.words[0] = c.indexA;
        desc.anchorsA.words[1] = c.first;
        desc.anchorsA.words[2] = c.count;
        desc.anchorsB.words[0] = c.indexB;
        for (u32 i = 0; i < c.offsets; ++i)
        {
            desc.anchorsA.listA.Add(Anchor({0, 0, 0}));
            desc.anchorsB.listA.Add(Anchor({0, 0, 0}));
        }
        CPhPinConstraint* pin = NewPin();
        // Two handles are passed in every case, so indices 2 and 7 lie outside the array and 0 and
        // 1 inside.
        const ErrCode code = pin->Setup(&desc, handles.data(), 2, CTransform());
        EXPECT_TRUE(IsError(code, kDataError, "Physics pin")) << c.what;
        EXPECT_TRUE(pin->IsBroken()) << c.what;
        // A refused pin stays in the zone, so it must be inert: no links on either body and no
        // pull when solved.
        pin->Solve(1.0f);
        for (const SPhItemHandle& h : handles)
        {
            EXPECT_EQ(Body(h)->linkCount, 0) << c.what;
            for (u32 i = 0; i < 8; ++i)
                EXPECT_EQ(Body(h)->contactRecords[i].count, 0.0f) << c.what;
        }
        // ReleaseError takes a pointer to a modifiable code, hence the copy of the const one.
        ErrCode released = code;
        ReleaseError(&released);
    }
}

// Cubes hung from the world by pins on their top corners, stepped by the world under gravity at 60 steps per second
// on the calling thread or on several workers.
class CPinFrameTest : public CCubeDescriptorTest, public ::testing::WithParamInterface<u32>
{
protected:
    void SetUp() override
    {
        CCubeDescriptorTest::SetUp();
        g_events.clear();
        ASSERT_TRUE(stack.ok);
        ASSERT_TRUE(ring.ok);
        ASSERT_TRUE(workers.ok);
        // Both densities are zero, which lets the fall be compared with g t^2 / 2 alone.
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        world->SetGravity({0.0f, -10.0f, 0.0f});
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        // A distance set over the edges and a shape set keep the cube's shape.
        desc.params.featureFlags = 0x1 | 0x20 | CPhBody::kFeatureMovedByPins;
        desc.params.pinResponse = 1.0f;
        desc.params.timeScale = 1.0f;
        // The mesh points at the fixture's own arrays, so the run entries 0 and 1 stand for corner
        // particles 6 and 7.
        cube.desc.attachmentIndices = {corners, 2, 0};
        cube.desc.attachmentWeights = {weights, 2, 0};
    }
    void TearDown() override
    {
        for (SPhPinDesc& d : pinDescs)
            d.Clear();
        // The workers are stopped first, so none is running while the base fixture tears down.
        workers.Stop();
        CCubeDescriptorTest::TearDown();
    }
    // A world pin holding the cube's corner particle (attachment run entry `entry`) where it rests, breakable with
    // box extents e (0: unbreakable).
    CPhPinConstraint* PinCorner(const SPhItemHandle& h, u32 entry, const CVector3& e)
    {
        // The entry number selects both the descriptor and the attachment, so two pins on one cube
        // do not share lists.
        SPhPinDesc& d = pinDescs[entry];
        d.symbol = CSymbol64(0x99 + entry);
        d.anchorsA.words[0] = 0;
        d.anchorsA.words[1] = entry;
        d.anchorsA.words[2] = 1;
        d.anchorsB.words[0] = CPhPinConstraint::kNoBody;
        // Anchored where the corner is now and with zero offsets, the pin starts with no gap to
        // close; any later pull comes from the cube's motion.
        d.vectorA = PhGetBody(h)->positions[corners[entry]];
        d.word = CPhPinConstraint::kDescBreakTest;
        d.vectorB = e;
        // One offset per cube particle is supplied although a single one is pinned, because the
        // lookup goes by particle number, here 6 or 7.
        for (u32 i = 0; i < 8; ++i)
            d.anchorsA.listA.Add(Anchor({0, 0, 0}));
        CPhPinConstraint* pin = Zone()->pins.At(Zone()->CreatePinConstraint());
        EXPECT_EQ(pin->Setup(&d, &h, 1, CTransform()), kOk);
        return pin;
    }
    void AddListener(const SPhItemHandle& h)
    {
        CPhConstraintEvent* event = Zone()->constraintEvents.At(Zone()->CreateConstraintEvent());
        event->callback = &Listen;
        PhGetBody(h)->constraintEvents.Add(event->self);
    }
    void Step(u32 steps)
    {
        // 16667 microseconds is one sixtieth of a second, so 30 steps are half a second.
        for (u32 k = 0; k < steps; ++k)
            world->Step(16667);
    }

    // The two top corners of the back face: (0, 1, 1) and (1, 1, 1).
    u16 corners[2] = {6, 7};
    f32 weights[2] = {1.0f, 1.0f};
    SPhPinDesc pinDescs[2];
    // Members are destroyed in reverse order, so the workers go before the ring and the stack
    // declared ahead of them.
    CThreadStack stack;
    CThreadRing ring;
    CTestWorkers workers{GetParam()};
};

TEST_P(CPinFrameTest, APinnedCubeHangsFromItsCornersAndHoldsThem)
{
    const SPhItemHandle h = Make()->self;
    // Copies taken before the first step. They serve as the fixed reference for the corners, whose
    // positions change as the cube moves.
    const CVector3 anchors[2] = {PhGetBody(h)->positions[6], PhGetBody(h)->positions[7]};
    const CVector3 start = PhGetBody(h)->centre;
    PinCorner(h, 0, {0, 0, 0});
    PinCorner(h, 1, {0, 0, 0});
    // The cube swings about its pinned top edge (along x): its centre stays half a face diagonal from the edge.
    const CVector3 edgeMid = (anchors[0] + anchors[1]) * 0.5f;
    for (u32 k = 0; k < 60; ++k)
    {
        Step(1);
        const CPhBody* body = PhGetBody(h);
        // Checked after every step, so a corner that slips and returns within the second is still
        // caught.
        for (u32 c = 0; c < 2; ++c)
            ASSERT_LT(Length(body->positions[corners[c]] - anchors[c]), 1e-2f) << "step " << k << " corner " << c;
        // The centre is 0.5 below and 0.5 in front of the edge, which gives sqrt(0.25 + 0.25),
        // about 0.707. The tolerance of 0.05 leaves room for the cube to flex.
        ASSERT_NEAR(Length(body->centre - edgeMid), std::sqrt(0.5f), 0.05f) << "step " << k;
    }
    const CPhBody* body = PhGetBody(h);
    EXPECT_GT(Length(body->centre - start), 0.1f) << "the cube swung";
    // The swing turns about the x axis, so the centre should not drift along it.
    EXPECT_NEAR(body->centre.x, start.x, 1e-2f);
    EXPECT_TRUE(g_events.empty());
}

TEST_P(CPinFrameTest, APinPastItsLimitBreaksWithItsEventAndLetsTheCubeFall)
{
    struct SCase
    {
        const char* what;
        CVector3 extents;
        bool breaks;
    };
    // The falling corners move at about g dt = 0.17 units per second before the pin first pulls them back.
    const SCase cases[] = {{"tight limit", {0.01f, 0.01f, 0.01f}, true}, {"loose limit", {50, 50, 50}, false}};
    for (const SCase& c : cases)
    {
        // Both cases run in one test, so the events of the first must go before the second counts
        // its own.
        g_events.clear();
        const SPhItemHandle h = Make()->self;
        const CVector3 anchor = PhGetBody(h)->positions[corners[0]];
        AddListener(h);
        CPhPinConstraint* pin = PinCorner(h, 0, c.extents);
        // Kept by value, and the pin is looked up again by its index after the steps instead of
        // through the old pointer.
        const SPhItemHandle self = pin->self;
        Step(30);
        EXPECT_EQ(Zone()->pins.At(self.index)->IsBroken(), c.breaks) << c.what;
        if (c.breaks)
        {
            // A world pin has no B side, so a single event arrives, the one for A.
            ASSERT_EQ(g_events.size(), 1u) << c.what;
            EXPECT_EQ(g_events[0].kind, CPhPinConstraint::kEventBrokenA);
            EXPECT_TRUE(g_events[0].item.IsSameItem(self));
            EXPECT_EQ(PhGetBody(h)->linkCount, 0);
            // Free fall for half a second: g t^2 / 2 = 1.25.
            EXPECT_LT(PhGetBody(h)->positions[corners[0]].y, anchor.y - 1.0f) << c.what;
        }
        else
        {
            EXPECT_TRUE(g_events.empty()) << c.what;
            EXPECT_EQ(PhGetBody(h)->linkCount, 1);
            EXPECT_LT(Length(PhGetBody(h)->positions[corners[0]] - anchor), 1e-2f) << c.what;
        }
        // The pin goes first while the body still exists, so the check between the two removals
        // can show that the release took the link away.
        Zone()->RemoveItem(EPhItemKind::Pin, self.index);
        EXPECT_EQ(PhGetBody(h)->linkCount, 0) << c.what;
        Zone()->RemoveItem(EPhItemKind::Body, h.index);
        // PinCorner appends eight offsets on each use of the descriptor, so it is emptied for the
        // next case.
        pinDescs[0].Clear();
    }
}

// Runs every frame test twice, without workers and with three, against the same expectations.
INSTANTIATE_TEST_SUITE_P(Workers, CPinFrameTest, ::testing::Values(0u, 3u));
} // namespace
