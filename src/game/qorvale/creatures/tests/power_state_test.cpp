// The power slot's construction and binding, and the counter merges that record its uses.
#include "game/qorvale/creatures/power_state.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/stat_counters.h"
#include "physics/ph_body.h"

namespace NZyrQorTest
{
namespace
{
// Covers a power slot that looks its entity up through an owner object on each refresh, and the
// statistics counters that a granted use is merged into. The owner here reports whatever id the
// test last stored, so one slot can be taken from unbound to bound and back without rebuilding it.
class CTestOwner : public IQorPowerOwner
{
public:
    u64 GetPowerEntityId() const override { return entityId; }
    u64 entityId = ~0ull;
};

class QorPowerState : public CQorEnvTest
{
};

TEST_F(QorPowerState, ANewStateHasNoPowerAndItsFirstRefreshBindsEntityAndBody)
{
    CTestCommon common(1, kQorEnvServer);
    CTestOwner owner;
    SQorPowerState state(&common, &owner);
    EXPECT_FALSE(state.HasPower());
    EXPECT_EQ(state.entity, nullptr);
    EXPECT_EQ(state.chargesLeft, 0);
    EXPECT_FALSE(state.Refresh()) << "the owner has no entity yet";
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(&common, cubes.Make(common.GetZone(), {0.0f, 0.0f, 0.0f}));
    owner.entityId = entity->id;
    ASSERT_TRUE(state.Refresh());
    EXPECT_EQ(state.entity, entity);
    EXPECT_EQ(state.body, PhGetBody(entity->GetRootBodyHandle()));
    // The owner still reports the removed entity's id, so the refresh has to fail on the lookup
    // and clear the body it held.
    common.RemoveEntity(entity->id);
    EXPECT_FALSE(state.Refresh());
    EXPECT_EQ(state.body, nullptr);
    SQorPowerState orphan(&common, nullptr);
    EXPECT_FALSE(orphan.Refresh());
}

TEST_F(QorPowerState, CountersMergeByTheirModeAndAlwaysCount)
{
    struct SCase
    {
        u32 mode;
        i64 amounts[3];
        i64 value;
    };
    // Modes 1 and 5 add up, 5 + 7 + 9 = 21. Mode 3 runs twice: {5, 7, 9} leaves the starting 0,
    // while {5, -7, 9} ends at -7.
    const SCase cases[] = {
        {0, {5, 7, 9}, 0},    {6, {5, 7, 9}, 0},     {1, {5, 7, 9}, 21},   {2, {5, 7, 9}, 9},
        {3, {5, 7, 9}, 0},    {4, {-5, -7, -9}, 0},  {3, {5, -7, 9}, -7},  {5, {5, 7, 9}, 21},
    };
    for (const SCase& c : cases)
    {
        CQorStatSet set;
        CQorStatCounter counter(&set, "Probe", kStatKindInteger, c.mode);
        for (i64 amount : c.amounts)
            counter.MergeInt(amount);
        EXPECT_EQ(counter.GetInt(), c.value) << "mode " << c.mode;
        // The count goes up per merge, even in modes 0 and 6, where the value stays 0.
        EXPECT_EQ(counter.count, 3u) << "mode " << c.mode;
    }
}

TEST_F(QorPowerState, AGrantedUseCountsInPowerUse)
{
    CQorStatSet stats;
    ASSERT_TRUE(stats.InitMatchStats());
    CQorStatCounter* uses = stats.Find(CSymbol64(CSymbol64::HashString("PowerUse")));
    ASSERT_NE(uses, nullptr);
    SQorPowerState::RecordUse(&stats);
    SQorPowerState::RecordUse(&stats);
    // A null set must be accepted and must add nothing, so the totals below stay at two.
    SQorPowerState::RecordUse(nullptr);
    EXPECT_EQ(uses->GetInt(), 2);
    EXPECT_EQ(uses->count, 2u);
}
} // namespace
} // namespace NZyrQorTest
