// The round's messages on a client: set-up, phases, revives, the chooser screens, the disaster countdown and the
// notices, each through the client's own listeners; and the script-text formatting they share.
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/script_text_format.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Each case compares the whole output, so a conversion the formatter refuses must come out as the
// characters it was written with rather than vanish or turn into something else.
TEST(ScriptTextFormatTest, OnlyConversionsThatMatchTheirArgumentsAreHonoured)
{
    const SScriptTextArg seven = SScriptTextArg::Integer(7);
    const SScriptTextArg name = SScriptTextArg::String("Ann");
    struct SCase
    {
        const char* format;
        std::vector<SScriptTextArg> args;
        const char* expected;
    };
    // The accepted cases cover a length modifier ("%llu" prints like "%d" here), "%%" giving one
    // percent sign without an argument, width, zero fill and left alignment.
    const SCase cases[] = {
        {"%d left", {seven}, "7 left"},
        {"%llu%%", {seven}, "7%"},
        {"[%3u]", {seven}, "[  7]"},
        {"%03d", {seven}, "007"},
        {"%x", {SScriptTextArg::Integer(255)}, "ff"},
        {"%s is back", {name}, "Ann is back"},
        {"[%-5s]", {name}, "[Ann  ]"},
        {"%s", {seven}, "%s"},                     // a number is never read as a text
        {"%d", {name}, "%d"},                      // nor a text as a number
        {"%d and %d", {seven}, "7 and %d"},        // a missing argument
        {"%s of %d", {seven, seven}, "%s of 7"},   // a text conversion keeps its argument's place
        {"%n%p%f%c", {seven}, "%n%p%f%c"},         // conversions nobody passes
        {"%*d", {seven}, "%*d"},                   // a star would take an argument
        {"ends with %", {seven}, "ends with %"},
        {"no conversion", {}, "no conversion"},
    };
    for (const SCase& c : cases)
    {
        char out[64];
        FormatScriptText(out, sizeof(out), c.format, c.args.data(), static_cast<u32>(c.args.size()));
        EXPECT_STREQ(out, c.expected) << c.format;
    }
    // The whole text would be "7 apples", 8 characters. Four bytes hold "7 a" and the closing
    // zero, and the result counts the 3 characters written, not the length wanted as snprintf
    // would.
    char small[4];
    EXPECT_EQ(FormatScriptText(small, sizeof(small), "%d apples", &seven, 1), 3u);
    EXPECT_STREQ(small, "7 a") << "cut to the buffer, zero-terminated";
    // The buffer still holds "7 a" here, so the empty string below shows that a null format writes
    // the closing zero too.
    EXPECT_EQ(FormatScriptText(small, sizeof(small), nullptr, nullptr, 0), 0u);
    EXPECT_STREQ(small, "");
}

// Game texts keyed by the symbol of their id, as "text_data" holds them.
std::string GameTexts(const std::vector<std::pair<const char*, std::string>>& texts)
{
    std::string script = "game_text <- {";
    // The key is the 64-bit hash written as a signed decimal, since a Squirrel integer is signed:
    // a hash with its top bit set becomes a negative key. The value is pasted in as script source,
    // so a text must bring its own quotes and may as well be an array, like "penalties" below.
    for (const auto& [id, text] : texts)
        script += " [" + std::to_string(static_cast<i64>(CSymbol64::HashString(id))) + "] = " + text + ",";
    return script + " };\ngame_color <- {};\n";
}

constexpr const char* kNotificator = R"(
class notification { line1 = null; line2 = null; id = null; duration = 0.0; backcol = 0; }
class central_notification { message = null; bold = null; color = null; timeleft = 0.0; scalefx = false;
    constructor() { message = ["", "", ""]; bold = [false, false, false]; color = [0, 0, 0]; } }
q_viewp0 <- []; q_viewp1 <- []; q_global <- []; c_viewp0 <- []; c_viewp1 <- [];
)";

// The sound names here are what the tests expect to see posted, through MakeSoundSymbol. The two
// chooser start times, 10 and 3, are the thresholds the timer test crosses.
constexpr const char* kRoundConfig = R"({
    "events": {"client": {"end": {"sound": "client_end"}},
               "chooser": {"end": {"sound": "chooser_end"}},
               "timer": {"end_round": {"sound": "end_round"},
                         "chooser": {"ten": {"start_time": 10, "sound": "ten"},
                                     "three": {"start_time": 3, "sound": "three"}}}}
})";

