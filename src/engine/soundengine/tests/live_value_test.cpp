// Actions that set and reset run-time values (mute, volume, pitch, filters, bus volume) on a playing sound, seen in
// the volume, gain and pitch the null voices log each frame.

#include "container_fixture.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"
#include "engine/soundengine/hierarchy/bus.h"

#include <string>

namespace NZyrEngine::ContainerTest
{
namespace
{
// Runs bank actions against a sound playing on two game objects and compares what each object
// hears before and after. LoadActions or LoadAll builds a bank with one event per action, PlayBoth
// starts the sound on A and B, Post fires an event and renders, and Last reads the newest logged
// frame, so tests of the sound's output call them in that order. Using two objects shows whether
// an action stays with its object or reaches both. Tests that loop over separate cases rebuild the
// fixture each time, because live values would otherwise carry over, while the bypass test lets
// its steps build on each other.
constexpr u32 kMaster = 10;
constexpr u32 kLoose = 60;
const u32 kPlayLoose = BW::NameId("Play_Loose");
const u32 kValueEvent = BW::NameId("Value_Action");
const u32 kSecondEvent = BW::NameId("Second_Action");

// One action to put in the bank. The part holds the payload bytes that belong to the action type,
// and properties are pairs of id and raw 32-bit value, such as {15, 500} for a 500 ms transition.
struct SActionCase
{
    u16 type;
    u32 target;
    u8 isBus;
    std::vector<u8> part;
    std::vector<std::pair<u8, u32>> properties = {};
};

class LiveValues : public ContainerPlay
{
protected:
    // Sound 60 (volume property -3 dB) on master bus 10, its play event, and an event of one action for each case
    // (the first two are kValueEvent and kSecondEvent, later ones StepEvent(i)).
    AuResult LoadActions(const SActionCase& first,
                         const SActionCase& second = {0x0A02, kLoose, 0, BW::ValuePart(2, 0.0f, 0.0f, 0.0f)})
    {
        // A test with a single action gets a harmless second one, a relative volume change of 0
        // dB, and need not post its event.
        return LoadAll({first, second});
    }
    static u32 StepEvent(u32 index)
    {
        // Loading and posting both take the event id from here, so they agree on it. Index 0 gives
        // Value_Action, 1 gives Second_Action and 2 gives the id of "Step_2".
        return index == 0 ? kValueEvent : index == 1 ? kSecondEvent : BW::NameId("Step_" + std::to_string(index));
    }
    AuResult LoadAll(const std::vector<SActionCase>& actions)
    {
        std::vector<BW::SItem> items = {
            {BW::kItemSound, BW::SoundPayload({.id = kLoose,
                                               .sourceId = kTone,
                                               .mediaSize = 1000,
                                               .outputBus = kMaster,
                                               .properties = {{0, BW::FloatBits(-3.0f)}}})},
            {BW::kItemAction, BW::ActionPayload({0x700, 0x0403, kLoose, 0, {}, {}, BW::PlayPart(kBank)})},
            {BW::kItemEvent, BW::EventPayload(kPlayLoose, {0x700})}};
        for (u32 i = 0; i < actions.size(); ++i)
        {
            const SActionCase& action = actions[i];
            // 0x700 is the play action, so tested actions count up from 0x701; a bank of seven
            // uses 0x701 to 0x707.
            const u32 id = 0x701 + i;
            items.push_back({BW::kItemAction, BW::ActionPayload({id, action.type, action.target, action.isBus,
                                                                 action.properties, {}, action.part})});
            items.push_back({BW::kItemEvent, BW::EventPayload(StepEvent(i), {id})});
        }
        return LoadWith(Container(Sequence()), std::move(items), {{BW::kItemBus, BW::BusPayload({.id = kMaster})}});
    }
    // Plays the sound on objects A and B and renders a frame.
    void PlayBoth()
    {
        // The long default length keeps both voices playing through the frames a test renders, so
        // Last finds fresh frames after each post.
        m_voices.SetDefaultLength(480000);
        m_playA = AU::SoundEngine::PostEvent(kPlayLoose, kObjectA);
        m_playB = AU::SoundEngine::PostEvent(kPlayLoose, kObjectB);
        // ASSERT macros need a function that returns void, so the playing ids are handed over in
        // members instead of being returned.
        ASSERT_NE(m_playA, 0u);
        ASSERT_NE(m_playB, 0u);
        Render();
    }
    // Posts an event on an object and renders two frames.
    void Post(u32 event, u64 object = kObjectA)
    {
        // An event that only changes values also has to give a nonzero playing id. That id is
        // dropped here, so a test that needs it calls PostEvent directly.
        ASSERT_NE(AU::SoundEngine::PostEvent(event, object), 0u);
        Render(2);
    }
    // The latest logged frame of a playing id.
    SAuNullVoiceFrame Last(u32 playingId) const
    {
        // The log holds frames of both objects in the order they were written, so the search runs
        // from the back and stops at the first match. With no match the test is marked as failed
        // but goes on with a zeroed frame.
        const auto& log = m_voices.Log();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->playingId == playingId)
                return *it;
        ADD_FAILURE() << "no frame of playing id " << playingId;
        return {};
    }
    static CAuBus* Master()
    {
        // The lookup adds a reference that is released at once, so the caller gets a borrowed
        // pointer, good only while the loaded bank keeps the bus alive. It is null if the bus is
        // not found.
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(kMaster, true);
        if (found)
            found->Release();
        return static_cast<CAuBus*>(found);
    }

