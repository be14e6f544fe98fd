// Weapon ramps and launches, and the carry and charge-collision constraints on real bodies.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "game/qorvale/environment/qor_match_physics.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Builds the scenes for the tests below: configuration is written as JSON, cubes stand in for
// players and objects, and the tests then call one constraint at a time and compare body centres.
class QorMatchPhysics : public CQorSeededEnvTest
{
protected:
    // A common environment over the given weapons and common configuration.
    std::unique_ptr<CTestCommon> MakeCommon(const std::string& weapons, const std::string& common = "{}")
    {
        // Both files are written before the environment is made, because it is built over them.
        WriteJson(m_json, "weapons_definition.json", weapons);
        WriteJson(m_json, "common_config.json", common);
        return std::make_unique<CTestCommon>(1, 0);
    }
    // An entity with a cube body at at; as a player of slot (with its form text) unless slot is -1.
    SQorEntity* Cube(CTestCommon& common, const CVector3& at, i64 slot = -1, const char* form = "{}")
    {
        SQorEntity* entity = AddBodyEntity(&common, m_cubes.Make(common.GetZone(), at));
        // BuildPlayerConfig gets only the slot number, so the id, form and class must be stored
        // under that slot before the call. Objects keep slot -1 and have no form.
        if (slot >= 0)
        {
            entity->playerSlot = static_cast<u64>(slot);
            common.playerIds[slot] = entity->id;
            common.forms[slot] = form;
            common.classes[slot] = 99;
            EXPECT_TRUE(common.BuildPlayerConfig(static_cast<u64>(slot)));
        }
        return entity;
    }
    // Looks the body up through its handle on each call, so the tests hold no body pointer across
    // a step that might change it.
    static CPhBody* Root(SQorEntity* entity) { return PhGetBody(entity->GetRootBodyHandle()); }

    CCubeMaker m_cubes;
};

TEST_F(QorMatchPhysics, RampsSelectTheirBandByTheChargeAndClampToTheCorners)
{
    auto common = MakeCommon(R"({
        "step": {"v": {"ramp": [1.0, 1.0], "low": 0.0, "high": 10.0}},
        "band": {"v": {"ramp": [0.0, 4.0], "low": [1.0, 2.0], "high": [1.0, 2.0]}},
        "ramp": {"v": {"ramp": [0.0, 2.0], "low": 2.0, "high": 6.0}}})");
    struct SCase
    {
        const char* weapon;
        f32 charge;
        f32 scale;
        f32 expected;
    };
    // A ramp whose two points coincide is a step: above it t = 1, below and exactly at it t = 0.
    const SCase cases[] = {
        {"step", 2.0f, 1.0f, 10.0f}, {"step", 0.0f, 1.0f, 0.0f}, {"step", 1.0f, 1.0f, 0.0f},
        {"ramp", 1.0f, 1.0f, 4.0f},  {"ramp", 9.0f, 1.0f, 6.0f}, {"ramp", -3.0f, 1.0f, 2.0f},
        {"ramp", 1.0f, 0.5f, 2.0f},  {"band", 3.0f, 2.0f, 2.0f}, {"missing", 1.0f, 1.0f, 0.0f},
        {"ramp", NAN, 1.0f, 2.0f},
    };
    // For "ramp" at charge 1, t = 0.5 gives 2 + 0.5 * 4 = 4. Scale 0.5 acts on that result and
    // gives 2; scaling the charge would give 3. In "band" any value from 1 to 2, doubled, is at
    // least 2, so the clamp leaves exactly the upper corner. An unknown weapon gives 0 and a NaN
    // charge the low end.
    for (const SCase& c : cases)
        EXPECT_FLOAT_EQ(common->EvalWeaponRamp(c.weapon, c.charge, c.scale, "v"), c.expected)
            << c.weapon << " at " << c.charge << " x" << c.scale;
    // Charges below, inside and above the ramp. Only the corners are checked, not where between
    // them the value falls.
    for (f32 charge : {-1.0f, 0.0f, 2.0f, 100.0f})
    {
        const f32 v = common->EvalWeaponRamp("band", charge, 1.0f, "v");
        EXPECT_GE(v, 1.0f);
        EXPECT_LE(v, 2.0f);
    }
}