// Builds the payloads of the messages that several tests send. It makes no client by itself: a
// test has to create one before it calls these helpers.
class CRoundFlowTest : public CQorClientTest
{
protected:
    const char* ClientConfig() const override { return kRoundConfig; }
    void PrepareRound(u64 level)
    {
        // The level id fills the first 8 of the 64 fixed bytes and the rest stays zero. No tail
        // follows, unlike in the preparation test, which appends one after byte 64.
        u8 prepare[64] = {};
        std::memcpy(prepare, &level, 8);
        Post("SQorPrepareRound", prepare, sizeof(prepare));
    }
    void Drain()
    {
        // Handlers leave part of their work to deferred events. The loop goes on until none is
        // left, so events queued by the events it runs are performed as well.
        while (client->PerformNextDeferredEvent())
        {
        }
    }
    void Revive(u32 slot, i32 counter, const i32 units[3])
    {
        u8 revive[16] = {};
        // The slot takes bits 0-2, the counter bits 3-5, and bit 6 says that a counter is present.
        // Slot 2 with counter 5 gives 2 | 40 | 64 = 106; a negative counter leaves only the slot.
        // Both values must stay within 0-7: a counter of 8 would spill into bit 6.
        const u32 word = slot | (counter >= 0 ? (static_cast<u32>(counter) << 3) | 0x40 : 0);
        std::memcpy(revive, &word, 4);
        std::memcpy(revive + 4, units, 12);
        Post("SQorRevivePlayer", revive, sizeof(revive));
    }
    void PhaseTimer(f32 seconds)
    {
        u8 timer[12] = {};
        // The seconds sit at byte 4; the 4 bytes before and after them stay zero.
        std::memcpy(timer + 4, &seconds, 4);
        Post("SQorPreRoundServer", timer, sizeof(timer));
    }
};

TEST_F(CRoundFlowTest, ThePhasesFollowTheServersMessagesAndIdleIgnoresTheRoundSteps)
{
    MakeClient();
    const u32 clock = 5000000;
    // The play message is the 32-bit clock followed by two 16-bit numbers, the round's index and
    // the number of rounds.
    u8 play[8] = {};
    std::memcpy(play, &clock, 4);
    const u16 round[2] = {2, 5};
    std::memcpy(play + 4, round, 4);
    // The whole sequence is first sent to an idle client. Draining afterwards matters: a message
    // that was wrongly accepted might change the phase only in its deferred step.
    Post("SQorPreRound", &clock, 4);
    Post("SQorPreTransition", nullptr, 0);
    Post("SQorPlayRound", play, 8);
    Post("SQorPostRound", &clock, 4);
    Post("SQorPreShow", nullptr, 0);
    Drain();
    EXPECT_EQ(client->phase, CQorClient::kPhaseIdle) << "nothing moves before the round is prepared";

    std::vector<u32> phases;
    // Draining after every message ties each recorded phase to the message that caused it.
    auto step = [&](const char* message, const void* payload, u64 length) {
        Post(message, payload, length);
        Drain();
        phases.push_back(client->phase);
    };
    PrepareRound(77);
    // Recorded without draining, so the preparation has to set phase 1 in its handler and not in a
    // deferred step.
    phases.push_back(client->phase);
    step("SQorPreRound", &clock, 4);
    EXPECT_NE(client->clientFlags & CQorClient::kFlagChooserPending, 0u);
    step("SQorPreTransition", nullptr, 0);
    step("SQorPreShow", nullptr, 0);
    step("SQorPlayRound", play, 8);
    // The low four bits carry the round's index as sent, 2, without the 1 that is added for
    // display.
    EXPECT_EQ(client->presentationByte & 0xF, 2);
    EXPECT_EQ(client->roundTimestamp, clock);
    EXPECT_NE(client->clientFlags & CQorClient::kFlagRoundRunning, 0u);
    step("SQorPostRound", &clock, 4);
    step("SQorPostMatch", nullptr, 0);
    step("SQorServerEndGame", "x", 1);
    // None of these messages leads to phase 8; the server's end of the game takes the client from
    // 7 straight to 9.
    EXPECT_EQ(phases, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 9}));
    EXPECT_EQ(client->levelEntity, 77u);
    EXPECT_EQ(client->readySent, 1u);
    // The list is compared whole, so order counts and a further sound, such as the configured
    // "client_end", would fail the test.
    EXPECT_EQ(sounds.posted, (std::vector<u32>{MakeSoundSymbol("chooser_end"), MakeSoundSymbol("end_round")}))
        << "the round's start closes the chooser";
}