    u32 m_playA = 0;
    u32 m_playB = 0;
};

// Volume and pitch are differences from the frame before the action, while gain is a factor on the
// earlier gain: 1 leaves it alone and 0 silences it.
struct SSetCase
{
    const char* name;
    SActionCase action;
    // Expected change on objects A and B (the action is posted on A): volume dB, pitch cents, gain.
    f32 volumeA, pitchA, gainA;
    f32 volumeB, pitchB, gainB;
};

TEST_F(LiveValues, SetActionsChangeTheVolumePitchAndGainOfTheObjectsTheyAimAt)
{
    // In this table, types ending in 02 reach both objects and those ending in 03 only the object
    // posted on. ValuePart(2, ...) adds to the present value and ValuePart(1, ...) replaces it: an
    // absolute -10 dB on a sound at -3 dB is a change of -7. Mutes act on the gain and leave the
    // logged volume as it was.
    const std::vector<SSetCase> cases = {
        {"volume on the object", {0x0A03, kLoose, 0, BW::ValuePart(2, -6.0f, 0.0f, 0.0f)}, -6, 0, 1, 0, 0, 1},
        {"volume everywhere", {0x0A02, kLoose, 0, BW::ValuePart(2, -6.0f, 0.0f, 0.0f)}, -6, 0, 1, -6, 0, 1},
        {"volume on the bus", {0x0A02, kMaster, 1, BW::ValuePart(2, -4.0f, 0.0f, 0.0f)}, -4, 0, 1, -4, 0, 1},
        {"pitch everywhere", {0x0802, kLoose, 0, BW::ValuePart(2, 1200.0f, 0.0f, 0.0f)}, 0, 1200, 1, 0, 1200, 1},
        {"pitch on the object", {0x0803, kLoose, 0, BW::ValuePart(2, -700.0f, 0.0f, 0.0f)}, 0, -700, 1, 0, 0, 1},
        {"volume set absolutely", {0x0A02, kLoose, 0, BW::ValuePart(1, -10.0f, 0.0f, 0.0f)}, -7, 0, 1, -7, 0, 1},
        {"mute on the object", {0x0603, kLoose, 0, BW::ExceptionsPart({})}, 0, 0, 0, 0, 0, 1},
        {"mute everywhere", {0x0602, kLoose, 0, BW::ExceptionsPart({})}, 0, 0, 0, 0, 0, 0},
        {"mute of the bus", {0x0602, kMaster, 1, BW::ExceptionsPart({})}, 0, 0, 0, 0, 0, 0},
        {"a set-all scope does nothing", {0x0A04, kLoose, 0, BW::ValuePart(2, -6.0f, 0.0f, 0.0f)}, 0, 0, 1, 0, 0, 1},
    };
    for (const SSetCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once and will call TearDown after the test, so
        // tearing down first keeps the calls paired while giving each case a fresh engine.
        TearDown();
        SetUp();
        ASSERT_EQ(LoadActions(c.action), kAuSuccess);
        PlayBoth();
        // Last returns a copy, so these baselines stay as they are while later frames are logged.
        const SAuNullVoiceFrame beforeA = Last(m_playA);
        const SAuNullVoiceFrame beforeB = Last(m_playB);
        EXPECT_FLOAT_EQ(beforeA.volumeDb, -3.0f);
        Post(kValueEvent, kObjectA);
        const SAuNullVoiceFrame a = Last(m_playA);
        const SAuNullVoiceFrame b = Last(m_playB);
        EXPECT_FLOAT_EQ(a.volumeDb - beforeA.volumeDb, c.volumeA);
        EXPECT_FLOAT_EQ(a.pitchCents - beforeA.pitchCents, c.pitchA);
        EXPECT_FLOAT_EQ(a.gain, beforeA.gain * c.gainA);
        EXPECT_FLOAT_EQ(b.volumeDb - beforeB.volumeDb, c.volumeB);
        EXPECT_FLOAT_EQ(b.pitchCents - beforeB.pitchCents, c.pitchB);
        EXPECT_FLOAT_EQ(b.gain, beforeB.gain * c.gainB);
    }
}

TEST_F(LiveValues, RelativeSetsAddUpAndAResetOfTheValueRestoresIt)
{
    // The second event resets the volume everywhere. Two relative sets give -3 - 2 - 2 = -7 dB,
    // and one reset removes both, back to the sound's own -3 dB.
    ASSERT_EQ(LoadActions({0x0A02, kLoose, 0, BW::ValuePart(2, -2.0f, 0.0f, 0.0f)},
                          {0x0B02, kLoose, 0, BW::ValuePart(2, 0.0f, 0.0f, 0.0f)}),
              kAuSuccess);
    PlayBoth();
    Post(kValueEvent);
    Post(kValueEvent);
    EXPECT_FLOAT_EQ(Last(m_playA).volumeDb, -7.0f);
    EXPECT_FLOAT_EQ(Last(m_playB).volumeDb, -7.0f);
    Post(kSecondEvent);
    EXPECT_FLOAT_EQ(Last(m_playA).volumeDb, -3.0f);
    EXPECT_FLOAT_EQ(Last(m_playB).volumeDb, -3.0f);
}

// The set is posted on A and on B, then the reset once on resetObject. The two gains are factors
// on the gain from before the mutes.
struct SResetCase
{
    const char* name;
    SActionCase set;
    SActionCase reset;
    u64 resetObject;
    // Gain of objects A and B after the reset (each was muted on its own object).
    f32 gainA, gainB;
};

TEST_F(LiveValues, UnmuteFormsRestoreTheRatiosTheyReach)
{
    // The reset type decides its reach: 0x0703 clears one node for the posting object, 0x0705 all
    // nodes for that object, and 0x0704 all nodes for all objects. 0x0708 spares the nodes listed,
    // here the only muted one. 0x0702 clears the node's global value, so mutes set per object
    // remain.
    const std::vector<SResetCase> cases = {
        {"unmute of the object", {0x0603, kLoose, 0, BW::ExceptionsPart({})}, {0x0703, kLoose, 0, BW::ExceptionsPart({})},
         kObjectA, 1, 0},
        {"unmute of every node for the object", {0x0603, kLoose, 0, BW::ExceptionsPart({})},
         {0x0705, 0, 0, BW::ExceptionsPart({})}, kObjectB, 0, 1},
        {"unmute of every node", {0x0603, kLoose, 0, BW::ExceptionsPart({})}, {0x0704, 0, 0, BW::ExceptionsPart({})},
         kObjectA, 1, 1},
        {"unmute of every node but the sound", {0x0603, kLoose, 0, BW::ExceptionsPart({})},
         {0x0708, 0, 0, BW::ExceptionsPart({{kLoose, 0}})}, kObjectA, 0, 0},
        {"the global unmute leaves object mutes", {0x0603, kLoose, 0, BW::ExceptionsPart({})},
         {0x0702, kLoose, 0, BW::ExceptionsPart({})}, kObjectA, 0, 0},
    };
    for (const SResetCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(LoadActions(c.set, c.reset), kAuSuccess);
        PlayBoth();
        const f32 gain = Last(m_playA).gain;
        // With a starting gain of 0, a muted and a restored sound would look the same and the
        // checks below would prove nothing.
        ASSERT_GT(gain, 0.0f);
        // The mute has the per-object form, so it takes one post for each object to silence both.
        Post(kValueEvent, kObjectA);
        Post(kValueEvent, kObjectB);
        ASSERT_EQ(Last(m_playA).gain, 0.0f);
        ASSERT_EQ(Last(m_playB).gain, 0.0f);
        Post(kSecondEvent, c.resetObject);
        EXPECT_FLOAT_EQ(Last(m_playA).gain, gain * c.gainA);
        EXPECT_FLOAT_EQ(Last(m_playB).gain, gain * c.gainB);
    }
}

TEST_F(LiveValues, AResetOfEveryNodeBringsPerObjectValuesBackAndSparesExceptions)
{
    for (const bool excepted : {false, true})
    {
        SCOPED_TRACE(excepted ? "excepted" : "reset");
        TearDown();
        SetUp();
        // Both forms reset every node. The 0x0F08 form carries an exception list naming the sound,
        // so its value must survive.
        const SActionCase reset = excepted ? SActionCase{0x0F08, 0, 0, BW::ValuePart(2, 0, 0, 0, {{kLoose, 0}})}
                                           : SActionCase{0x0F04, 0, 0, BW::ValuePart(2, 0, 0, 0)};
        ASSERT_EQ(LoadActions({0x0E03, kLoose, 0, BW::ValuePart(2, 30.0f, 0.0f, 0.0f)}, reset), kAuSuccess);
        PlayBoth();
        Post(kValueEvent);
        // The sound has an instance for each object and either may come first, so the list is
        // followed until A's playing id turns up. If it is missing, the loop ends on null and the
        // assertion stops the test.
        CAuSoundInstance* instance = Find<CAuSound>(kLoose)->FirstInstance();
        while (instance && instance->PlayingId() != m_playA)
            instance = instance->m_nextOfNode;
        ASSERT_NE(instance, nullptr);
        ASSERT_FLOAT_EQ(instance->Parameters().Block().lowPass, 30.0f);
        Post(kSecondEvent);
        // The pointer from before the post is used again, which works because the long voice is
        // still playing. The reset must reach this running instance, not just later plays.
        EXPECT_FLOAT_EQ(instance->Parameters().Block().lowPass, excepted ? 30.0f : 0.0f);
    }
}

TEST_F(LiveValues, BusVolumeHasNoGameObjectFormAndItsResetRestoresIt)
{
    ASSERT_EQ(LoadActions({0x0C03, kMaster, 1, BW::ValuePart(2, -12.0f, 0.0f, 0.0f)},
                          {0x0C02, kMaster, 1, BW::ValuePart(2, -12.0f, 0.0f, 0.0f)}),
              kAuSuccess);
    PlayBoth();
    CAuBus* master = Master();
    ASSERT_NE(master, nullptr);
    // The starting bus volume is measured, not assumed, so the checks below depend only on the
    // change.
    const f32 before = master->GetBusVolume(5);
    Post(kValueEvent);
    EXPECT_FLOAT_EQ(master->GetBusVolume(5), before) << "the per-object form of bus volume does nothing";
    Post(kSecondEvent);
    EXPECT_FLOAT_EQ(master->GetBusVolume(5), before - 12.0f) << "its global neighbour sets it";
    // The reset is called directly on the bus, with no action or frame in between, and must take
    // out the -12 dB at once.
    master->ResetLiveValue(5, 4, 0);
    EXPECT_FLOAT_EQ(master->GetBusVolume(5), before);
}

TEST_F(LiveValues, ASetWithATransitionTimeFadesToItsValue)
{
    // Property 15 gives the action a 500 ms transition. The volume has to travel from -3 dB to -3
    // - 12 = -15 dB.
    ASSERT_EQ(LoadActions({0x0A02, kLoose, 0, BW::ValuePart(2, -12.0f, 0.0f, 0.0f), {{15, 500}}}), kAuSuccess);
    PlayBoth();
    Post(kValueEvent);
    // Post has rendered two frames, about 43 ms of the 500, so the volume must have left its start
    // without having reached its end.
    const f32 early = Last(m_playA).volumeDb;
    EXPECT_LT(early, -3.0f);
    EXPECT_GT(early, -15.0f);
    // Half way the gain has moved half way: -4 dB of the -12, not -6.
    Render(10);
    // Twelve frames are 256 ms. A 12 dB cut takes the gain from 1 to about 0.25, so half way it is
    // near 0.62, or -4.2 dB, which logs about -7.2. A fade that was even in dB would be near -9
    // and fail the lower limit.
    EXPECT_GT(Last(m_playA).volumeDb, -8.0f);
    EXPECT_LT(Last(m_playA).volumeDb, -5.0f);
    // 500 ms is under 30 frames of 1,024 samples at 48 kHz.
    Render(30);
    EXPECT_NEAR(Last(m_playA).volumeDb, -15.0f, 1e-3f);
    EXPECT_NEAR(Last(m_playB).volumeDb, -15.0f, 1e-3f);
}

TEST_F(LiveValues, ARelativeSetDuringAFadeMovesItsEndAndAResetFadesBackToTheNodesOwn)
{
    // The three steps are a fade down by 12 dB, a further 2 dB down started during that fade, and
    // a reset. Each has its own 500 ms transition.
    ASSERT_EQ(LoadAll({{0x0A02, kLoose, 0, BW::ValuePart(2, -12.0f, 0.0f, 0.0f), {{15, 500}}},
                       {0x0A02, kLoose, 0, BW::ValuePart(2, -2.0f, 0.0f, 0.0f), {{15, 500}}},
                       {0x0B02, kLoose, 0, BW::ValuePart(2, 0.0f, 0.0f, 0.0f), {{15, 500}}}}),
              kAuSuccess);
    PlayBoth();
    Post(StepEvent(0));
    Render(3);
    // Five frames, about 107 ms, have passed, so the first fade is still running. The new -2 dB
    // counts from where that fade was heading, not from the present volume: -3 - 12 - 2 = -17.
    Post(StepEvent(1));
    Render(40);
    EXPECT_NEAR(Last(m_playA).volumeDb, -17.0f, 1e-4f);
    Post(StepEvent(2));
    // Two frames into the reset the volume must still be below -3 dB; a reset that ignored its
    // transition would already be there.
    EXPECT_LT(Last(m_playA).volumeDb, -3.0f) << "the global reset fades";
    Render(40);
    EXPECT_NEAR(Last(m_playA).volumeDb, -3.0f, 1e-4f);
}

TEST_F(LiveValues, AnUnregisteredObjectsValuesGoWithIt)
{
    ASSERT_EQ(LoadActions({0x0A03, kLoose, 0, BW::ValuePart(2, -6.0f, 0.0f, 0.0f)}), kAuSuccess);
    PlayBoth();
    Post(kValueEvent, kObjectA);
    // This shows that the value took hold, -3 - 6 = -9 dB; without it the -3 dB at the end would
    // prove nothing.
    ASSERT_FLOAT_EQ(Last(m_playA).volumeDb, -9.0f);
    ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(kObjectA), kAuSuccess);
    // The object comes back under the same id, so a value still kept for that id would show up on
    // the new play.
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectA), kAuSuccess);
    Render();
    // The new playing id is needed to read the right voice, since m_playA belongs to the play from
    // before the object was unregistered.
    const u32 again = AU::SoundEngine::PostEvent(kPlayLoose, kObjectA);
    ASSERT_NE(again, 0u);
    Render(2);
    EXPECT_FLOAT_EQ(Last(again).volumeDb, -3.0f);
}