TEST_F(QorMatchPhysics, ALaunchWithoutSpreadKeepsItsDirectionAndStartsLevelWithTheBody)
{
    // Low and high are equal for each key, so the expected numbers do not depend on the charge.
    auto common = MakeCommon(R"({"gun": {"velocity": {"low": 5.0, "high": 5.0}, "velocity_up": {"low": 2.0,
        "high": 2.0}, "acceleration": {"low": 3.0, "high": 3.0}, "gravity": {"low": 0.5, "high": 0.5}}})");
    SQorEntity* player = Cube(*common, {4.0f, 0.0f, 3.0f}, 0);
    CVector3 direction = {1.0f, 0.0f, 0.0f};
    CVector3 start = {};
    CVector3 velocity = {};
    CVector3 acceleration = {};
    // The cube at x = 4 has its centre at 4.5, so the start moves from 0 to 4.5 along the
    // direction and keeps its own height of 7.
    common->ComputeLaunch(0, "gun", &direction, 1.0f, 1.0f, {0.0f, 7.0f, 0.0f}, &start, &velocity, &acceleration);
    EXPECT_EQ(direction.x, 1.0f);
    EXPECT_EQ(direction.z, 0.0f);
    // The muzzle moved along the direction to the body's centre, height taken out.
    EXPECT_NEAR(start.x, Root(player)->centre.x, 1e-5f);
    EXPECT_NEAR(start.y, 7.0f, 1e-5f);
    EXPECT_NEAR(velocity.x, 5.0f, 1e-5f);
    EXPECT_NEAR(velocity.y, 2.0f, 1e-5f) << "velocity_up points against gravity";
    EXPECT_NEAR(acceleration.x, 3.0f, 1e-5f);
    CVector3 untouched = {0.0f, 0.0f, 1.0f};
    // Filled with a value the launch would not produce, to show that the call returns without
    // writing it.
    start = {9.0f, 9.0f, 9.0f};
    common->ComputeLaunch(3, "gun", &untouched, 1.0f, 1.0f, {}, &start, &velocity, &acceleration);
    EXPECT_EQ(start.x, 9.0f) << "a slot without a player launches nothing";
}

// Sets up one carrier and one carried entity with a single carry between them. The tests vary the
// grip, the gap and whether the carried one is a player.
class QorCarry : public QorMatchPhysics
{
protected:
    // A carrier in slot 0 at the origin and a carried entity (player of slot 1 or an object) off to the side.
    void Build(f32 grip, bool carriedIsPlayer)
    {
        char form[256];
        // The grip goes into both the player and the object key, so the same form serves either
        // kind of carried entity. Compression stays at zero to keep it out of the expected
        // positions.
        std::snprintf(form, sizeof(form),
                      R"({"grab": {"carry": {"compression": 0.0, "object_compression": 0.0, "player_grip": %.3f,
                         "object_grip": %.3f}, "carried": {"compression": 0.0}}})",
                      grip, grip);
        // A test may call Build repeatedly: this replaces the former environment and its entities,
        // which is why both entity pointers are set again right after.
        m_common = MakeCommon("{}");
        m_carrier = Cube(*m_common, {0.0f, 0.0f, 0.0f}, 0, form);
        m_carried = Cube(*m_common, {3.0f, 5.0f, 0.0f}, carriedIsPlayer ? 1 : -1, form);
        SQorCarry* carry = m_common->AddCarry();
        carry->carrierId = m_carrier->id;
        carry->carriedId = m_carried->id;
        const f32 lifts[2] = {1.0f, 0.5f};
        // The first eight bytes of the carry's fields hold two floats. The tests expect the carry
        // point 1.0 above the carrier's centre and the carried centre another 0.5 above that.
        std::memcpy(carry->fields, lifts, sizeof(lifts));
    }
    std::unique_ptr<CTestCommon> m_common;
    // Not owned: both entities belong to m_common and are valid only as long as it is.
    SQorEntity* m_carrier = nullptr;
    SQorEntity* m_carried = nullptr;
};