// One dispatch can bring several round messages before the deferred steps of the first ones run (a client that
// fell behind, or a queue still draining creations): the phases must still come in the server's order, and a
// step whose message came before a later phase must not take the client back.
TEST_F(CRoundFlowTest, RoundMessagesOfOneDispatchKeepThePhasesInTheServersOrder)
{
    const u32 clock = 5000000;
    u8 play[8] = {};
    std::memcpy(play, &clock, 4);
    struct SMessage
    {
        const char* name;
        const void* payload;
        u64 length;
    };
    const SMessage preRound = {"SQorPreRound", &clock, 4};
    const SMessage preTransition = {"SQorPreTransition", nullptr, 0};
    const SMessage preShow = {"SQorPreShow", nullptr, 0};
    const SMessage playRound = {"SQorPlayRound", play, 8};
    const SMessage postRound = {"SQorPostRound", &clock, 4};
    const SMessage postMatch = {"SQorPostMatch", nullptr, 0};
    const SMessage endGame = {"SQorServerEndGame", "x", 1};
    struct SCase
    {
        const char* what;
        // Delivered one by one, each followed by the deferred steps it queued.
        std::vector<SMessage> before;
        // Delivered together, the deferred steps after the last.
        std::vector<SMessage> together;
        // The phases the client went through after the round's preparation (1), and where it stays.
        std::vector<u32> trail;
    };
    // In the first four cases no phase may be lost although the messages arrive together. In the
    // last two a later message overtakes the queued steps: after {preRound, endGame} the trail is
    // {1, 9}, because the pre-round's step finds the client already past it and must not bring
    // back phase 2.
    const SCase cases[] = {
        {"show and play", {preRound, preTransition}, {preShow, playRound}, {1, 2, 3, 4, 5}},
        {"the whole presentation", {}, {preRound, preTransition, preShow, playRound}, {1, 2, 3, 4, 5}},
        {"transition, show, play", {preRound}, {preTransition, preShow, playRound}, {1, 2, 3, 4, 5}},
        {"the round and the match end", {preRound, preTransition, preShow}, {playRound, postRound, postMatch},
         {1, 2, 3, 4, 5, 6, 7}},
        {"a pre-round cut short by the end", {}, {preRound, endGame}, {1, 9}},
        {"a show cut short by the post-match", {preRound, preTransition}, {preShow, postMatch}, {1, 2, 3, 7}},
    };
    for (const SCase& c : cases)
    {
        MakeClient();
        PrepareRound(77);
        Drain();
        // The index of the latest change, the preparation's own, so every trail begins with 1. The
        // count must be at least 1 here, or the subtraction would wrap.
        const u64 first = client->phaseChanges - 1;
        for (const SMessage& m : c.before)
        {
            Post(m.name, m.payload, m.length);
            Drain();
        }
        for (const SMessage& m : c.together)
            Post(m.name, m.payload, m.length);
        // The queued steps of all the messages run only now, when the last message has already
        // been handled.
        Drain();
        std::vector<u32> trail;
        // The recorded changes are read instead of the phase alone, because several phases can
        // pass within a single drain.
        for (u64 i = first; i < client->phaseChanges; ++i)
            trail.push_back(client->GetPhaseChange(i));
        EXPECT_EQ(trail, c.trail) << c.what;
        EXPECT_EQ(client->phase, c.trail.back()) << c.what;
        // The old client is destroyed before the next case makes its own, so two clients never
        // listen to the same messages.
        client.reset();
    }
}

TEST_F(CRoundFlowTest, TheReplayClipIsTitledByTheRoundNumberInTheScreensFormat)
{
    char title[128];
    // No script is loaded yet, so this title comes from the built-in format. The round's index
    // counts from 0 and is shown as 2 + 1 = 3; the number of rounds is shown as it is.
    FormatRoundClipTitle(title, sizeof(title), 2, 5);
    EXPECT_STREQ(title, "ROUND 3 OF 5");
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("text_data", "replay <- { clip_title = \"Runde %s von %d\" };"), nullptr);
    // The same numbers with the script's format: "%s" stays as text but uses up the round's
    // number, so "%d" shows the 5 and not the 3.
    FormatRoundClipTitle(title, sizeof(title), 2, 5);
    EXPECT_STREQ(title, "Runde %s von 5") << "the stray %s takes no number";
}