TEST_F(LiveValues, BypassActionsSetTheBitsOfTheirObjectsAndResetsBringTheNodesOwnBack)
{
    struct SStep
    {
        u16 type;
        std::vector<u8> part;
        u8 bitsA, bitsB; // bypass bits for objects A and B after the step (posted on A)
    };
    // The steps build on each other, so their order matters. BypassPart takes on or off and a mask
    // of the bits to touch. For A: set 0x01, then 0x10 for all gives 0x11, clearing 0x01 gives
    // 0x10, setting 0x06 gives 0x16, and resetting bit 0x04 gives 0x12. The reset that excepts the
    // sound changes nothing, and the last one clears both objects.
    const std::vector<SStep> steps = {
        {0x1A03, BW::BypassPart(1, 0x01), 0x01, 0x00},
        {0x1A02, BW::BypassPart(1, 0x10), 0x11, 0x10},
        {0x1A02, BW::BypassPart(0, 0x01), 0x10, 0x10},
        {0x1A03, BW::BypassPart(1, 0x06), 0x16, 0x10},
        {0x1B03, BW::BypassPart(0, 0x04), 0x12, 0x10},
        {0x1B08, BW::BypassPart(0, 0xFF, {{kLoose, 0}}), 0x12, 0x10},
        {0x1B04, BW::BypassPart(0, 0xFF), 0x00, 0x00},
    };
    std::vector<SActionCase> actions;
    for (const SStep& step : steps)
        actions.push_back({step.type, kLoose, 0, step.part});
    ASSERT_EQ(LoadAll(actions), kAuSuccess);
    Render();
    // Both lookups add a reference, which keeps the objects valid through the loop and is given
    // back at the end.
    CAuGameObject* objects[2] = {g_auGameObjectRegistry->GetObjectAndAddRef(kObjectA),
                                 g_auGameObjectRegistry->GetObjectAndAddRef(kObjectB)};
    ASSERT_NE(objects[0], nullptr);
    ASSERT_NE(objects[1], nullptr);
    const CAuSound* sound = Find<CAuSound>(kLoose);
    for (u32 i = 0; i < steps.size(); ++i)
    {
        SCOPED_TRACE(i);
        Post(StepEvent(i), kObjectA);
        // Nothing is playing in this test: the bits are kept per object and can be read from the
        // sound without an instance.
        EXPECT_EQ(sound->EffectBypassFor(objects[0]), steps[i].bitsA);
        EXPECT_EQ(sound->EffectBypassFor(objects[1]), steps[i].bitsB);
    }
    objects[0]->Release();
    objects[1]->Release();
}