TEST_F(QorCarry, GripZeroFollowsOnlyVerticallyAndGripOneSnapsOntoTheCarryPoint)
{
    for (f32 grip : {0.0f, 1.0f})
    {
        Build(grip, false);
        const CVector3 c0 = Root(m_carrier)->centre;
        const CVector3 before = Root(m_carried)->centre;
        m_common->ApplyCarry(m_common->carries[0], 0.0f);
        const CVector3 after = Root(m_carried)->centre;
        // The height is 1.0 + 0.5 above the carrier's centre for either grip; grip decides only
        // the sideways part.
        EXPECT_NEAR(after.y, c0.y + 1.5f, 1e-4f) << grip;
        // Grip 0 leaves x where it was, 3 away from the carrier, and grip 1 brings it onto the
        // carrier's own x.
        EXPECT_NEAR(after.x, grip == 0.0f ? before.x : c0.x, 1e-4f) << grip;
        EXPECT_NEAR(Length(Root(m_carrier)->centre - c0), 0.0f, 1e-5f) << "the carrier's centre ends where it began";
    }
}

TEST_F(QorCarry, OnlyACarriedPlayerIsProjectedAboveTheGap)
{
    for (bool player : {false, true})
    {
        Build(1.0f, player);
        const CVector3 c0 = Root(m_carrier)->centre;
        // A large gap pushes the carrier's particles below and a player's above the carry point.
        m_common->ApplyCarry(m_common->carries[0], 2.0f);
        f32 lowest = 1e9f;
        const CPhBody* carried = Root(m_carried);
        for (u64 i = 0; i < carried->positions.Count(); ++i)
            lowest = std::fmin(lowest, carried->positions[i].y);
        // The carrier's centre is at 0.5, so this is 1.5. Half the gap of 2 lies above it, so a
        // player's lowest particle must reach 2.5, while an object centred at 2.0 still has its
        // bottom near 1.5.
        const f32 carryPoint = c0.y + 1.0f;
        if (player)
            EXPECT_GE(lowest, carryPoint + 1.0f - 1e-4f);
        else
            EXPECT_LT(lowest, carryPoint + 1.0f) << "an object is only moved";
        EXPECT_NEAR(Length(Root(m_carrier)->centre - c0), 0.0f, 1e-5f);
    }
}

TEST_F(QorCarry, APartyToALiveChargeCollisionIsNotCarried)
{
    Build(1.0f, true);
    // startTime is left as AddChargeCollision set it, and such a record counts as live.
    SQorChargeCollision* record = m_common->AddChargeCollision();
    record->idA = m_carried->id;
    // No entity with this id is made here: being named in a live record is enough to suspend the
    // carry.
    record->idB = 12345;
    const CVector3 before = Root(m_carried)->centre;
    m_common->ApplyCarry(m_common->carries[0], 0.0f);
    EXPECT_EQ(Length(Root(m_carried)->centre - before), 0.0f);
    // The carried id comes first here although the carry stores the carrier first, so the pair is
    // found in this order too.
    EXPECT_TRUE(m_common->IsCarryPair(m_carried->id, m_carrier->id));
    EXPECT_FALSE(m_common->IsCarryPair(m_carried->id, 12345));
}