TEST_F(CRoundFlowTest, RoundStateAndPlatformDataAreKeptOnlyOnceARoundIsPrepared)
{
    CScriptHostScope scripts;
    CSquirrelScript* ingame = scripts.Load("ingame", "roundnum <- 0;");
    ASSERT_NE(ingame, nullptr);
    MakeClient();
    // The message is a 16-bit round index followed by eight slot blocks of 2056 bytes: 2 + 8 *
    // 2056 = 16450.
    std::vector<u8> state(16450, 0);
    const u16 round = 2;
    std::memcpy(state.data(), &round, 2);
    const u64 word = 1 | (3 << 1) | (7ull << 25);
    // The word that opens slot 4's block, at byte 2 + 4 * 2056 = 8226.
    std::memcpy(state.data() + 2 + 2056 * 4, &word, 8);
    u8 platform[100] = {};
    const f32 pivot[3] = {1.0f, 2.0f, 3.0f};
    const u32 clock = 777000;
    const f32 radius = 12.0f;
    const f32 kill = -20.0f;
    // The pivot's three floats start at byte 4. The clock, the radius and the kill height fill the
    // last 12 bytes, 88 to 99.
    std::memcpy(platform + 4, pivot, 12);
    std::memcpy(platform + 88, &clock, 4);
    std::memcpy(platform + 92, &radius, 4);
    std::memcpy(platform + 96, &kill, 4);

    Post("SQorRoundState", state.data(), state.size());
    Post("SQorSetPlatformData", platform, sizeof(platform));
    EXPECT_EQ(ingame->GetInteger("roundnum", -1, true), 0) << "ignored before the round is prepared";
    EXPECT_EQ(client->roundSlotWords[4], 0u);
    // The radius is infinite until platform data arrives, so finding it infinite shows that the
    // early message left it alone.
    EXPECT_TRUE(std::isinf(client->platformRadius));

    PrepareRound(5);
    Post("SQorRoundState", state.data(), state.size());
    Post("SQorSetPlatformData", platform, sizeof(platform));
    // The script gets the number for display, counted from 1: index 2 becomes 3.
    EXPECT_EQ(ingame->GetInteger("roundnum", -1, true), 3);
    EXPECT_EQ(client->roundSlotWords[4], word);
    // This clock came with the platform data; it sets both the round's timestamp and the client's
    // running clock.
    EXPECT_EQ(client->roundTimestamp, clock);
    EXPECT_EQ(client->clockMicros, clock);
    EXPECT_EQ(client->platformPivot.z, 3.0f);
    EXPECT_EQ(client->platformRadius, radius);
    EXPECT_EQ(client->killHeight, kill);
}

TEST_F(CRoundFlowTest, AMatchLengthBeyondTheCounterShowsTheLargestTimeLeft)
{
    MakeClient();
    std::vector<u8> info(472, 0);
    // The match length is the float at byte 20. Both values exceed what 32 bits can count, and C++
    // leaves converting such a float to an integer undefined, so the length has to be limited
    // before the conversion.
    for (const f32 length : {9.06e11f, std::numeric_limits<f32>::infinity()})
    {
        std::memcpy(info.data() + 20, &length, 4);
        Post("SQorPrepareMatch", info.data(), info.size());
        EXPECT_EQ(client->GetTimeLeft(), 0xFFFFFFFFu) << length;
    }
    // NaN fails every ordered comparison, so a plain upper limit would let it through. The counter
    // still holds its largest value from the infinite length, which means the 0 below must have
    // been written.
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    std::memcpy(info.data() + 20, &nan, 4);
    Post("SQorPrepareMatch", info.data(), info.size());
    EXPECT_EQ(client->GetTimeLeft(), 0u);
}

TEST_F(CRoundFlowTest, ARoundPreparationClearsTheLastRoundAndCarriesItsTailToTheLevelWorker)
{
    MakeClient();
    // The results go into static variables because the worker is a lambda without captures; it can
    // reach statics of the enclosing function but not its ordinary locals.
    static std::vector<u8> s_tail;
    static u64 s_level = 0;
    SetClientWorker(EQorClientWorker::PrepareRound, [](CQorClient*, const u8* fixed, const u8* tail, u64 size) {
        std::memcpy(&s_level, fixed, 8);
        s_tail.assign(tail, tail + size);
    });
    SQorEntity* old = client->CreateEntity(~0ull, nullptr);
    // One entity stands in for both a player and the ball, so the test can see that the ids are
    // reset along with the entity table.
    client->playerIds[3] = old->id;
    client->ballId = old->id;
    client->timeScale = 0.25f;
    // 64 fixed bytes and a tail of 5. The tail is filled with 1 to 5, so a wrong offset or length
    // would show in what the worker receives.
    std::vector<u8> payload(64 + 5, 0);
    const u64 level = 0x1234;
    std::memcpy(payload.data(), &level, 8);
    for (u8 i = 0; i < 5; ++i)
        payload[64 + i] = static_cast<u8>(i + 1);
    Post("SQorPrepareRound", payload.data(), payload.size());
    // These checks come before Drain: the old round must be cleared by the handler itself, before
    // any deferred work of the new round runs. What the worker received is read after it.
    EXPECT_EQ(client->GetRootEntityTable().UsedCount(), 0u);
    EXPECT_EQ(client->playerIds[3], ~0ull);
    EXPECT_EQ(client->ballId, ~0ull);
    EXPECT_EQ(client->timeScale, 1.0f);
    EXPECT_EQ(client->roundTimestamp, ~0u);
    EXPECT_NE(client->clientFlags & CQorClient::kFlagRoundPrepared, 0u);
    Drain();
    EXPECT_EQ(s_level, level);
    EXPECT_EQ(s_tail, (std::vector<u8>{1, 2, 3, 4, 5}));
}

