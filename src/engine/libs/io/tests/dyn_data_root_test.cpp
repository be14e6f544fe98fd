/*
 * Checks how a data root resolves element indexes to payloads inside one block of bytes, and how
 * its bounds check turns away blocks whose stored distances lead elsewhere. The tests build an
 * image as a byte vector, view it in place as a root, run the check and then look elements up. The
 * root holds a signed distance to a header with a 16-bit count, and the table's slots hold signed
 * distances to records. Init runs on a plain buffer, with an offset recorder set as the target of
 * the selector environment, which must be acquired first.
 */
#include "io/dyn_data_root.h"
#include "io/dyn_registry.h"
#include "io/tests/in_place_writers.h"
#include "io/tests/io_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
using NInPlaceImages::DynRootImage;
using NInPlaceImages::PutAt;
using NInPlaceImages::SDynRootLayout;

class DynDataRootTest : public CErrorDbTest
{
protected:
    // The result points into the vector's own storage, so it is valid only until the vector
    // reallocates.
    static CDynDataRoot* Root(std::vector<u8>* image) { return reinterpret_cast<CDynDataRoot*>(image->data()); }
};

TEST_F(DynDataRootTest, ElementsAreFoundThroughTheirSlots)
{
    SDynRootLayout layout;
    std::vector<u8> image = DynRootImage({std::vector<u8>{1, 2, 3}, std::nullopt, std::vector<u8>{9}}, &layout);
    CDynDataRoot* root = Root(&image);
    ASSERT_EQ(root->CheckBounds(image.data(), image.size()), kOk);

    EXPECT_EQ(root->HasElement(0), 1);
    EXPECT_EQ(root->HasElement(1), 0);
    EXPECT_EQ(root->HasElement(2), 1);
    EXPECT_EQ(root->HasElement(3), 0);
    EXPECT_EQ(root->GetElement(0, CSymbol64()), image.data() + layout.payloads[0]);
    EXPECT_EQ(static_cast<u8*>(root->GetElement(0, CSymbol64()))[2], 3);
    // The nullopt entry keeps its slot, so index 2 still means the third entry, but the slot leads
    // to no record.
    EXPECT_EQ(root->GetElement(1, CSymbol64()), nullptr);
    EXPECT_EQ(*static_cast<u8*>(root->GetElement(2, ZYR_SYM("Ignored"))), 9);
    // An index equal to the count is past the table.
    EXPECT_EQ(root->GetElement(3, CSymbol64()), nullptr);
}

TEST_F(DynDataRootTest, AnEmptyRootHasNoElements)
{
    // Eight zero bytes are just the root's distance field; a distance of 0 means there is no
    // header to read a count from.
    std::vector<u8> image(8, 0);
    CDynDataRoot* root = Root(&image);
    EXPECT_EQ(root->CheckBounds(image.data(), image.size()), kOk);
    for (u64 index : {0ull, 1ull, 65535ull, ~0ull})
    {
        EXPECT_EQ(root->GetElement(index, CSymbol64()), nullptr);
        EXPECT_EQ(root->HasElement(index), 0);
    }
}

TEST_F(DynDataRootTest, InitMakesEmptyAndHeadedRootsAndRecordsOnlyHeadedOnes)
{
    AcquireSelectorEnv();
    SSelectorEnvData* env = GetSelectorEnv();
    ASSERT_NE(env, nullptr);
    SDynOffsetRecorder recorder;
    alignas(8) u8 block[64];
    // The non-zero fill proves that the header values read back below were written by Init.
    std::memset(block, 0xEE, sizeof(block));
    // Recorded offsets are relative to this base. The root lies at block + 8, so its offset is 8 +
    // 100 = 108.
    recorder.base = static_cast<u32>(reinterpret_cast<uintptr_t>(block)) - 100;
    env->target = &recorder;

    auto* root = reinterpret_cast<CDynDataRoot*>(block + 8);
    root->Init(nullptr, 0);
    EXPECT_EQ(root->headerDistance, 0);
    EXPECT_EQ(recorder.offsets.Count(), 0u);
    EXPECT_EQ(root->GetElement(0, CSymbol64()), nullptr);

    root->Init(nullptr, 16);
    EXPECT_EQ(root->headerDistance, 16);
    u16 header[2];
    std::memcpy(header, block + 8 + 16, sizeof(header));
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(header[1], 16);
    EXPECT_EQ(root->HasElement(0), 0);
    EXPECT_EQ(root->CheckBounds(block, sizeof(block)), kOk);
    ASSERT_EQ(recorder.offsets.Count(), 1u);
    EXPECT_EQ(recorder.offsets[0], 108);

    // With no target set, the same Init call still succeeds but the recorder stays at one entry.
    env->target = nullptr;
    root->Init(nullptr, 16);
    EXPECT_EQ(recorder.offsets.Count(), 1u);
    ReleaseSelectorEnv();
}