TEST_F(LiveValues, AResetPlaylistActionStartsTheSequenceOverForItsObjectOnly)
{
    const u32 reset = BW::NameId("Reset_Playlist");
    std::vector<BW::SItem> items = {
        {BW::kItemAction, BW::ActionPayload({0x720, 0x2203, kContainer, 0, {}, {}, BW::ExceptionsPart({})})},
        {BW::kItemEvent, BW::EventPayload(reset, {0x720})}};
    ASSERT_EQ(LoadWith(Container(Sequence()), std::move(items)), kAuSuccess);
    // Two plays move A's sequence on to 52 while B starts at 51, so the positions differ before
    // the reset. After it A begins again at 51 and B goes on to 52.
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51}));
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{52}));
    EXPECT_EQ(PlayOnce(kObjectB), (std::vector<u32>{51}));
    Post(reset, kObjectA);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51}));
    EXPECT_EQ(PlayOnce(kObjectB), (std::vector<u32>{52})) << "another object's position stays";
}

// Keeps each trigger in order of arrival, repeats included, so comparing with {55} also shows that
// it came exactly once.
struct STriggerRecorder final : IAuTriggerListener
{
    void Triggered(u32 trigger) override { triggers.push_back(trigger); }
    std::vector<u32> triggers;
};

TEST_F(LiveValues, GameParameterSwitchAndTriggerActionsReachTheirManagersForTheObject)
{
    constexpr u32 kParam = 77;
    // The action's target is the parameter id here. The first action stores 5.0 for the object it
    // is posted on and the second removes that entry.
    ASSERT_EQ(LoadActions({0x1303, kParam, 0, BW::GameParamPart(1, 1, 5.0f, 0.0f, 0.0f)},
                          {0x1403, kParam, 0, BW::GameParamPart(1, 2, 0.0f, 0.0f, 0.0f)}),
              kAuSuccess);
    Render();
    CAuGameObject* objectA = g_auGameObjectRegistry->GetObjectAndAddRef(kObjectA);
    ASSERT_NE(objectA, nullptr);
    Post(kValueEvent, kObjectA);
    AuGameParamKey key = AuGameParamKey::ForObject(objectA);
    f32 value = 0.0f;
    ASSERT_TRUE(g_auGameParameterManager->GetStoredValue(kParam, &key, &value));
    // The value found has to be stored under A's own key. The key is built again before the next
    // lookup, so that one does not depend on what this call left in it.
    EXPECT_EQ(key.gameObject, objectA);
    EXPECT_FLOAT_EQ(value, 5.0f);
    Post(kSecondEvent, kObjectA);
    key = AuGameParamKey::ForObject(objectA);
    EXPECT_FALSE(g_auGameParameterManager->GetStoredValue(kParam, &key, &value)) << "the reset removed it";

    // A switch set on A, and a trigger that A's listeners hear and B's do not.
    objectA->Release();
    TearDown();
    SetUp();
    // StatePart names group 40 and switch 41, while the trigger action carries its id, 55, as the
    // target and needs no part.
    ASSERT_EQ(LoadActions({0x1903, 0, 0, BW::StatePart(40, 41)}, {0x1D03, 55, 0, {}}), kAuSuccess);
    Render();
    objectA = g_auGameObjectRegistry->GetObjectAndAddRef(kObjectA);
    CAuGameObject* objectB = g_auGameObjectRegistry->GetObjectAndAddRef(kObjectB);
    STriggerRecorder onA;
    STriggerRecorder onB;
    // Each recorder is tied to one object, so the trigger posted on A must reach onA alone.
    ASSERT_EQ(g_auStateManager->AddTriggerListener(&onA, objectA), kAuSuccess);
    ASSERT_EQ(g_auStateManager->AddTriggerListener(&onB, objectB), kAuSuccess);
    Post(kValueEvent, kObjectA);
    EXPECT_EQ(g_auSwitchManager->GetSwitch(40, AuGameParamKey::ForObject(objectA)), 41u);
    // Only the difference from 41 matters for B; which switch it has by default is left open.
    EXPECT_NE(g_auSwitchManager->GetSwitch(40, AuGameParamKey::ForObject(objectB)), 41u);
    Post(kSecondEvent, kObjectA);
    EXPECT_EQ(onA.triggers, (std::vector<u32>{55}));
    EXPECT_TRUE(onB.triggers.empty());
    // The recorders live on this function's stack and the manager was given their addresses, so
    // they are removed before the function ends.
    g_auStateManager->RemoveTriggerListener(&onA);
    g_auStateManager->RemoveTriggerListener(&onB);
    objectA->Release();
    objectB->Release();
}
} // namespace
} // namespace NZyrEngine::ContainerTest
