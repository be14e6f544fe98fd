/*
 * Checks the lobby's small rules without hosting anything: slot and platform picking, voice
 * buffering, and the naming and listing of saved replays. The rule tests pass plain values to free
 * functions and compare the answers, with a scripted random source wherever a draw decides the
 * result. The voice tests share one CQorVoiceBuffer between the side that appends bytes and the
 * side that feeds samples, once across two threads and once through the audio callback table. The
 * list tests build a real folder tree under the temp directory and look replays up by a flat
 * index.
 */
#include "game/qorvale/frontend/lobby_slot_rules.h"
#include "game/qorvale/frontend/lobby_voice.h"
#include "game/qorvale/frontend/replay_saves.h"

#include "audio/audio_input_registry.h"
#include "json/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// One row for BuildHostSlotList. alliances and eligible run in parallel, indexed by slot, and
// expected is compared element by element, so the order of the answer counts too.
struct SSlotCase
{
    const char* name;
    std::vector<i64> alliances;
    std::vector<bool> eligible;
    u64 wanted;
    std::vector<u64> expected;
};

TEST(LobbySlotRulesTest, HostSlotList)
{
    const std::vector<bool> all(8, true);
    // The allowance row traced: slots 0, 3 and 5 hold alliance 0 and slots 1, 2 and 4 hold
    // alliance 1, a tie that goes to alliance 0 because slot 0 is reached first. That gives three
    // of the four wanted slots, and the fourth is the first other slot, 1. The answer comes back
    // in slot order, {0, 1, 3, 5}.
    const SSlotCase cases[] = {
        {"no game data: the first n slots", std::vector<i64>(8, 0), all, 3, {0, 1, 2}},
        {"taken slots are skipped", std::vector<i64>(8, 0), {false, true, false, true, true, true, true, true}, 3,
         {1, 3, 4}},
        {"the larger alliance wins", {0, 1, 0, 1, 1, 1, 1, 0}, all, 4, {1, 3, 4, 5}},
        {"the allowance takes others in slot order", {0, 1, 1, 0, 1, 0, 2, 2}, all, 4, {0, 1, 3, 5}},
        {"a tie goes to the alliance reached first", {1, 0, 1, 0, 1, 0, 1, 0}, all, 2, {0, 2}},
        {"n beyond the winner fills from the others in slot order", {1, 1, 0, 0, 0, 0, 0, 0}, all, 8,
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"alliances of 8 or more never win", {9, 9, 9, 2, 9, 9, 9, 9}, all, 2, {0, 3}},
        {"no eligible slot", std::vector<i64>(4, 0), std::vector<bool>(4, false), 2, {}},
        {"nothing asked", std::vector<i64>(4, 0), std::vector<bool>(4, true), 0, {}},
    };
    for (const SSlotCase& c : cases)
        EXPECT_EQ(BuildHostSlotList(c.alliances, c.eligible, c.wanted), c.expected) << c.name;
}

// A scripted random source, handed to the picker as its context pointer. values must not be empty,
// since Draw takes an index modulo its size.
struct SDraws
{
    std::vector<u32> values;
    u64 next = 0;
};

u32 Draw(void* context)
{
    SDraws* draws = static_cast<SDraws*>(context);
    // next runs on without wrapping, so after a pick it holds the number of draws made, while the
    // modulo repeats the script.
    return draws->values[draws->next++ % draws->values.size()];
}

TEST(LobbySlotRulesTest, NextPlatformDrawsAgainOnceWhenItRepeats)
{
    const CSymbol64 a(11);
    const CSymbol64 b(22);
    // ((r >> 16) x 2) >> 16: 0x0000xxxx picks index 0, 0x8000xxxx index 1.
    SDraws draws{{0x00000000u, 0x80000000u}};
    // The first draw gives index 0, which is a, the previous platform, so a second is made:
    // (0x8000 x 2) >> 16 = 1 picks b.
    EXPECT_EQ(PickNextPlatform({a, b}, a, &Draw, &draws), b);
    EXPECT_EQ(draws.next, 2u);
    SDraws same{{0x00000000u, 0x00000000u}};
    EXPECT_EQ(PickNextPlatform({a, b}, a, &Draw, &same), a) << "the second draw is kept even when it repeats";
    SDraws one{{0xFFFFFFFFu}};
    EXPECT_EQ(PickNextPlatform({a}, a, &Draw, &one), a) << "a single candidate equal to the previous stays";
    EXPECT_TRUE(PickNextPlatform({}, a, &Draw, &one).IsEmpty());
}

