/*
 * Feeds whole, damaged and cut banks to the loader and checks the result code of each. Banks are
 * put together chunk by chunk with a builder, copied to an aligned block and loaded through the
 * fixture, which waits for the callback. A load that works is followed by an unload, and a load
 * that fails must leave no bank and no media behind. Pool use is compared only after a first
 * round, since bank names stay for the engine's life.
 */
#include "bank_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

namespace NZyrEngine
{
namespace
{
class BankLoad : public AuBankFixture
{
};

// A result that says the load failed and left nothing behind.
void ExpectNothingLeft(CAuBankManager& manager)
{
    // Bank names are left out of this check on purpose, as they outlive the bank that brought
    // them.
    EXPECT_EQ(manager.BankCount(), 0u);
    EXPECT_EQ(manager.Media().Count(), 0u);
}

TEST_F(BankLoad, MinimalBankLoadsAndUnloadsToTheSamePoolUse)
{
    const u32 before = PoolUsed();
    BW::CAlignedBank bank = MinimalBank(0x5EED).Aligned();
    u32 id = 0;
    // LoadBank is called directly, not through Load, so that the returned id and every field of
    // the callback can be checked. The id is already filled in when the call returns.
    ASSERT_EQ(AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &CBankCalls::Callback, this, &id), kAuSuccess);
    EXPECT_EQ(id, 0x5EEDu);
    const SBankCall call = CBankCalls::Instance().WaitFor(1)[0];
    EXPECT_EQ(call.result, kAuSuccess);
    EXPECT_EQ(call.bankId, 0x5EEDu);
    EXPECT_EQ(call.memory, bank.Data());
    EXPECT_EQ(call.cookie, this);
    EXPECT_EQ(Manager().BankCount(), 1u);
    EXPECT_STREQ(Manager().BankName(0x5EED), "Minimal.bnk");

    // The media lie in place inside the caller's bytes.
    const u8* data = nullptr;
    u32 size = 0;
    CAuLoadedBank* holder = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        ASSERT_TRUE(Manager().Media().GetMedia(0x1234, &data, &size, &holder));
    }
    EXPECT_EQ(size, BW::ToneWave(440.0f, 10).size());
    // The start is strictly past the first byte because the bank header comes before the media.
    // The end may equal the end of the block, as it is one past the last byte.
    EXPECT_GT(data, bank.Data());
    EXPECT_LE(data + size, bank.Data() + bank.Size());
    EXPECT_EQ(std::memcmp(data, "RIFF", 4), 0);
    // The medium and its holder go back before the unload, which waits for sources still in use.
    Manager().Media().ReleaseMedia(0x1234);
    holder->Release(true);

    EXPECT_EQ(Unload(0x5EED, bank.Data()), kAuSuccess);
    ExpectNothingLeft(Manager());
    // Only the bank-name table, kept for the engine's life, grew; a second round adds nothing.
    const u32 afterFirst = PoolUsed();
    EXPECT_GT(afterFirst, before);
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Unload(0x5EED, bank.Data()), kAuSuccess);
    EXPECT_EQ(PoolUsed(), afterFirst);
}

TEST_F(BankLoad, LoadBankRefusesBadMemoryBeforeQueueing)
{
    BW::CAlignedBank good = MinimalBank(0x0BA11).Aligned();
    // Same bytes, but in a block whose start is moved by 4, so only the alignment can be the
    // reason for the refusal.
    BW::CAlignedBank shifted(good.Data(), good.Size(), 4);
    u32 id = 0;
    EXPECT_EQ(AU::SoundEngine::LoadBank(nullptr, 100, &CBankCalls::Callback, nullptr, &id), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::LoadBank(shifted.Data(), shifted.Size(), &CBankCalls::Callback, nullptr, &id),
              kAuInvalidParameter);
    // The memory is good here and the size of 27 bytes alone is too small.
    EXPECT_EQ(AU::SoundEngine::LoadBank(good.Data(), 27, &CBankCalls::Callback, nullptr, &id), kAuInvalidParameter);
    // These refusals come back as the return value, so no callback may follow for them.
    EXPECT_TRUE(CBankCalls::Instance().Calls().empty());
}