// Adds charge-collision records between cubes. Each party has a distance that runs from dist_begin
// to dist_end over the duration, and the tests measure the two distances together as the
// separation of the centres.
class QorCharge : public QorMatchPhysics
{
protected:
    static constexpr const char* kForm = R"({"charge": {"weak": {"collision": {"duration": 1.0, "dist_begin": 0.5,
        "dist_end": 2.0}}, "strong": {"collision": {"duration": 3.0, "dist_begin": 1.0, "dist_end": 4.0}}}})";
    // The direction is fixed to +x, so party A ends up on the +x side and the tests can read the
    // separation as A's x minus B's. The strengths stay as AddChargeCollision set them unless a
    // test changes them.
    SQorChargeCollision* Record(CTestCommon& common, SQorEntity* a, SQorEntity* b, i64 start)
    {
        SQorChargeCollision* record = common.AddChargeCollision();
        record->idA = a->id;
        record->idB = b->id;
        record->startTime = start;
        record->direction = {1.0f, 0.0f, 0.0f};
        return record;
    }
};

TEST_F(QorCharge, TwoPlayersAreThrownToTheirDistancesAroundAFixedMassCentre)
{
    auto common = MakeCommon("{}");
    SQorEntity* a = Cube(*common, {0.5f, 0.0f, 0.0f}, 0, kForm);
    SQorEntity* b = Cube(*common, {0.0f, 0.0f, 0.0f}, 1, kForm);
    SQorChargeCollision* record = Record(*common, a, b, 1000000);
    record->strengthA = 1.0f; // A strong: 4 at the end; B weak: 2
    // Both cubes have the same mass, so the plain midpoint is the mass centre that must stay put.
    const CVector3 mid = (Root(a)->centre + Root(b)->centre) * 0.5f;
    struct SCase
    {
        u32 now;
        f32 separation;
    };
    // Duration max(3, 1) s: halfway the distances are the means of begin and end.
    const SCase cases[] = {{1000000, 1.5f}, {2500000, (2.5f + 1.25f)}, {4000000, 6.0f}, {9000000, 6.0f}};
    // A goes from 1 to 4 and B from 0.5 to 2: the sum is 1.5 at the start, 2.5 + 1.25 = 3.75
    // halfway at 2.5 s and 6 at the end at 4 s, where it stays. The cases run on the same bodies,
    // so each call has to set the separation and not add to it.
    for (const SCase& c : cases)
    {
        common->clockMicros = c.now;
        common->ApplyChargeCollision(*record);
        EXPECT_NEAR(Root(a)->centre.x - Root(b)->centre.x, c.separation, 1e-4f) << c.now;
        EXPECT_NEAR(Length((Root(a)->centre + Root(b)->centre) * 0.5f - mid), 0.0f, 1e-4f) << c.now;
    }
    EXPECT_NE(Root(a)->params.behaviourFlags & (1u << 30), 0u) << "no velocity from this move";
    EXPECT_NE(Root(b)->params.behaviourFlags & (1u << 30), 0u);
}

TEST_F(QorCharge, ObjectsReadTheBallOrDefaultKeysAndZeroDurationEndsAtOnce)
{
    auto common = MakeCommon("{}", R"({"collision": {"ball": {"duration": 0.0, "dist_begin": 1.0, "dist_end": 3.0},
        "default": {"duration": 0.0, "dist_begin": 0.25, "dist_end": 0.5}}})");
    // The player keeps 1 of the distance (more than its half extent, so the contact plane leaves it alone).
    SQorEntity* player = Cube(*common, {0.5f, 0.0f, 0.0f}, 0, R"({"charge": {"weak": {"collision":
        {"dist_begin": 1.0, "dist_end": 1.0}}}})");
    struct SCase
    {
        const char* category;
        u32 now;
        f32 separation;
    };
    // The separation is the player's 1 plus the object's distance: 1 + 3 = 4 for a ball after the
    // end and 1 + 1 = 2 at the start, 1 + 0.5 and 1 + 0.25 for the default. "balloon" begins with
    // "ball" but must not match it, so the category is compared by whole parts.
    const SCase cases[] = {
        {"actor|npc|ball", 500, 4.0f},   {"actor|npc|ball", 100, 2.0f}, // at now = start 0/0 gives t = 0
        {"actor|npc|crate", 500, 1.5f},  {"actor|npc|balloon", 100, 1.25f},
    };
    for (const SCase& c : cases)
    {
        SQorEntity* object = Cube(*common, {0.0f, 0.0f, 0.0f});
        std::snprintf(object->category, sizeof(object->category), "%s", c.category);
        common->clockMicros = c.now;
        SQorChargeCollision* record = Record(*common, player, object, 100);
        // Unit masses: the pair's centre stays, the object gets half the throw.
        common->ApplyChargeCollision(*record);
        EXPECT_NEAR(Root(player)->centre.x - Root(object)->centre.x, c.separation, 1e-4f) << c.category;
        // The object is taken out so that the next case again has just the player and one new
        // object.
        common->RemoveEntity(object->id);
    }
}