TEST_F(CRoundFlowTest, ARevivePutsThePlayerBackAndTeleportsOnceForEachNewCounter)
{
    MakeClient();
    client->phase = CQorClient::kPhasePlaying;
    SQorEntity* player = client->CreateEntity(~0ull, nullptr);
    client->playerIds[2] = player->id;
    player->Hide();
    const i32 units[3] = {10000, -25000, 3};

    // A counter of -1 leaves the counter's bit unset. The revive still returns the id to the
    // active players and marks the slot as spawning, but moves nobody.
    Revive(2, -1, units);
    EXPECT_EQ(client->activePlayerIds[2], player->id);
    EXPECT_NE(client->currentState.players[2].words[0] & (1u << 24), 0u) << "spawning";
    EXPECT_EQ(client->teleportCount, 0u) << "without a counter no teleport";

    // Cleared by hand so that the check further down proves the teleporting revive set it.
    player->flags &= ~SQorEntity::kFlagStutterRecovery;
    Revive(2, 5, units);
    Revive(2, 5, units);
    EXPECT_EQ(client->teleportCount, 1u) << "the same counter teleports once";
    // The player's flags keep the last counter in three bits. The second revive with 5 matches it
    // and is taken as a repeat; the 6 below differs and teleports again.
    EXPECT_EQ((player->flags >> SQorEntity::kTeleportShift) & 7, 5u);
    EXPECT_NE(player->flags & SQorEntity::kFlagStutterRecovery, 0u);
    Revive(2, 6, units);
    EXPECT_EQ(client->teleportCount, 2u);
    EXPECT_EQ((player->flags >> SQorEntity::kTeleportShift) & 7, 6u);

    // Slot fields hold 3 bits here: every slot a revive can name is 0-7; a slot without entity only comes back.
    Revive(7, 1, units);
    // Slot 7 has no entity, so the id put back is the empty one, and its new counter adds no
    // teleport.
    EXPECT_EQ(client->activePlayerIds[7], ~0ull);
    EXPECT_EQ(client->teleportCount, 2u);
}

TEST_F(CRoundFlowTest, AChooserTimerSoundPlaysOnceWhenTheTimerFirstReachesItsStart)
{
    MakeClient();
    // A sound is due when the previous timer was above its start and the new one is not. From the
    // stored 0 to 9.5 nothing is crossed, and the rise to 10.5 is silent too. 10.5 to 9.8 passes
    // 10; 9.8 to 9.5 passes nothing; 9.5 to 2.0 passes 3.
    PhaseTimer(9.5f);
    EXPECT_EQ(client->timerSoundCount, 0u) << "the first timer, already below 10, after a stored 0";
    PhaseTimer(10.5f);
    PhaseTimer(9.8f);
    EXPECT_EQ(client->timerSoundCount, 1u);
    EXPECT_EQ(sounds.posted, (std::vector<u32>{MakeSoundSymbol("ten")}));
    PhaseTimer(9.5f);
    EXPECT_EQ(client->timerSoundCount, 1u);
    PhaseTimer(2.0f);
    // The list was never emptied, so "ten" appearing once also shows that it was not repeated.
    EXPECT_EQ(sounds.posted, (std::vector<u32>{MakeSoundSymbol("ten"), MakeSoundSymbol("three")}));
}

