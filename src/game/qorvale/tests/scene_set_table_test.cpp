// The scene-set table file: what the writer makes the reader gives back, with every viewport showing the sets
// marked shown and nothing locked; a damaged file is refused and leaves the table as it was.
#include "containers/testing/test_support.h"
#include "game/qorvale/scene_set_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace NZyrEngine;

namespace
{
class SceneSetTableTest : public CErrorDbTest
{
protected:
    static u64 Name(const char* text) { return CSymbol64::HashString(text); }
    // Two groups (doors: open, shut; lights: lamp) and an ungrouped banner; shut and banner shown at start.
    static SQorSceneSetTableDesc Arena()
    {
        SQorSceneSetTableDesc desc;
        desc.viewports = 3;
        desc.groups = {Name("doors"), Name("lights")};
        // A set's place in this list is its index and its bit in the masks. Its second value is an
        // index into groups, with -1 for no group. Shut is 1 and banner is 3, so the mask of shown
        // sets is 0b1010.
        desc.sets = {
            {Name("open"), 0, false}, {Name("shut"), 0, true}, {Name("lamp"), 1, false}, {Name("banner"), -1, true}};
        return desc;
    }
    static ErrCode Read(CQorSceneSetTable* table, const std::vector<u8>& bytes)
    {
        return table->Read(bytes.data(), bytes.size());
    }
};

TEST_F(SceneSetTableTest, WhatTheWriterMakesTheReaderGivesBack)
{
    CQorSceneSetTable table;
    ASSERT_EQ(Read(&table, WriteQorSceneSetTable(Arena())), kOk);
    EXPECT_EQ(table.GetViewportCount(), 3u);
    EXPECT_EQ(table.FindSet(Name("lamp")), 2);
    EXPECT_EQ(table.FindSet(Name("doors")), -1) << "a group is not a set";
    SQorSceneSetMask mask;
    ASSERT_TRUE(table.FindGroup(Name("doors"), &mask));
    // Doors hold sets 0 and 1, hence the two low bits. Lamp is set 2, so its group gives 0b100
    // below.
    EXPECT_EQ(mask.words[0], 0b11u);
    EXPECT_FALSE(table.FindGroup(Name("open"), &mask));
    ASSERT_TRUE(table.GetGroupOfSet(2, &mask));
    EXPECT_EQ(mask.words[0], 0b100u);
    EXPECT_FALSE(table.GetGroupOfSet(3, &mask)) << "the banner has no group";
    EXPECT_FALSE(table.GetGroupOfSet(4, &mask)) << "past the sets";
    for (u32 viewport = 0; viewport < 3; ++viewport)
        EXPECT_EQ(table.Visible(viewport).words[0], 0b1010u) << viewport;
    EXPECT_EQ(table.Locks().words[0], 0u);
    // Comparing addresses shows that viewport 7 gets viewport 2's own mask and not merely an equal
    // one.
    EXPECT_EQ(&table.Visible(7), &table.Visible(2)) << "past the count: the last viewport";

    // A full table: 256 sets, 32 viewports.
    SQorSceneSetTableDesc full;
    full.viewports = kQorMaxSceneSetViewports;
    full.groups = {1};
    // Set s is named 1000 + s, so the name 1255 must find index 255. That set is bit 63 of the
    // fourth word (255 = 3 * 64 + 63), the last bit that 256 sets need.
    for (u32 s = 0; s < kQorMaxSceneSets; ++s)
        full.sets.push_back({1000 + s, 0, s == 255});
    // The table still holds the arena here, so this also shows that a good file replaces what was
    // read before.
    ASSERT_EQ(Read(&table, WriteQorSceneSetTable(full)), kOk);
    EXPECT_EQ(table.FindSet(1255), 255);
    EXPECT_TRUE(table.Visible(31).Test(255));
    ASSERT_TRUE(table.FindGroup(1, &mask));
    EXPECT_EQ(mask.words[3], ~0ull);
}

TEST_F(SceneSetTableTest, ADamagedFileIsRefusedAndLeavesTheTableAsItWas)
{
    const std::vector<u8> good = WriteQorSceneSetTable(Arena());
    // The header takes 12 bytes and the two group names 8 each, so the sets begin at byte 28. A
    // set takes 12 bytes: its name, its group from byte 8, its flags at byte 10 and a reserved
    // byte at 11.
    const u64 setsAt = 12 + 2 * 8;
    struct SCase
    {
        const char* what;
        std::function<void(std::vector<u8>*)> damage;
    };
    // The set count at bytes 8 and 9 has its low byte first, so 1 and 1 make 1 + 256 = 257.
    // Raising the count from 4 to 5 without adding a record checks that count and file size must
    // agree.
    const SCase cases[] = {
        {"empty", [](std::vector<u8>* b) { b->clear(); }},
        {"short header", [](std::vector<u8>* b) { b->resize(11); }},
        {"other magic", [](std::vector<u8>* b) { (*b)[0] = 'X'; }},
        {"other version", [](std::vector<u8>* b) { (*b)[4] = 2; }},
        {"no viewport", [](std::vector<u8>* b) { (*b)[6] = 0; }},
        {"33 viewports", [](std::vector<u8>* b) { (*b)[6] = 33; }},
        {"reserved header byte", [](std::vector<u8>* b) { (*b)[7] = 1; }},
        {"257 sets", [](std::vector<u8>* b) { (*b)[8] = 1, (*b)[9] = 1; }},
        {"one set more than held", [](std::vector<u8>* b) { ++(*b)[8]; }},
        {"a byte too many", [](std::vector<u8>* b) { b->push_back(0); }},
        {"a byte short", [](std::vector<u8>* b) { b->pop_back(); }},
        {"group past the table", [=](std::vector<u8>* b) { (*b)[setsAt + 8] = 2; }},
        {"unknown set flag", [=](std::vector<u8>* b) { (*b)[setsAt + 10] = 2; }},
        {"reserved set byte", [=](std::vector<u8>* b) { (*b)[setsAt + 11] = 1; }},
        {"set name twice", [=](std::vector<u8>* b) { std::memcpy(b->data() + setsAt + 12, b->data() + setsAt, 8); }},
        {"group name twice", [](std::vector<u8>* b) { std::memcpy(b->data() + 20, b->data() + 12, 8); }},
    };
    // This table differs from the arena in its viewport count (2, not 3) and its set name, so the
    // checks after the refused read can tell which of the two is held.
    SQorSceneSetTableDesc kept;
    kept.viewports = 2;
    kept.sets = {{Name("kept"), -1, true}};
    const std::vector<u8> keptBytes = WriteQorSceneSetTable(kept);
    for (const SCase& c : cases)
    {
        CQorSceneSetTable table;
        ASSERT_EQ(Read(&table, keptBytes), kOk);
        // A read leaves nothing locked, so the lock is set by hand; a refused read that reset the
        // locks would then show.
        table.Locks().Set(0);
        // Damage is done to a fresh copy, so that one case does not carry over into the next.
        std::vector<u8> bytes = good;
        c.damage(&bytes);
        ErrCode code = Read(&table, bytes);
        EXPECT_TRUE(IsError(code, kDataError)) << c.what;
        ReleaseError(&code);
        EXPECT_EQ(table.GetViewportCount(), 2u) << c.what;
        EXPECT_EQ(table.FindSet(Name("kept")), 0) << c.what;
        EXPECT_EQ(table.FindSet(Name("open")), -1) << c.what;
        EXPECT_TRUE(table.Locks().Test(0)) << c.what;
        EXPECT_TRUE(table.Visible(1).Test(0)) << c.what;
    }
    CQorSceneSetTable table;
    // A null pointer with size 0 is refused the same way. The empty case above may pass a pointer
    // that is not null, since a cleared vector keeps its capacity.
    ErrCode code = table.Read(nullptr, 0);
    EXPECT_TRUE(IsError(code, kDataError));
    ReleaseError(&code);
}
} // namespace