struct SHeaderCase
{
    const char* name;
    BW::CBankBuilder bank;
    AuResult expected;
};

TEST_F(BankLoad, HeaderChecks)
{
    // Each bank ends in a damaged chunk header: a result of 64 shows the version was checked before it.
    const std::vector<u8> cutHeader = {0x44, 0x49, 0x44};
    std::vector<SHeaderCase> cases;
    // Versions just below and just above 113 are both refused, so the version has to match
    // exactly. If the damaged chunk were met first, the result would be kAuInvalidFile.
    cases.push_back({"version 112", BW::CBankBuilder().Header(1, 112).Raw(cutHeader), 64});
    cases.push_back({"version 114", BW::CBankBuilder().Header(1, 114).Raw(cutHeader), 64});
    // A header payload longer than the reader needs is accepted, while the shorter ones below give
    // 56.
    cases.push_back({"24-byte payload", BW::CBankBuilder().Header(1, 113, 0, 4).Hierarchy({}), kAuSuccess});
    cases.push_back({"size field 16", BW::CBankBuilder().ShortHeader(1, 16).Hierarchy({}), 56});
    // The 40 bytes that follow make the block longer than the 27 bytes LoadBank turns away at
    // once, so 56 comes from reading the header.
    cases.push_back({"size field 0", BW::CBankBuilder().ShortHeader(1, 0).Raw(std::vector<u8>(40, 0)), 56});
    // A header further on does not help: the first chunk has to be the header.
    cases.push_back({"not a header", BW::CBankBuilder().Hierarchy({}).Header(1), 7});
    for (SHeaderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        BW::CAlignedBank bank = c.bank.Aligned();
        EXPECT_EQ(Load(bank), c.expected);
        // The cases share bank id 1, so one that loaded must be gone before the next starts.
        if (c.expected == kAuSuccess)
        {
            EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
        }
        ExpectNothingLeft(Manager());
    }
}

TEST_F(BankLoad, FeedbackFlagOfTheLastHeaderIsKept)
{
    // The third argument is the flag that FeedbackFlag returns. A bank made of a header alone is
    // valid.
    BW::CAlignedBank bank = BW::CBankBuilder().Header(3, 113, 1).Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Manager().FeedbackFlag(), 1u);
    EXPECT_EQ(Unload(3, bank.Data()), kAuSuccess);
}

TEST_F(BankLoad, ABankEndingInsideAChunkHeaderIsInvalid)
{
    // A chunk header takes 8 bytes, a 4-byte tag and a 4-byte size, so 1 to 7 extra bytes are all
    // the ways to cut one. The chunks before them are whole, and what they registered must be
    // taken back when the load fails.
    for (u32 extra = 1; extra <= 7; ++extra)
    {
        SCOPED_TRACE(extra);
        BW::CAlignedBank bank = MinimalBank(0x0BA11).Raw(std::vector<u8>(extra, 0x41)).Aligned();
        EXPECT_EQ(Load(bank), kAuInvalidFile);
        ExpectNothingLeft(Manager());
    }
}

TEST_F(BankLoad, UnknownChunksAreSkippedAndTheRestRead)
{
    // The unknown payload has an odd length of 13 bytes. Medium 77 is found only if the skip lands
    // exactly on the chunk behind it.
    BW::CAlignedBank bank = BW::CBankBuilder()
                                .Header(9)
                                .Chunk(0x4B4E554A, std::vector<u8>(13, 0xAB))
                                .Media({{77, BW::SilenceWave(5)}})
                                .Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Manager().Media().SourceCount(77), 1u);
    EXPECT_EQ(Unload(9, bank.Data()), kAuSuccess);
}