TEST(LobbySlotRulesTest, PlatformKeysAndProviderNames)
{
    EXPECT_EQ(ParsePlatformKey("#1234").Value(), 1234u);
    // The largest 64-bit value still parses. One more, in the list below, must be refused as an
    // overflow instead of wrapping to 0.
    EXPECT_EQ(ParsePlatformKey("#18446744073709551615").Value(), ~0ull);
    for (const char* bad : {"", "#", "1234", "#12a", "#18446744073709551616", "#-1"})
        EXPECT_TRUE(ParsePlatformKey(bad).IsEmpty()) << bad;
    // Words without a provider must answer an empty string and not null, because EXPECT_STREQ
    // tells the two apart.
    const std::pair<u64, const char*> names[] = {{1, "Steam"}, {2, "PS4"}, {3, "XB1"}, {4, "ZYR"},   {5, "Demo"},
                                                 {0, ""},      {6, ""},    {7, ""},    {12, "Guest"}, {9, "Guest"}};
    for (const auto& [word, name] : names)
        EXPECT_STREQ(EntrantProviderName(word), name) << word;
    // (0xFFFF x 5) >> 16 = 327675 >> 16 = 4, so even the highest draw stays below the count.
    EXPECT_EQ(ScaleRandom(0xFFFFFFFFu, 5), 4u);
    EXPECT_EQ(ScaleRandom(0, 5), 0u);
}

TEST(LobbyVoiceTest, BufferKeepsTwoSecondsAndDropsTheRest)
{
    CQorVoiceBuffer buffer(100);
    // 100 samples a second, two bytes each, for two seconds: 400 bytes.
    ASSERT_EQ(buffer.GetCapacityBytes(), 400u);
    std::vector<u8> second(200, 7);
    EXPECT_EQ(buffer.Append(second.data(), second.size()), 200u);
    EXPECT_EQ(buffer.Append(second.data(), second.size()), 200u);
    EXPECT_EQ(buffer.Append(second.data(), second.size()), 0u) << "a third second does not fit";
    EXPECT_EQ(buffer.GetBufferedBytes(), 400u);
    u8 three[3] = {1, 2, 3};
    std::vector<u8> out(400);
    // Append counts bytes but Feed counts samples. Feeding one sample frees two bytes, which
    // leaves room for two of the next three.
    EXPECT_EQ(buffer.Feed(out.data(), 1), 1u);
    EXPECT_EQ(buffer.Append(three, 3), 2u) << "only whole samples are kept";
}