TEST_F(QorCharge, TwoObjectsFinishedRecordsAndCoincidentCentresAreLeftAlone)
{
    // Distances of 5 are far from where the cubes stand, so a record that was wrongly applied
    // would move them visibly.
    auto common = MakeCommon("{}", R"({"collision": {"default": {"dist_begin": 5.0, "dist_end": 5.0}}})");
    SQorEntity* a = Cube(*common, {0.5f, 0.0f, 0.0f});
    SQorEntity* b = Cube(*common, {0.0f, 0.0f, 0.0f});
    SQorEntity* p = Cube(*common, {0.0f, 0.0f, 0.0f}, 0);
    // Compares only x, the axis of the record's direction, and compares exactly. As nothing may
    // move, the three checks can share the same bodies.
    const auto unmoved = [&](SQorChargeCollision* record, SQorEntity* x, SQorEntity* y)
    {
        const CVector3 cx = Root(x)->centre;
        const CVector3 cy = Root(y)->centre;
        common->ApplyChargeCollision(*record);
        return Root(x)->centre.x == cx.x && Root(y)->centre.x == cy.x;
    };
    EXPECT_TRUE(unmoved(Record(*common, a, b, 0), a, b)) << "two objects";
    EXPECT_TRUE(unmoved(Record(*common, p, a, SQorChargeCollision::kOver), p, a)) << "a finished record";
    // Both cubes were made at the origin, so the line between their centres has no direction.
    EXPECT_TRUE(unmoved(Record(*common, p, b, 0), p, b)) << "coincident centres";
}

TEST_F(QorCharge, TwoMasslessBodiesMeetAtTheirPlainMean)
{
    auto common = MakeCommon("{}", R"({"collision": {"default": {"dist_begin": 1.0, "dist_end": 1.0}}})");
    SQorEntity* p = Cube(*common, {1.0f, 0.0f, 0.0f}, 0);
    SQorEntity* o = Cube(*common, {0.0f, 0.0f, 0.0f});
    // With no mass on either side a mass-weighted centre would be 0 / 0, and the NaN would spread
    // to every particle. The isfinite check below catches that.
    Root(p)->params.mass = Root(o)->params.mass = 0.0f;
    const CVector3 mid = (Root(p)->centre + Root(o)->centre) * 0.5f;
    common->ApplyChargeCollision(*Record(*common, p, o, 0));
    const CVector3 now = (Root(p)->centre + Root(o)->centre) * 0.5f;
    EXPECT_TRUE(std::isfinite(now.x));
    EXPECT_NEAR(Length(now - mid), 0.0f, 1e-5f);
}

TEST_F(QorCharge, TheProjectionMovesOnlyParticlesBehindTheContactPlane)
{
    CCubeMaker cubes;
    auto common = MakeCommon("{}");
    CPhBody* body = PhGetBody(cubes.Make(common->GetZone(), {0.0f, 0.0f, 0.0f}));
    // The plane faces up at height 0.5, through the middle of a cube standing on y = 0, so its
    // lower particles start behind the plane and must be lifted onto it.
    ProjectBodyAbovePlane(body, {0.0f, 1.0f, 0.0f}, 0.5f);
    for (u64 i = 0; i < body->positions.Count(); ++i)
        EXPECT_GE(body->positions[i].y, 0.5f - 1e-6f);
}
} // namespace
} // namespace NZyrQorTest