TEST_F(BankLoad, AChunkReachingPastTheBankIsInvalid)
{
    std::vector<u8> bytes = MinimalBank(0x0BA11).Bytes();
    // Grow the size field of the last chunk by one byte.
    const size_t last = MinimalBank(0x0BA11).ChunkStarts().back();
    // The size follows the 4-byte tag with its low byte first, so adding 1 here makes the last
    // chunk claim one byte more than the bank holds.
    bytes[last + 4] += 1;
    BW::CAlignedBank bank(bytes);
    EXPECT_EQ(Load(bank), kAuInvalidFile);
    ExpectNothingLeft(Manager());
}

TEST_F(BankLoad, BankNamesFromTwoGroupsFirstNameWins)
{
    BW::CAlignedBank bank = BW::CBankBuilder()
                                .Header(5)
                                .Names({{{10, "Music"}, {11, "Voices"}}, {{12, "Ambience"}, {10, "Other"}}})
                                .Names({{{11, "Late"}}})
                                .Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_STREQ(Manager().BankName(10), "Music.bnk");
    EXPECT_STREQ(Manager().BankName(11), "Voices.bnk");
    EXPECT_STREQ(Manager().BankName(12), "Ambience.bnk");
    // Five entries carry three different ids. The repeats of 10, in a later group, and of 11, in a
    // later chunk, neither replace a name nor add one.
    EXPECT_EQ(Manager().BankNameCount(), 3u);
    EXPECT_EQ(Unload(5, bank.Data()), kAuSuccess);
}

TEST_F(BankLoad, NameCountsAndLengthsPastTheChunkAreInvalid)
{
    BW::CByteWriter hugeCount;
    hugeCount.U32(1);
    // Multiplied by 4 this count is 2^32, which is 0 in 32 bits, so a size check done in 32 bits
    // could let it pass.
    hugeCount.U32(0x40000000);
    BW::CByteWriter longName;
    longName.U32(1);
    longName.U32(1);
    // One name for id 44 that claims 200 bytes, of which only the 3 below exist.
    longName.U32(44);
    longName.U8(200);
    longName.Bytes("abc", 3);
    for (const auto& payload : {hugeCount.Data(), longName.Data()})
    {
        BW::CAlignedBank bank = BW::CBankBuilder().Header(6).Chunk(BW::kTagNames, payload).Hierarchy({}).Aligned();
        EXPECT_EQ(Load(bank), kAuInvalidFile);
        // Names normally survive a bank, so this shows that the broken entry was not stored before
        // the load failed.
        EXPECT_EQ(Manager().BankName(44), nullptr);
        ExpectNothingLeft(Manager());
    }
}

TEST_F(BankLoad, HierarchyFramingIsBoundedByItsChunk)
{
    BW::CByteWriter hugeCount;
    hugeCount.U32(0xFFFFFFFF);
    BW::CByteWriter longItem;
    // One item that claims 100 bytes but brings only 4. The 96 missing bytes would fit into the
    // 200-byte chunk placed behind the hierarchy, so only a check against the hierarchy's own end
    // catches it.
    longItem.U32(1);
    longItem.U8(2);
    longItem.U32(100);
    longItem.U32(0x1111);
    struct SCase
    {
        const char* name;
        std::vector<u8> payload;
        AuResult expected;
    };
    const std::vector<SCase> cases = {
        {"no items", {0, 0, 0, 0}, kAuSuccess},
        {"count past the chunk", hugeCount.Data(), kAuInvalidFile},
        {"item past the chunk", longItem.Data(), kAuInvalidFile},
        {"no count", {}, kAuInvalidFile},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A trailing chunk after the hierarchy: an item must not read into it.
        BW::CAlignedBank bank =
            BW::CBankBuilder().Header(7).Chunk(BW::kTagHierarchy, c.payload).Chunk(0x4B4E554A, std::vector<u8>(200, 1)).Aligned();
        EXPECT_EQ(Load(bank), c.expected);
        if (c.expected == kAuSuccess)
        {
            EXPECT_EQ(Unload(7, bank.Data()), kAuSuccess);
        }
        ExpectNothingLeft(Manager());
    }
}