TEST(LobbyVoiceTest, FeedAnswersWhatIsBufferedAndKeepsOrder)
{
    CQorVoiceBuffer buffer(1000);
    const u8 samples[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(buffer.Append(samples, 6), 6u);
    u8 out[16] = {};
    EXPECT_EQ(buffer.Feed(out, 2), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(buffer.Feed(out, 8), 1u) << "more asked than buffered answers the buffered bytes / 2";
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(buffer.Feed(out, 8), 0u);
}

TEST(LobbyVoiceTest, ProducerAndAudioThreadSeeEverySampleOnce)
{
    CQorVoiceBuffer buffer(8000);
    constexpr u64 kChunks = 2000;
    std::atomic<bool> done{false};
    u64 received = 0;
    u64 sum = 0;
    std::thread audio(
        [&]
        {
            u8 out[64];
            for (;;)
            {
                // done must be read before Feed. Read afterwards, the producer could append its
                // last chunk between an empty Feed and the load, and the thread would return with
                // samples still buffered.
                const bool finished = done.load(std::memory_order_acquire);
                const u64 samples = buffer.Feed(out, 32);
                for (u64 i = 0; i < samples * 2; ++i)
                    sum += out[i];
                received += samples * 2;
                if (finished && samples == 0)
                    return;
            }
        });
    u64 sent = 0;
    u64 sentSum = 0;
    for (u64 chunk = 0; chunk < kChunks; ++chunk)
    {
        u8 bytes[10];
        for (u8& b : bytes)
            b = static_cast<u8>(chunk);
        // Append may keep less than it is given, so the sums count the kept bytes. Ten equal bytes
        // per chunk make kept x value right however many were kept.
        const u64 kept = buffer.Append(bytes, sizeof(bytes));
        sent += kept;
        sentSum += kept * static_cast<u8>(chunk);
    }
    done.store(true, std::memory_order_release);
    // received and sum are plain variables written by the audio thread, so they may be read only
    // after the join.
    audio.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(sum, sentSum);
}

TEST(LobbyVoiceTest, TalkingAndHearing)
{
    SQorTalkInput input;
    input.voiceMode = kQorVoiceListenOnly;
    input.pushToTalk = true;
    EXPECT_FALSE(IsTalkingMode(input)) << "listen only never records";
    input.voiceMode = kQorVoiceOff;
    EXPECT_FALSE(IsTalkingMode(input));
    input.voiceMode = kQorVoicePushToTalk;
    EXPECT_TRUE(IsTalkingMode(input));
    input.pushToTalk = false;
    EXPECT_FALSE(IsTalkingMode(input));
    input.pushToTalkVariant = true;
    EXPECT_TRUE(IsTalkingMode(input));
    // The reset clears both push-to-talk flags, which shows that an open microphone talks without
    // a key.
    input = {};
    input.voiceMode = kQorVoiceOpenMic;
    EXPECT_TRUE(IsTalkingMode(input));

    const bool muted[8] = {false, true, false, false, false, false, false, false};
    const bool occupied[8] = {true, true, true, false, true, false, false, false};
    const bool local[8] = {true, false, false, false, false, false, false, false};
    // A slot is heard when it is occupied, not muted and not local. Slot 0 is local, 1 is muted
    // and 3, 5, 6 and 7 are empty, which leaves bits 2 and 4: 0b10100.
    EXPECT_EQ(ComputeAudibleMask(false, muted, occupied, local), 0b10100u);
    EXPECT_EQ(ComputeAudibleMask(true, muted, occupied, local), 0u);
}

TEST(LobbyVoiceTest, SlotPlaysThroughTheAudioInputTable)
{
    CAudioInputCallbackRegistry registry;
    CQorVoiceBuffer buffer(8000);
    const u8 samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(buffer.Append(samples, sizeof(samples)), 8u);
    RegisterVoiceInput(&registry, 0x51, &buffer, 8000);
    SAudioInputCallback* callback = registry.FindCallback(0x51);
    ASSERT_NE(callback, nullptr);
    u32 layout[3] = {};
    std::memcpy(layout, registry.FindFormat(0x51)->bytes, sizeof(layout));
    EXPECT_EQ(layout[0], 8000u);
    EXPECT_EQ(layout[1], 16u);
    EXPECT_EQ(layout[2], 1u);
    u8 out[32] = {};
    // Sixteen samples are asked for, but eight buffered bytes make four.
    EXPECT_EQ(callback->function(callback, out, 16), 4u) << "the audio thread gets the buffered samples";
    EXPECT_EQ(out[7], 8);
    UnregisterVoiceInput(&registry, 0x51);
    EXPECT_EQ(registry.FindCallback(0x51), nullptr);
    // Both calls must accept a missing registry and do nothing; the test passes by getting past
    // them.
    UnregisterVoiceInput(nullptr, 0x51);
    RegisterVoiceInput(nullptr, 0x51, &buffer, 8000);
}

TEST(ReplaySavesTest, FileNamesFromTheMatchClock)
{
    EXPECT_EQ(FormatMatchDate(1, 2, 2027), "1/2/2027");
    EXPECT_EQ(FormatMatchTime(23, 59, 59), "23:59:59");
    EXPECT_EQ(FormatMatchTime(4, 5, 7), "04:05:07");
    EXPECT_EQ(MakeReplayFileName("1/2/2027", "23:59:59"), "1_2_2027_23_59_59.qrpl");
    EXPECT_EQ(MakeReplayFileName("12/10/2026", "04:35:07"), "12_10_2026_04_35_07.qrpl");
    // With both parts empty, the joining underscore and the extension remain.
    EXPECT_EQ(MakeReplayFileName("", ""), "_.qrpl");
    // Overlong parts are cut: 31 characters of the date and the underscore fill the first 32, and
    // the whole name stops at 64.
    const std::string longDate(40, 'd');
    const std::string name = MakeReplayFileName(longDate.c_str(), std::string(40, 't').c_str());
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name.substr(0, 32), std::string(31, 'd') + "_");
}

TEST(ReplaySavesTest, FolderNamesNeverLeaveTheReplaysFolder)
{
    // Separators, '~' and ':' turn into underscores, and a name that is empty or made of dots
    // alone falls back to the account number. "../up" may keep its dots, because without the slash
    // it is one ordinary folder name.
    const std::pair<const char*, const char*> cases[] = {
        {"Player", "Player"},       {"a/b", "a_b"},         {"a\\b", "a_b"},   {"a|b", "a_b"},
        {"~root", "_root"},         {"c:x", "c_x"},         {"..", "77"},      {".", "77"},
        {"", "77"},                 {"...", "77"},          {"a..b", "a..b"},  {"../up", ".._up"},
    };
    for (const auto& [online, folder] : cases)
        EXPECT_EQ(MakeReplayFolderName(online, 77), folder) << online;
    EXPECT_EQ(MakeReplayFolderName(nullptr, 1234567), "1234567") << "a missing name is no \"%s\"";
    const std::string path = MakeReplayDestination("/tmp/replays|", "Player", "1_2_2027_23_59_59.qrpl");
    // '/' and '|' both become backslashes, and the root's trailing '|' serves as the separator
    // before the folder, so none is doubled.
    EXPECT_EQ(path, "\\tmp\\replays\\Player\\1_2_2027_23_59_59.qrpl");
}

class ReplayListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and test name keep runs in parallel out of each other's folders.
        m_root = std::filesystem::temp_directory_path() /
                 ("qor_replay_list_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    void Touch(const char* relative)
    {
        std::filesystem::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative) << "x";
    }
    std::filesystem::path m_root;
};