TEST_F(CRoundFlowTest, TheChooserScreensGetOneGroupPerLocalPlayerAndShowOnceAllHaveLoaded)
{
    CScriptHostScope scripts;
    // All four groups start active with a viewport index of 9, which is wrong for each of them.
    // The test therefore sees both the two groups being filled and the two unused ones being
    // switched off.
    const char* groups = "io <- { groups = [{vpidx = 9, active = true}, {vpidx = 9, active = true},"
                         " {vpidx = 9, active = true}, {vpidx = 9, active = true}] };\nactiveviewports <- 0;\n";
    CSquirrelScript* chooser = scripts.Load("chooser", groups);
    CSquirrelScript* show = scripts.Load("chooser_show", groups);
    CSquirrelScript* master = scripts.Load("ui_master", "locked <- false; active <- \"\"; transition <- false;");
    ASSERT_NE(chooser, nullptr);
    ASSERT_NE(show, nullptr);
    ASSERT_NE(master, nullptr);
    // Two users on viewports 0 and 1 are set up here directly, since the groups are expected to
    // carry their viewport numbers.
    SQorUserEntry users[2];
    users[0].viewport = 0;
    users[1].viewport = 1;
    SQorClientSetup setup;
    setup.broadcaster = broadcaster;
    CTimelineDevice devices[2];
    setup.userDevices = {&devices[0], &devices[1]};
    setup.userEntries = {&users[0], &users[1]};
    client = std::make_unique<CQorClient>(setup);
    PrepareRound(1);
    const u32 clock = 1;
    Post("SQorPreRound", &clock, 4);
    Drain();
    ASSERT_EQ(client->phase, CQorClient::kPhaseChooser);
    for (CSquirrelScript* screen : {chooser, show})
    {
        EXPECT_EQ(screen->GetInteger("activeviewports", -9, true), 2);
        for (i64 i = 0; i < 4; ++i)
        {
            const std::string at = "io|groups[" + std::to_string(i) + "]|";
            // Groups 0 and 1 take viewports 0 and 1; groups 2 and 3 get -1 and become inactive.
            EXPECT_EQ(screen->GetInteger((at + "vpidx").c_str(), -9, true), i < 2 ? i : -1) << i;
            EXPECT_EQ(screen->GetBool((at + "active").c_str(), false, true), i < 2) << i;
        }
    }
    // The pre-round message left the chooser pending. With the screens loaded, the first frame
    // shows them and clears the flag, and the transition's frame must not set it again.
    client->UpdateChooserFrame();
    EXPECT_EQ(client->clientFlags & CQorClient::kFlagChooserPending, 0u);
    client->UpdateTransitionFrame();
    EXPECT_EQ(client->clientFlags & CQorClient::kFlagChooserPending, 0u) << "shown once";
}

TEST_F(CRoundFlowTest, InputIsBlockedOnlyInPlay)
{
    CScriptHostScope scripts;
    // The panel starts open, so within the loop the phase alone decides.
    CSquirrelScript* ingame = scripts.Load("ingame", "options_panel <- { data = { show = true } };");
    ASSERT_NE(ingame, nullptr);
    MakeClient();
    for (u32 phase = 0; phase <= CQorClient::kPhaseLeaving; ++phase)
    {
        client->phase = phase;
        EXPECT_EQ(client->IsInputBlocked(), phase == CQorClient::kPhasePlaying) << phase;
    }
    client->phase = CQorClient::kPhasePlaying;
    ingame->SetBool("options_panel|data|show", false);
    EXPECT_FALSE(client->IsInputBlocked());
    // The override blocks input although the panel is closed, but it too counts only while
    // playing, as the next phase shows.
    client->clientFlags |= CQorClient::kFlagScriptInputOverride;
    EXPECT_TRUE(client->IsInputBlocked());
    client->phase = CQorClient::kPhasePostRound;
    EXPECT_FALSE(client->IsInputBlocked());
}

TEST_F(CRoundFlowTest, TheFirstPlayersRequestOpensTheOptionsPanelWhoseCommandsResumeOrLeave)
{
    CScriptHostScope scripts;
    // The age starts at 5 so that its reset on opening can be seen.
    CSquirrelScript* ingame = scripts.Load(
        "ingame", "options_panel <- { data = { show = false, age = 5.0, command_resume = false, command_leave = true } };");
    ASSERT_NE(ingame, nullptr);
    MakeClient(2);
    client->phase = CQorClient::kPhasePlaying;
    SQorLocalPlayer* first = client->localPlayers[0];
    SQorLocalPlayer* second = client->localPlayers[1];
    auto shown = [&] { return ingame->GetBool("options_panel|data|show", false, true); };

    second->flags |= SQorLocalPlayer::kLeavePanel;
    client->UpdateOptionsPanel();
    EXPECT_FALSE(shown()) << "only the first player's request opens it";

    first->flags |= SQorLocalPlayer::kLeavePanel;
    ingame->SetBool("options_panel|data|command_leave", false);
    client->UpdateOptionsPanel();
    EXPECT_TRUE(shown());
    EXPECT_EQ(ingame->GetFloat("options_panel|data|age", -1.0f, true), 0.0f);
    // The second player's request is neither honoured nor dropped: it stays set while the panel is
    // open.
    EXPECT_NE(second->flags & SQorLocalPlayer::kLeavePanel, 0u);
    EXPECT_TRUE(client->IsInputBlocked());

    // Resuming closes the panel, takes back the command and clears the requests of both players. A
    // request left on the first player would ask for the panel again at the next update.
    ingame->SetBool("options_panel|data|command_resume", true);
    client->UpdateOptionsPanel();
    EXPECT_FALSE(shown());
    EXPECT_FALSE(ingame->GetBool("options_panel|data|command_resume", true, true));
    for (SQorLocalPlayer* player : client->localPlayers)
        EXPECT_EQ(player->flags & SQorLocalPlayer::kLeavePanel, 0u);

    // A leave command counts once the panel is open (opening it clears the command).
    first->flags |= SQorLocalPlayer::kLeavePanel;
    client->UpdateOptionsPanel();
    ingame->SetBool("options_panel|data|command_leave", true);
    client->UpdateOptionsPanel();
    EXPECT_EQ(client->phase, CQorClient::kPhaseLeaving);
    EXPECT_TRUE(shown()) << "shown until the next frame";
    client->UpdateOptionsPanel();
    EXPECT_FALSE(shown());
}

