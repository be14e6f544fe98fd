// The chooser's slots loading on their fiber: order, the selected form's entry, the awards slot, a second fall.
#include "game/qorvale/frontend/chooser_form_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Loads each slot over two forced yields (as an archive load would) and records what happened.
class CSpawner final : public IQorChooserSpawner
{
public:
    // The id is set only after both yields, so a slot whose load is still suspended has no line in
    // the log yet. Ids count up from 10 and are not reset by a second fall.
    void LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex) override
    {
        CFiber::Yield(true);
        CFiber::Yield(true);
        slot->entityId = nextId++;
        log.push_back("load " + std::to_string(slot->index) + " from " + std::to_string(loadoutIndex));
    }
    void PostEnterFront(const SQorChooserSlot& slot) override
    {
        log.push_back("enter_front " + std::to_string(slot.index));
    }
    void PlaySound(const char* event) override { log.push_back(event); }

    u64 nextId = 10;
    std::vector<std::string> log;
};

// The bound of 100 updates keeps a loader that never finishes from hanging the run. The ASSERT
// returns from this helper only, so the calling test goes on after a failure.
void RunToEnd(CQorChooserFormLoader* loader)
{
    for (int i = 0; i < 100 && loader->Update(); ++i)
    {
    }
    ASSERT_FALSE(loader->IsLoading());
}

TEST(ChooserFormLoaderTest, SlotsLoadOneByOneAndOnlyTheSelectedEntersTheFront)
{
    CSpawner spawner;
    CQorChooserFormLoader loader(&spawner);
    loader.ResetSlots(3, false, 1);
    loader.BeginFall();
    // One update leaves slot 0 suspended at a yield: the load has started but nothing is complete.
    EXPECT_TRUE(loader.Update());
    EXPECT_FALSE(loader.IsLoaded());
    RunToEnd(&loader);
    EXPECT_TRUE(loader.IsLoaded());
    // The selected slot's enter_front follows its own load directly and does not wait for slot 2.
    EXPECT_EQ(spawner.log, (std::vector<std::string>{"events|chooser|fall_begin", "load 0 from 0", "load 1 from 1",
                                                     "enter_front 1", "load 2 from 2"}));
    EXPECT_EQ(loader.Slots()[2].entityId, 12u);
    EXPECT_EQ(loader.GetSelected(), 1u);
}

TEST(ChooserFormLoaderTest, TheAwardsStageShowsTheSelectedLoadoutInOneSlot)
{
    CSpawner spawner;
    CQorChooserFormLoader loader(&spawner);
    // With five loadouts and index 3, the single slot has index 0 but loads from loadout 3; the
    // selection names the slot, so it becomes 0.
    loader.ResetSlots(5, true, 3);
    ASSERT_EQ(loader.Slots().size(), 1u);
    loader.BeginFall();
    RunToEnd(&loader);
    EXPECT_EQ(spawner.log, (std::vector<std::string>{"events|chooser|fall_begin", "load 0 from 3", "enter_front 0"}));
    EXPECT_EQ(loader.GetSelected(), 0u);
}

TEST(ChooserFormLoaderTest, ASecondFallLetsTheRunningLoadEndThenLoadsEverythingAgain)
{
    CSpawner spawner;
    CQorChooserFormLoader loader(&spawner);
    loader.ResetSlots(2, false, 0);
    loader.BeginFall();
    loader.Update();
    // Slot 0 is still suspended here. The call drives the old load through slot 1 before it posts
    // its own fall_begin, so two loads never overlap.
    loader.BeginFall();
    EXPECT_EQ(spawner.log, (std::vector<std::string>{"events|chooser|fall_begin", "load 0 from 0", "enter_front 0",
                                                     "load 1 from 1", "events|chooser|fall_begin"}));
    RunToEnd(&loader);
    // Five entries so far, plus load 0, enter_front 0 and load 1 of the second fall.
    EXPECT_EQ(spawner.log.size(), 8u);
    EXPECT_EQ(spawner.log.back(), "load 1 from 1");
    // The first fall used ids 10 and 11, the second 12 and 13.
    EXPECT_EQ(loader.Slots()[1].entityId, 13u);
}

TEST(ChooserFormLoaderTest, NoLoadoutsMeansNoSlotsAndAnIndexOutsideUsesZero)
{
    CSpawner spawner;
    CQorChooserFormLoader loader(&spawner);
    loader.ResetSlots(0, false, 4);
    loader.BeginFall();
    RunToEnd(&loader);
    EXPECT_TRUE(loader.IsLoaded());
    EXPECT_TRUE(loader.Slots().empty());
    // Index 7 is outside the slots 0 to 2.
    loader.ResetSlots(3, false, 7);
    EXPECT_EQ(loader.GetSelected(), 0u);
}
} // namespace
} // namespace NZyrEngine