TEST_F(ReplayListTest, OnlyFoldersWithFilesAreListedAndEntriesCountAcross)
{
    Touch("alice/1_1_2026_10_00_00.qrpl");
    Touch("alice/1_1_2026_11_00_00.qrpl");
    std::filesystem::create_directories(m_root / "empty");
    Touch("bob/2_2_2026_09_00_00.qrpl");
    CJson list;
    EXPECT_EQ(RefreshReplayList(m_root.c_str(), &list), 3u);
    EXPECT_STREQ(list.GetString("dir[0]|name", ""), "alice");
    EXPECT_STREQ(list.GetString("dir[1]|name", ""), "bob") << "the empty folder is not listed";
    EXPECT_EQ(list.GetCount("dir"), 2u);
    // The index runs across folders: alice holds entries 0 and 1, so 2 is bob's first file and 3,
    // the count, is refused.
    std::string path;
    ASSERT_TRUE(FindReplayListEntry(list, 2, &path)) << "the last entry";
    EXPECT_EQ(path, (m_root / "bob/2_2_2026_09_00_00.qrpl").string());
    ASSERT_TRUE(FindReplayListEntry(list, 1, &path));
    EXPECT_EQ(path, (m_root / "alice/1_1_2026_11_00_00.qrpl").string());
    EXPECT_FALSE(FindReplayListEntry(list, -1, &path));
    EXPECT_FALSE(FindReplayListEntry(list, 3, &path));
}

TEST_F(ReplayListTest, EmptyOrMissingFolderListsNothing)
{
    CJson list;
    EXPECT_EQ(RefreshReplayList(m_root.c_str(), &list), 0u);
    EXPECT_FALSE(FindReplayListEntry(list, 0, nullptr));
    EXPECT_EQ(RefreshReplayList((m_root / "missing").c_str(), &list), 0u);
    EXPECT_EQ(list.GetCount("dir"), 0u);
}
} // namespace