TEST_F(CRoundFlowTest, ADisasterWarnsThenCountsDownAndEndsWithFullProgress)
{
    CScriptHostScope scripts;
    CSquirrelScript* ingame = scripts.Load("ingame", "disaster_data <- { duration = -1, type = \"\" };");
    ASSERT_NE(ingame, nullptr);
    MakeClient();
    PrepareRound(~0ull);
    client->phase = CQorClient::kPhasePlaying;
    // The message holds the disaster's symbol, then the warning's length and the duration in
    // seconds, at bytes 8 and 12.
    u8 begin[16] = {};
    const u64 symbol = 99;
    const f32 warning = 2.0f;
    const f32 duration = 10.0f;
    std::memcpy(begin, &symbol, 8);
    std::memcpy(begin + 8, &warning, 4);
    std::memcpy(begin + 12, &duration, 4);
    Post("SQorDisasterBegin", begin, sizeof(begin));
    std::vector<i64> shown;
    for (int second = 0; second < 14; ++second)
    {
        client->UpdateDisasters(1.0f);
        shown.push_back(ingame->GetInteger("disaster_data|duration", -1, true));
    }
    // The first second leaves 1 s of warning and shows 0 in place of the script's -1. The second
    // one ends the warning and shows the full 10. Ten more bring it down to 0, and the last two
    // updates must neither go below 0 nor end the disaster again.
    EXPECT_EQ(shown, (std::vector<i64>{0, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}));
    EXPECT_EQ(client->disasterStarts, 1u);
    EXPECT_EQ(client->disasterEnds, 1u);
    EXPECT_EQ(client->disaster.symbol, CSymbol64());
}

// Adds a notification script, game texts and one local player. That player holds slot 3 but views
// viewport 1, so code that confused the two numbers would put a notice in the wrong queue.
class CNoticeTest : public CRoundFlowTest
{
protected:
    void SetUp() override
    {
        CRoundFlowTest::SetUp();
        scripts = std::make_unique<CScriptHostScope>();
        notificator = scripts->Load("ui_notificator", kNotificator);
        ASSERT_NE(notificator, nullptr);
        const std::string texts = GameTexts({{"idle_warning", "\"Idle for %d s\""},
                                             {"idle_warning_penalties", "\"Penalty in %d s\""},
                                             {"idle_warning_disconnect", "\"Gone in %d s %s\""},
                                             {"idle_recovery", "\"%s is back\""},
                                             {"inactive_kicked", "\"%s was kicked\""},
                                             {"disconnection", "\"%s left %d\""},
                                             {"penalties", "[\"Level %d\", \"Play on\", \"Be nice\"]"}});
        ASSERT_NE(scripts->Load("text_data", texts.c_str()), nullptr);
        users[0].viewport = 1;
        users[0].slot = 3;
        users[0].onlineName = "Bo";
        SQorClientSetup setup;
        setup.broadcaster = broadcaster;
        setup.lobby = &lobby;
        setup.userDevices = {&device};
        setup.userEntries = {&users[0]};
        client = std::make_unique<CQorClient>(setup);
        // A player's record begins with the name as zero-terminated text; slot 5 becomes "Eve", a
        // player who is not local.
        std::strcpy(reinterpret_cast<char*>(client->GetPlayerRecord(5)), "Eve");
    }
    void TearDown() override
    {
        // The client goes first, while the scripts it works with are still loaded.
        client.reset();
        scripts.reset();
        CRoundFlowTest::TearDown();
    }
    std::string Line(const char* queue, u64 index, const char* field)
    {
        const std::string path = std::string(queue) + "[" + std::to_string(index) + "]|" + field;
        return notificator->GetString(path.c_str(), "<none>", false);
    }

    std::unique_ptr<CScriptHostScope> scripts;
    CSquirrelScript* notificator = nullptr;
    SQorUserEntry users[1];
    CTimelineDevice device;
};

