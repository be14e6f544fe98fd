/*
 * Pins down the values an engine settings record starts with and the rules by which its getters
 * turn stored values into usable ones. Fields keep what the caller wrote, even when it is out of
 * range; limits on size, worker count, vsync and preset values show up when a getter is called.
 * Each test builds its own records, so the tests share no state and need no running engine.
 */
#include "engine/engine_settings.h"
#include "os/sys_os.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
TEST(EngineSettings, ADefaultRecordHoldsTheEnginesDefaults)
{
    const SEngineSettings settings;
    EXPECT_STREQ(settings.name, "engine");
    // Checking from the end of the text to the full capacity shows that the whole array is
    // cleared, not just terminated.
    for (u64 i = std::strlen(settings.name); i < SEngineSettings::kNameCapacity; ++i)
        EXPECT_EQ(settings.name[i], '\0');
    for (const i32 edge : settings.windowRect)
        EXPECT_EQ(edge, 0);
    EXPECT_EQ(settings.modeFlags, 405u);
    EXPECT_EQ(settings.featureFlags, 0x241u);
    EXPECT_EQ(settings.events, nullptr);
    // This default depends on the machine running the test, so it is compared with a fresh query
    // and not with a constant.
    EXPECT_EQ(settings.workerCap, CSysOs::GetProcessorCount());
    EXPECT_EQ(settings.gravity[0], 0.0f);
    EXPECT_EQ(settings.gravity[1], -9.8f);
    EXPECT_EQ(settings.gravity[2], 0.0f);
    EXPECT_EQ(settings.soundConfig, 0u);
    EXPECT_EQ(settings.vsync, 1u);
    EXPECT_EQ(settings.msaa, 2u);
    EXPECT_EQ(settings.windowMode, 0u);
    EXPECT_EQ(settings.displayIndex, 0u);
    EXPECT_EQ(settings.dataRoot, nullptr);
    EXPECT_TRUE(settings.archiveSymbol.IsEmpty());
    EXPECT_EQ(settings.archiveAllocator, nullptr);
    EXPECT_EQ(settings.guiCallback, nullptr);
    // The preset's sixteen words, as they lie in the record.
    const u32 expected[16] = {0, std::bit_cast<u32>(1.0f), 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0};
    u32 words[16];
    // Copying the bytes lets float and integer fields be compared as plain words; 1.0f is
    // therefore expected as its bit pattern. Adding, removing or reordering preset fields within
    // these 64 bytes breaks the comparison.
    std::memcpy(words, &settings.renderPreset, sizeof(words));
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(words[i], expected[i]) << i;
}

TEST(EngineSettings, TheNameKeepsAtMost63CharactersAndZeroesTheRest)
{
    struct SCase
    {
        std::string input;
        // Selects a null name pointer, which a std::string cannot express; the record must then
        // store an empty name.
        bool null;
        std::string stored;
    };
    // The lengths sit around the limit: 70 and 64 characters are both cut to 63, while 63 fit
    // unchanged and still leave room for the terminator.
    const SCase cases[] = {
        {std::string(70, 'n'), false, std::string(63, 'n')},
        {std::string(64, 'm'), false, std::string(63, 'm')},
        {std::string(63, 'k'), false, std::string(63, 'k')},
        {"qorvale", false, "qorvale"},
        {"", true, ""},
    };
    for (const SCase& c : cases)
    {
        SEngineSettings settings(c.null ? nullptr : c.input.c_str(), nullptr, 5);
        EXPECT_EQ(std::string(settings.name), c.stored);
        for (u64 i = c.stored.size(); i < SEngineSettings::kNameCapacity; ++i)
            EXPECT_EQ(settings.name[i], '\0');
        EXPECT_EQ(settings.modeFlags, 5u);
    }
}

