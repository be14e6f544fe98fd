// Which bodies the main solve runs fused: none while a solver hook between the passes reaches a subscription whose
// bodies are not declared, all but the declared ones otherwise.
#include "physics/event_records.h"
#include "physics/tests/zone_test_support.h"

#include <cstdio>
#include <string>

namespace NZyrEngine
{
namespace
{
class CFusedPassesTest : public CZoneFrameTest
{
protected:
    void SetUp() override
    {
        CZoneFrameTest::SetUp();
        world->SetGravity({0.0f, 0.0f, 0.0f});
        ASSERT_NE(GetOrCreateEventDatabase<SPhCustomConstraintEventRecord>(world), nullptr);
        // Two boxes far apart in empty space: no pair, pin or other item names either.
        first = Drop({0.0f, 5.0f, 0.0f});
        second = Drop({10.0f, 5.0f, 0.0f});
    }
    // Bodies run fused over one frame.
    u64 FusedInOneFrame()
    {
        const u64 before = Zone()->bodiesFused;
        Frames(1);
        return Zone()->bodiesFused - before;
    }
    std::string HookPath(const char* hook, u32 zone) const
    {
        char path[64];
        std::snprintf(path, sizeof(path), "solver|custom|%s|%u", hook, zone);
        return path;
    }
    static int Ignore(void**, const void*) { return 0; }
    static void MarkFirst(void* context, u8* marks, u32 count)
    {
        const u32 index = *static_cast<const u32*>(context);
        if (index < count)
            marks[index] = 1;
    }

    u32 first = 0;
    u32 second = 0;
};

TEST_F(CFusedPassesTest, HooksBetweenThePassesFuseOnlyWhatTheirDeclarationsLeaveUnnamed)
{
    const u64 all = FusedInOneFrame();
    // Both boxes, in every span of the solve.
    ASSERT_GT(all, 0u);
    ASSERT_EQ(all % 2, 0u);
    const u32 zone = Zone()->self.index;
    struct SCase
    {
        const char* name;
        std::string key;
        u32 declared;
        bool marksFirst;
        u64 expected;
    };
    const SCase cases[] = {
        {"undeclared pre-external hook", HookPath("preext", zone), 0, false, 0},
        {"undeclared pre-collision hook", HookPath("precol", zone), 0, false, 0},
        {"undeclared subscription on a prefix of the hooks' paths", "solver|custom", 0, false, 0},
        {"declared count without a marking call", HookPath("preext", zone), 1, false, 0},
        {"pre-solve hook, raised before the passes", HookPath("presol", zone), 0, false, all},
        {"another zone's hook", HookPath("preext", zone + 1), 0, false, all},
        {"declared hook reaching the first box", HookPath("precol", zone), 1, true, all / 2},
    };
    for (const SCase& c : cases)
    {
        i64 id = -1;
        ASSERT_EQ(SubscribePhysicsEvent(world, SPhCustomConstraintEventRecord::kTypeSymbol,
                                        CSymbol64(CSymbol64::HashString(c.key.c_str())), {this, &Ignore}, &id),
                  kOk);
        Zone()->hookReach.subscriptions = c.declared;
        Zone()->hookReach.context = &first;
        Zone()->hookReach.markBodies = c.marksFirst ? &MarkFirst : nullptr;
        EXPECT_EQ(FusedInOneFrame(), c.expected) << c.name;
        ASSERT_EQ(UnsubscribePhysicsEvent(world, SPhCustomConstraintEventRecord::kTypeSymbol, id), kOk);
        Zone()->hookReach = {};
    }
    // With every subscription gone both fuse again.
    EXPECT_EQ(FusedInOneFrame(), all);
}
} // namespace
} // namespace NZyrEngine