TEST_F(CNoticeTest, AnIdleWarningShowsWholeSecondsAndTheLobbysSecondLine)
{
    u8 warning[16] = {};
    const u64 slot = 3;
    // The seconds are cut, not rounded: 9.7 is shown as 9.
    const f32 times[2] = {9.7f, 20.0f};
    std::memcpy(warning, &slot, 8);
    std::memcpy(warning + 8, times, 8);
    Post("SQorIdleWarning", warning, sizeof(warning));
    // A closed lobby changes the second line from the penalty text to the disconnection text. Slot
    // 6 belongs to no local player, so this warning goes to the global queue and the player's own
    // queue keeps one entry.
    lobby.closedLobby = 1;
    const u64 other = 6;
    std::memcpy(warning, &other, 8);
    Post("SQorIdleWarning", warning, sizeof(warning));
    ASSERT_EQ(notificator->GetSize("q_viewp1"), 1u);
    EXPECT_EQ(Line("q_viewp1", 0, "line1"), "Idle for 9 s");
    EXPECT_EQ(Line("q_viewp1", 0, "line2"), "Penalty in 20 s");
    EXPECT_EQ(Line("q_viewp1", 0, "id"), "idle_status");
    ASSERT_EQ(notificator->GetSize("q_global"), 1u) << "a slot no local player holds";
    EXPECT_EQ(Line("q_global", 0, "line2"), "Gone in 20 s %s") << "a stray %s stays text";
}

TEST_F(CNoticeTest, KicksAndDisconnectionsNameTheSlotAndSlotsAbove7HaveNoName)
{
    // The slot is in the low four bits, so it can be as high as 15, while names exist for slots
    // 0-7 only. The bits above it must not be taken for part of the slot: 5 | 32 is 37.
    const u32 kicked = 5 | (2 << 4);
    Post("SQorInactivityKick", &kicked, 4);
    const u32 gone = 12 | (1 << 4);
    Post("SQorPlayerDisconnect", &gone, 4);
    ASSERT_EQ(notificator->GetSize("q_viewp1"), 2u);
    EXPECT_EQ(Line("q_viewp1", 0, "line1"), "Eve was kicked");
    EXPECT_EQ(Line("q_viewp1", 0, "id"), "disconnection");
    EXPECT_EQ(Line("q_viewp1", 1, "line1"), " left %d") << "slot 12: an empty name, the number never read";
    // Another player's kick must leave this client's lobby screen alone; the kick of its own slot
    // 3 below sets it.
    EXPECT_EQ(client->lobbyScreenState, 0u);

    const u32 own = 3;
    Post("SQorInactivityKick", &own, 4);
    EXPECT_EQ(notificator->GetSize("q_viewp1"), 2u) << "no notice of one's own kick";
    EXPECT_EQ(client->lobbyScreenState, CQorClient::kLobbyKickedForInactivity);
    EXPECT_NE(client->lobbyScreenFlags & 8u, 0u);

    const u64 slot = 3;
    Post("SQorIdleRecover", &slot, 8);
    EXPECT_EQ(Line("q_viewp1", 2, "line1"), "Bo is back");
    // Slot 4 belongs to no local player, so its recovery adds no notice and the count stays at 3.
    const u64 nobody = 4;
    Post("SQorIdleRecover", &nobody, 8);
    EXPECT_EQ(notificator->GetSize("q_viewp1"), 3u);
    Post("SQorKickedToLobby", nullptr, 0);
    EXPECT_EQ(client->phase, CQorClient::kPhaseEnded);
}

TEST_F(CNoticeTest, APenaltyLevelOfFourTenthsIsShownAsOne)
{
    CQorStatCounter* penalty = client->profileStats[3].Find(ZYR_SYM("PenaltyLevel"));
    ASSERT_NE(penalty, nullptr);
    ASSERT_EQ(penalty->kind, kStatKindFloat);
    // Cutting or rounding to the nearest would both turn 0.4 into 0, and the notice would speak of
    // level 0.
    penalty->SetFloat(0.4f);
    std::vector<u8> info(472, 0);
    Post("SQorPrepareMatch", info.data(), info.size());
    // The three penalty texts make two notices: the first carries the level, and the other two
    // texts are the lines of the second.
    ASSERT_EQ(notificator->GetSize("q_viewp1"), 2u);
    EXPECT_EQ(Line("q_viewp1", 0, "line1"), "Level 1");
    EXPECT_EQ(Line("q_viewp1", 1, "line1"), "Play on");
    EXPECT_EQ(Line("q_viewp1", 1, "line2"), "Be nice");
}
} // namespace
} // namespace NZyrQorTest