TEST_F(BankLoad, MediaPassingTheDataAreInvalid)
{
    // Entry {id, offset, size}: the second wraps around in 32 bits.
    const std::vector<std::array<u32, 3>> entries = {{5, 0, 65}, {5, 0xFFFFFFF0u, 0x20}, {5, 64, 1}};
    // The data chunk has 64 bytes. The first entry ends at 65; the second ends at 0xFFFFFFF0 +
    // 0x20, which wraps to 0x10 and looks in range; the third starts right at the end and also
    // reaches 65.
    for (const auto& entry : entries)
    {
        BW::CByteWriter index;
        index.U32(4);
        index.U32(0);
        index.U32(8);
        for (u32 field : entry)
            index.U32(field);
        BW::CAlignedBank bank = BW::CBankBuilder()
                                    .Header(8)
                                    .Chunk(BW::kTagMediaIndex, index.Data())
                                    .Chunk(BW::kTagData, std::vector<u8>(64, 3))
                                    .Aligned();
        EXPECT_EQ(Load(bank), kAuInvalidFile);
        ExpectNothingLeft(Manager());
    }
}

TEST_F(BankLoad, MediaIdZeroIsIgnored)
{
    // The entry with id 0 is passed over without failing the load, and the entry behind it is
    // still registered.
    BW::CAlignedBank bank = BW::CBankBuilder().Header(8).Media({{0, {1, 2, 3}}, {9, {4, 5}}}).Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Manager().Media().Count(), 1u);
    EXPECT_EQ(Manager().Media().SourceCount(0), 0u);
    EXPECT_EQ(Unload(8, bank.Data()), kAuSuccess);
    EXPECT_EQ(Manager().Media().Count(), 0u);
}

TEST_F(BankLoad, TheMinimalBankCutAnywhereLoadsOnlyAtChunkBoundaries)
{
    const BW::CBankBuilder whole = MinimalBank(0xC0);
    const std::vector<size_t>& starts = whole.ChunkStarts();
    // A cut at the start of a later chunk leaves the chunks before it whole, so it is a valid,
    // shorter bank. The first start is left out because a cut there leaves no bytes at all.
    const std::set<size_t> boundaries(starts.begin() + 1, starts.end());
    // A first whole load grows what lives on: the bank names and the callback registry's array.
    BW::CAlignedBank full = whole.Aligned();
    EXPECT_EQ(Load(full), kAuSuccess);
    EXPECT_EQ(Unload(0xC0, full.Data()), kAuSuccess);
    const u32 before = PoolUsed();
    // Which of these comes back depends on where the cut falls, for example in the header or in a
    // later chunk, so the test accepts any of them.
    const std::set<AuResult> failures = {kAuInvalidParameter, kAuInvalidFile, 56, kAuFail};
    for (size_t length = 0; length < whole.Bytes().size(); ++length)
    {
        SCOPED_TRACE(length);
        // Only the first length bytes are copied into the new block, so the bank really ends at
        // the cut.
        BW::CAlignedBank bank(whole.Bytes().data(), length);
        const AuResult result = Load(bank);
        if (boundaries.count(length))
        {
            EXPECT_EQ(result, kAuSuccess);
            EXPECT_EQ(Unload(0xC0, bank.Data()), kAuSuccess);
        }
        else
        {
            EXPECT_TRUE(failures.count(result)) << result;
        }
        ExpectNothingLeft(Manager());
    }
    // One comparison after the whole loop is enough: a failed load that kept even a little memory
    // would show up here.
    EXPECT_EQ(PoolUsed(), before);
}
} // namespace
} // namespace NZyrEngine
