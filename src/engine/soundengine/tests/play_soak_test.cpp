// A soak of thousands of posts through every kind of container, with stops, pauses and switch changes in between:
// every post ends exactly once and nothing is left playing, pending or allocated beyond the first round's growth.

#include "container_fixture.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/started_instances.h"

#include <map>
#include <random>

namespace NZyrEngine::ContainerTest
{
namespace
{
const u32 kSoakSurface = BW::NameId("soak_surface");
const u32 kSoakFade = BW::NameId("soak_fade");

// The first callback for an id creates its entry at 0 and raises it to 1. The size of the map is
// therefore the number of distinct posts that ended, and a value above 1 reveals a post that ended
// twice.
std::map<u32, u32> g_endsById;
void CountEnd(u32, AuCallbackInfo* info) { ++g_endsById[info->playingId]; }

class PlaySoak : public ContainerPlay
{
protected:
    // On a master bus: sequence 70 over 51-53; continuous random 71 over 54-55 with a cross-fade; switch 72 over 56-57 following
    // changes; layer 73 over 58-59 cross-faded by a game parameter; an event plays each, one stops everything.
    AuResult LoadSoakBank()
    {
        constexpr u32 kMaster = 10;
        std::vector<BW::SItem> items;
        // The sounds go into the list ahead of the containers, because a child has to be loaded
        // before the parent that names it.
        for (u32 id = 54; id <= 59; ++id)
            items.push_back({BW::kItemSound, BW::SoundPayload({.id = id, .sourceId = kTone, .mediaSize = 1000})});
        items.push_back(Container({.id = 71, .node = {.outputBus = kMaster}, .transitionMs = 30.0f, .transitionMode = BW::kTransitionCrossFadeLinear,
                                   .playMode = 0, .flags = 0x08, .children = {54, 55},
                                   .playlist = {{54, 50}, {55, 50}}}));
        // Sound 56 is listed under both switch values and set to continue across a change, while
        // 57 belongs to value 2 only and has a 40 ms fade out. Flipping between 1 and 2 thus
        // covers a child that stays and one that comes and goes.
        items.push_back({BW::kItemSwitch,
                         BW::SwitchPayload({.id = 72, .node = {.outputBus = kMaster}, .group = kSoakSurface, .defaultValue = 1, .follow = 1,
                                            .children = {56, 57}, .entries = {{1, {56}}, {2, {56, 57}}},
                                            .settings = {{.id = 57, .onChange = 1, .fadeOutMs = 40},
                                                         {.id = 56, .continueAcross = true}}})});
        // Only 58 has a curve on the parameter, from 1 at 0 down to 0 at 1; 59 has no association
        // and so does not depend on it.
        items.push_back({BW::kItemLayer,
                         BW::LayerPayload({.id = 73, .node = {.outputBus = kMaster}, .children = {58, 59},
                                           .layers = {{.id = 0x400, .crossfadeParameter = kSoakFade,
                                                       .associations = {{58, {{0, 1}, {1, 0}}}}}}})});
        // Targets 71, 72 and 73 get actions 0x500, 0x501 and 0x502, each with its own event. The
        // event names are built from the target number and must match the ones the test posts.
        u32 action = 0x500;
        for (u32 target : {71u, 72u, 73u})
        {
            items.push_back({BW::kItemAction, BW::ActionPayload({action, 0x0403, target, 0, {}, {}, BW::PlayPart(kBank)})});
            items.push_back({BW::kItemEvent, BW::EventPayload(BW::NameId("Soak_" + std::to_string(target)), {action})});
            ++action;
        }
        // The fixture's sequence is routed to the same bus as the other containers, and the bus
        // item itself is passed to LoadWith apart from the hierarchy items.
        BW::SRandomSequence sequence = Sequence();
        sequence.node.outputBus = kMaster;
        return LoadWith(Container(sequence), std::move(items), {{BW::kItemBus, BW::BusPayload({.id = kMaster})}});
    }
};

TEST_F(PlaySoak, SoakThousandsOfPostsEndEachOnceAndLeaveNothingBehind)
{
    ASSERT_EQ(LoadSoakBank(), kAuSuccess);
    m_voices.SetLogging(false);
    m_voices.SetDefaultLength(3000);
    const std::vector<u32> plays = {kPlayEvent, BW::NameId("Soak_71"), BW::NameId("Soak_72"), BW::NameId("Soak_73")};
    const u64 objects[] = {kObjectA, kObjectB};
    // The fixed seed gives the same steps on each run, so a failure can be repeated. The generator
    // is not reseeded between rounds, so the second round takes a different course from the first.
    std::mt19937 random(12345);
    u32 poolAfterFirstRound = 0;
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        g_endsById.clear();
        std::vector<u32> posted;
        for (int step = 0; step < 3000; ++step)
        {
            const u64 object = objects[random() % 2];
            // Of 20 equal chances, 12 play something, 2 stop, 1 pauses and resumes, 2 change the
            // switch and 3 move the cross-fade parameter.
            const u32 choice = random() % 20;
            if (choice < 12)
            {
                const u32 id =
                    AU::SoundEngine::PostEvent(plays[random() % plays.size()], object, AuCallbackKind_EndOfEvent, CountEnd);
                ASSERT_NE(id, 0u);
                posted.push_back(id);
            }
            else if (choice < 14)
            {
                // The stop event is a post of its own and must end once too, so its id joins the
                // list. The same holds for pause and resume below.
                posted.push_back(AU::SoundEngine::PostEvent(kStopEvent, object, AuCallbackKind_EndOfEvent, CountEnd));
                AU::SoundEngine::StopAll(object);
            }
            else if (choice < 15)
            {
                // Resume follows with no frame rendered in between, so both requests are issued
                // before the next Render, and the object is not left paused.
                posted.push_back(AU::SoundEngine::PostEvent(kPauseEvent, object, AuCallbackKind_EndOfEvent, CountEnd));
                posted.push_back(AU::SoundEngine::PostEvent(kResumeEvent, object, AuCallbackKind_EndOfEvent, CountEnd));
            }
            else if (choice < 17)
            {
                AU::SoundEngine::SetSwitch(kSoakSurface, 1 + random() % 2, object);
            }
            else
            {
                AU::SoundEngine::SetGameParamValue(kSoakFade, static_cast<f32>(random() % 100) / 100.0f, object);
            }
            // Rendering on one step in three lets the requests of several steps pile up, so plays,
            // stops and changes often meet in the same frame.
            if (step % 3 == 0)
                Render();
        }
        // Remembered switch plays hold their posts until a stop reaches them.
        for (u64 object : objects)
            AU::SoundEngine::StopAll(object);
        // The cap of 400 frames turns a post that never ends into a failed check instead of an
        // endless loop.
        for (int frame = 0; frame < 400 && g_endsById.size() < posted.size(); ++frame)
            Render();
        EXPECT_EQ(g_endsById.size(), posted.size()) << "every post ended";
        for (const auto& [id, count] : g_endsById)
            ASSERT_EQ(count, 1u) << "post " << id << " ended more than once";
        EXPECT_EQ(g_auStartedInstances->StartedCount(), 0u);
        EXPECT_EQ(g_auPlayingManager->ActiveCount(), 0u);
        EXPECT_EQ(g_auAudioManager->PendingCount(), 0u);
        EXPECT_EQ(m_voices.VoiceCount(), 0u);
        // The first round grows what lives on (arrays that never shrink, positions per object); the second round
        // gives back all it takes.
        if (round == 0)
            poolAfterFirstRound = PoolUsed();
        else
            EXPECT_EQ(PoolUsed(), poolAfterFirstRound);
    }
}
} // namespace
} // namespace NZyrEngine::ContainerTest