TEST(EngineSettings, TheConstructorTakesTheRectangleAndACopyKeepsEveryField)
{
    const i32 rectangle[4] = {10, 20, 1930, 1100};
    SEngineSettings settings("host", rectangle, 3);
    settings.dataRoot = "_data";
    settings.archiveSymbol = ZYR_SYM("extra_archive");
    settings.renderPreset.adapterIndex = 2;
    const SEngineSettings copy = settings;
    EXPECT_STREQ(copy.name, "host");
    EXPECT_EQ(copy.modeFlags, 3u);
    // This compares pointers: the copy refers to the same text and does not own a duplicate, so
    // the text must outlive both records.
    EXPECT_EQ(copy.dataRoot, settings.dataRoot);
    EXPECT_EQ(copy.archiveSymbol, settings.archiveSymbol);
    EXPECT_EQ(copy.renderPreset.adapterIndex, 2u);
    // The rectangle holds left, top, right and bottom edges: 1930 - 10 = 1920 and 1100 - 20 =
    // 1080.
    EXPECT_EQ(copy.GetOutputWidth(), 1920u);
    EXPECT_EQ(copy.GetOutputHeight(), 1080u);
}

TEST(EngineSettings, AZeroOrInvertedExtentCountsAsOnePixel)
{
    const i32 flat[4] = {5, 5, 5, 5};
    const SEngineSettings zero("z", flat, 0);
    EXPECT_EQ(zero.GetOutputWidth(), 1u);
    EXPECT_EQ(zero.GetOutputHeight(), 1u);
    // The width would be 0 - 100 = -100. The height would be -2147483647 - 100, which does not fit
    // in an i32, so a plain 32-bit signed subtraction would overflow before the clamp to 1.
    const i32 inverted[4] = {100, 100, 0, -2147483647};
    const SEngineSettings backwards("b", inverted, 0);
    EXPECT_EQ(backwards.GetOutputWidth(), 1u);
    EXPECT_EQ(backwards.GetOutputHeight(), 1u);
    // The widest possible span, 2147483647 - (-2147483648) = 4294967295, just fits in a u32. The
    // lowest edge is written as a subtraction because 2147483648 is no 32-bit int literal.
    const i32 widest[4] = {-2147483647 - 1, 0, 2147483647, 1};
    EXPECT_EQ(SEngineSettings("w", widest, 0).GetOutputWidth(), 0xFFFFFFFFu);
}

TEST(EngineSettings, WorkerCountFollowsProcessorsAndTheCap)
{
    struct SCase
    {
        u32 processors;
        u32 cap;
        u32 workers;
    };
    // Two processors are held back, then the cap applies, and the result is at least 1. So 8
    // processors give 6 under a cap of 7 and 4 under a cap of 4, and a cap of 0 still gives 1.
    // With 1 processor, an unguarded unsigned 1 - 2 would wrap to a huge count.
    const SCase cases[] = {
        {1, 16, 1}, {2, 16, 1}, {3, 16, 1}, {4, 16, 2}, {8, 4, 4}, {8, 7, 6}, {8, 0, 1}, {64, 100, 62},
    };
    for (const SCase& c : cases)
    {
        SEngineSettings settings;
        settings.workerCap = c.cap;
        EXPECT_EQ(settings.GetWorkerCount(c.processors), c.workers) << c.processors << " " << c.cap;
    }
}

TEST(EngineSettings, AppliedValuesAreClamped)
{
    SEngineSettings settings;
    settings.vsync = 5;
    EXPECT_EQ(settings.GetAppliedVsync(), 2u);
    settings.vsync = 1;
    EXPECT_EQ(settings.GetAppliedVsync(), 1u);
    settings.renderPreset.maxViewports = 8;
    EXPECT_EQ(settings.renderPreset.GetAppliedMaxViewports(), 4u);
    settings.renderPreset.maxViewports = 3;
    EXPECT_EQ(settings.renderPreset.GetAppliedMaxViewports(), 3u);
    settings.renderPreset.cascadeSetCount = 9;
    EXPECT_EQ(settings.renderPreset.GetAppliedCascadeSetCount(), 2u);
    // The last value is a NaN. Comparisons with NaN are false, so both range checks fail unless
    // the getter replaces it with a real number; a simple pair of less-than and greater-than tests
    // would let it through.
    for (const f32 scale : {-1.0f, 0.5f, 3.0f, std::bit_cast<f32>(0x7FC00000u)})
    {
        settings.renderPreset.vrEyeScale = scale;
        const f32 read = settings.renderPreset.GetVREyeScale();
        EXPECT_GE(read, 0.0f);
        EXPECT_LE(read, 1.0f);
    }
    settings.renderPreset.vrEyeScale = 0.5f;
    EXPECT_EQ(settings.renderPreset.GetVREyeScale(), 0.5f);
}
} // namespace