TEST_F(DynDataRootTest, DataThatPointsOutsideItsBytesIsRefused)
{
    const std::vector<u8> good = DynRootImage({std::vector<u8>{1, 2, 3, 4}, std::vector<u8>{5, 6}});
    struct SCase
    {
        const char* name;
        void (*spoil)(std::vector<u8>*);
        // Text the error must contain, which shows that the intended check refused the image and
        // not an earlier one.
        const char* fragment;
    };
    // Offset 0 holds the header distance, 8 the count, 10 the table position, and 16 and 24 the
    // slots of elements 0 and 1. Slot distances count from the slot itself, so -17 in the slot at
    // 16 leads to offset -1, one byte before the data.
    const SCase cases[] = {
        {"root cut short", [](std::vector<u8>* image) { image->resize(6); }, "root"},
        {"header past the end", [](std::vector<u8>* image) { PutAt<i64>(image, 0, 1000); }, "header"},
        {"header before the data", [](std::vector<u8>* image) { PutAt<i64>(image, 0, -8); }, "header"},
        {"header distance at the wrap", [](std::vector<u8>* image) { PutAt<i64>(image, 0, INT64_MIN); }, "header"},
        {"count beyond the table", [](std::vector<u8>* image) { PutAt<u16>(image, 8, 60000); }, "table"},
        {"table past the end", [](std::vector<u8>* image) { PutAt<u16>(image, 10, 0xFFF0); }, "table"},
        {"record past the end", [](std::vector<u8>* image) { PutAt<i64>(image, 24, 4096); }, "element 1"},
        {"record before the data", [](std::vector<u8>* image) { PutAt<i64>(image, 16, -17); }, "element 0"},
        {"record head cut", [](std::vector<u8>* image) { image->resize(image->size() - 9); }, "element 1"},
        {"largest distance", [](std::vector<u8>* image) { PutAt<i64>(image, 16, INT64_MAX); }, "element 0"},
    };
    for (const SCase& c : cases)
    {
        std::vector<u8> image = good;
        c.spoil(&image);
        // The root's own bytes are copied out so that a cut image is read only within its size.
        std::vector<u8> data(image);
        // An image cut to 6 bytes still needs storage for the 8-byte distance field, while
        // CheckBounds is told the cut size.
        data.resize(std::max<u64>(data.size(), 8));
        const ErrCode code = Root(&data)->CheckBounds(data.data(), image.size());
        EXPECT_TRUE(IsError(code, "ZYR:DATA ERROR", c.fragment)) << c.name;
        m_db->Release(code);
    }
}

TEST_F(DynDataRootTest, ARootInsideLargerDataIsCheckedAgainstThatData)
{
    std::vector<u8> image(16, 0xAB);
    const std::vector<u8> inner = DynRootImage({std::vector<u8>{7}});
    image.insert(image.end(), inner.begin(), inner.end());
    auto* root = reinterpret_cast<CDynDataRoot*>(image.data() + 16);
    EXPECT_EQ(root->CheckBounds(image.data(), image.size()), kOk);
    EXPECT_EQ(*static_cast<u8*>(root->GetElement(0, CSymbol64())), 7);

    // A record may lie before the root as long as it is inside the data.
    PutAt<i64>(&image, 16 + 16, -32);
    EXPECT_EQ(root->CheckBounds(image.data(), image.size()), kOk);
    EXPECT_EQ(root->GetElement(0, CSymbol64()), image.data() + 8);

    // A root outside the data is refused.
    const ErrCode code = root->CheckBounds(image.data() + 20, 8);
    EXPECT_TRUE(IsError(code, "ZYR:DATA ERROR", "root"));
    m_db->Release(code);
}
} // namespace
} // namespace NZyrEngine
