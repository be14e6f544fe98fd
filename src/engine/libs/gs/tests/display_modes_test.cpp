/*
 * Checks the table of display modes kept for each output: which mode is the largest, which is the
 * default, and what is answered for missing or empty outputs. The table is global and hangs off
 * the graphics context, so a test stores its list first and the fixture frees it afterwards.
 */
#include "gs/display_modes.h"
#include "gs/graphics_context.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
class DisplayModesTest : public ::testing::Test
{
protected:
    void TearDown() override { FreeDisplayModeList(); }

    // Joins the two lists into one array and describes each output by its first index and its
    // count. Three modes and one mode become {0, 3} and {3, 1}. Without a second list there is
    // still a second output, with no modes.
    void Store(std::initializer_list<SGDisplayMode> first, std::initializer_list<SGDisplayMode> second = {})
    {
        std::vector<SGDisplayMode> modes(first);
        modes.insert(modes.end(), second);
        const SGDisplayOutputModes parts[2] = {{0, static_cast<u32>(first.size())},
                                               {static_cast<u32>(first.size()), static_cast<u32>(second.size())}};
        StoreDisplayModeList(modes.data(), static_cast<u32>(modes.size()), parts, 2);
    }
};

TEST_F(DisplayModesTest, LargestAndDefaultOfAnOutput)
{
    Store({{1280, 720, 60, 1}, {1920, 1080, 60, 1}, {2560, 1440, 60, 1}}, {{1920, 1080, 60, 1}});
    EXPECT_EQ(GetLargestDisplayMode(0), (SGDisplayMode{2560, 1440, 60, 1}));
    i32 position = -1;
    EXPECT_EQ(GetDefaultDisplayMode(0, &position), (SGDisplayMode{1920, 1080, 60, 1}));
    // The position is the index within the output's own list, where the Full HD mode is second.
    EXPECT_EQ(position, 1);
    // A lone 1920×1080 is the largest mode: taken without a position.
    position = -1;
    EXPECT_EQ(GetDefaultDisplayMode(1, &position), (SGDisplayMode{1920, 1080, 60, 1}));
    EXPECT_EQ(position, -1);
}

TEST_F(DisplayModesTest, TheFastestFullHdModeWinsWhenItIsTheLast)
{
    // The 60 Hz Full HD mode is also the largest mode here, so it is taken that way and the
    // position keeps the 7 it came with.
    Store({{1280, 720, 60, 1}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}});
    i32 position = 7;
    EXPECT_EQ(GetDefaultDisplayMode(0, &position), (SGDisplayMode{1920, 1080, 60, 1}));
    EXPECT_EQ(position, 7);
}

TEST_F(DisplayModesTest, WithoutFullHdTheLargestIsTheDefault)
{
    Store({{800, 600, 60, 1}, {1024, 768, 60, 1}});
    i32 position = -1;
    EXPECT_EQ(GetDefaultDisplayMode(0, &position), (SGDisplayMode{1024, 768, 60, 1}));
    EXPECT_EQ(position, -1);
}

TEST_F(DisplayModesTest, OutOfRangeAndEmptyOutputsAnswerZeros)
{
    Store({{1280, 720, 60, 1}});
    // A marker that is never dereferenced. It only has to differ from null, so that the test can
    // see the call reset it.
    const SGDisplayMode* first = reinterpret_cast<const SGDisplayMode*>(1);
    EXPECT_EQ(GetDisplayOutputModes(2, &first), 0u);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(GetLargestDisplayMode(2), SGDisplayMode{});
    i32 position = 5;
    EXPECT_EQ(GetDefaultDisplayMode(2, &position), SGDisplayMode{});
    EXPECT_EQ(GetDefaultDisplayMode(1, &position), SGDisplayMode{}); // the second output has no modes
    EXPECT_EQ(position, 5);
    // The teardown frees the list once more, so freeing must also work when there is no table.
    FreeDisplayModeList();
    EXPECT_EQ(GetDisplayOutputCount(), 0u);
    EXPECT_EQ(GetDisplayOutputModes(0, &first), 0u);
    EXPECT_EQ(GetLargestDisplayMode(0), SGDisplayMode{});
    EXPECT_EQ(gContext.displaymodes, nullptr);
}

TEST_F(DisplayModesTest, ListsAreCountedBlocksCopiedFromTheCaller)
{
    SGDisplayMode modes[2] = {{640, 480, 60, 1}, {800, 600, 60, 1}};
    const SGDisplayOutputModes part{0, 2};
    StoreDisplayModeList(modes, 2, &part, 1);
    modes[1].width = 1; // the table keeps its own copy
    EXPECT_EQ(GetLargestDisplayMode(0).width, 800u);
    u32 prefix = 0;
    // The context points just past a header. The word read here lies 8 bytes before the modes, and
    // memcpy reads it without treating the header as a mode.
    std::memcpy(&prefix, reinterpret_cast<const u8*>(gContext.displaymodes) - 8, 4);
    EXPECT_EQ(prefix, 0xAAAA0002u);
    // Storing again replaces the table.
    StoreDisplayModeList(modes, 1, &part, 1);
    EXPECT_EQ(GetDisplayOutputCount(), 1u);
}
} // namespace
} // namespace NZyrEngine
