/*
 * Runs the texture streamer frame by frame on the null device, with real packfiles on disk and a
 * clock the tests set by hand. Textures enter the asset table with only some of their mips
 * resident, and streaming sets that name them are registered as rows. Requests added in one frame
 * are worked off by the pass of the next, which starts upgrades that read mips and downgrades that
 * drop them. A test therefore needs two frames to see an upgrade and a third for a downgrade to be
 * applied. Stream handles, the level formula and the reading of streaming data are tested beside
 * this.
 */
#include "gs/texture_stream_handle.h"
#include "gs/texture_streamer.h"
#include "gs/tests/gs_asset_test_support.h"
#include "io/streaming_io.h"
#include "os/task_kernel.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace NZyrEngine;

namespace
{
// Shared by all tests in the file and not reset between them, so a test that depends on the time
// has to set it first.
i64 gFakeNow = 1;
i64 FakeNow()
{
    return gFakeNow;
}

TEST(MipLevelForDensityTest, Values)
{
    EXPECT_EQ(MipLevelForDensity(1, 1), 10u);
    // Levels fall with distance, down to 0, and rise with density. Four times the density asks for
    // more than 10, so 10 is no upper limit.
    EXPECT_EQ(MipLevelForDensity(1, 10000), 0u);
    EXPECT_EQ(MipLevelForDensity(1, 0), MipLevelForDensity(1, 0.000001f)) << "distance floored";
    EXPECT_GT(MipLevelForDensity(4, 1), MipLevelForDensity(1, 1));
}

// Streaming sets over 256 × 256 RGBA8 textures of 9 mips (or fewer), in the test asset table with their raw
// packfiles where the resource loader looks for them.
class TextureStreamerTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // Set before any texture is added, because a texture loaded with streaming on keeps the
        // image that later upgrades and downgrades start from.
        SetTextureStreaming(1, 1);
        ASSERT_EQ(m_io.Init(nullptr), kOk);
    }
    void TearDown() override
    {
        // The streamer goes first: it refers to the sets in m_data and sends its reads to m_io.
        // Only then can the processor stop and the data be released.
        m_streamer.reset();
        m_io.Shutdown();
        for (auto& data : m_data)
            data->Release();
        // The flags are global, so streaming is switched off again for whatever test runs next.
        SetTextureStreaming(0, 1);
        CGraphicsAssetTest::TearDown();
    }
    // A texture of edge × edge texels and all its mips, initial of them in its initial image.
    void AddTexture(u64 asset, u32 edge, u32 initial, bool withPackfile = true, u32 height = 0)
    {
        // Height 0 stands for a square texture.
        height = height != 0 ? height : edge;
        std::vector<u8> rgba(static_cast<u64>(edge) * height * 4);
        // The asset number is added to the pattern, so textures with different small numbers hold
        // different texels.
        for (u64 i = 0; i < rgba.size(); ++i)
            rgba[i] = static_cast<u8>(i * 7 + asset);
        u32 mips = 1;
        // Counts halvings of the edge alone: 256 gives 9 mips and 64 gives 7. A 256 × 1 strip gets
        // 9 too, so edge has to be the longer side.
        while ((edge >> (mips - 1)) > 1)
            ++mips;
        m_textures[asset] = MakeRgba8Texture(rgba.data(), edge, height, mips, initial);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(m_textures[asset], &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, CSymbol64(asset), primary, gpu);
        // Without the packfile the resident mips work as usual, but an upgrade's read fails unless
        // the test writes a file of its own.
        if (withPackfile)
            WritePackfile(CSymbol64(asset), packfile);
    }
    // The type selects between the packfile of one texture, the default, and the "TexturePackfile"
    // that belongs to a whole set.
    void WritePackfile(CSymbol64 asset, const CGfxBytes& bytes, const char* type = "RawTexturePackfile")
    {
        char path[kPathCapacity];
        ASSERT_EQ(CResourceLoader::ResolveAssetPath(MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString(type)), 0),
                                                    asset, path),
                  kOk);
        for (char& c : path)
            c = c == '\\' ? '/' : c;
        const std::string folder = std::string(path).substr(0, std::string(path).rfind('/'));
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
        FILE* file = std::fopen(path, "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    // Streaming data of textures with an everywhere region asking each for a level (-1: every mip); without the
    // region, data that streams by distance.
    const CGTextureStreamingData* Set(const std::vector<std::pair<u64, i32>>& levels, bool region = true)
    {
        SGfxStreamingData stored;
        std::vector<std::pair<i32, i32>> list;
        for (u32 i = 0; i < levels.size(); ++i)
        {
            stored.textures.push_back(levels[i].first);
            stored.mipTables.push_back({});
            // Region lists name a texture by its position in the set, not by its asset number.
            list.push_back({static_cast<i32>(i), levels[i].second});
        }
        const f32 inf = INFINITY;
        if (region)
        {
            stored.regions.push_back({0, 0, 0, 0, 0, 0, 1, inf, inf, inf});
            stored.regionLists.push_back(list);
        }
        // Bytes, stream and data are held through pointers, so they keep their addresses when a
        // later call makes the vectors grow. The returned pointer stays good until TearDown.
        m_bytes.push_back(std::make_unique<CGfxBytes>(WriteStreamingData(stored)));
        m_streams.push_back(std::make_unique<CMemStream>());
        m_streams.back()->Bind(m_bytes.back()->data(), m_bytes.back()->size(), true);
        m_data.push_back(std::make_unique<CGTextureStreamingData>());
        EXPECT_EQ(m_data.back()->Read(*m_streams.back()), kOk);
        return m_data.back().get();
    }
    // Replaces a streamer made earlier in the test. io may be null, and then no upgrade can be set
    // up.
    CGTextureStreamer& Streamer(CStreamingIOProcessor* io)
    {
        m_streamer = std::make_unique<CGTextureStreamer>();
        EXPECT_EQ(m_streamer->Init(nullptr, io), kOk);
        // 1000 ticks a second, so one step of gFakeNow is a millisecond.
        m_streamer->SetClock(&FakeNow, 1000);
        return *m_streamer;
    }
    i64 Register(const CGTextureStreamingData* data)
    {
        // Starts at a value the streamer doesn't hand out: -1 already means that no row was given.
        i64 row = -2;
        ErrCode code = m_streamer->RegisterSet(data, &row);
        EXPECT_EQ(code, kOk) << (code > 0 ? Record(code)->GetMessage() : "");
        ReleaseError(&code);
        return row;
    }
    // One frame: the pass over the last frame's requests starts, a request from the origin for every row is
    // added for the next pass, the pass ends and the reads are completed.
    void Frame(const std::vector<i64>& rows)
    {
        const f32 viewer[3] = {0, 0, 0}, sphere[4] = {0, 0, 0, 1};
        // Update has to come before the requests. It takes those of the last frame, so the ones
        // added below wait for the next pass.
        m_streamer->Update();
        for (i64 row : rows)
            m_streamer->AddRequest(row, 0, viewer, sphere, 0);
        m_streamer->EndFrame();
        // Waiting here means that a read started by this frame has finished, or failed, when Frame
        // returns. The tests can look at mips and slots right away.
        ErrCode code = m_io.WaitForPriority(2);
        EXPECT_EQ(code, kOk);
    }
    CGTextureResource* Resource(u64 asset)
    {
        return static_cast<CGTextureResource*>(m_table.Held(CGTextureResource::kTypeSymbol, CSymbol64(asset)));
    }

    CStreamingIOProcessor m_io;
    std::unique_ptr<CGTextureStreamer> m_streamer;
    std::map<u64, SGfxTexture> m_textures;
    std::vector<std::unique_ptr<CGfxBytes>> m_bytes;
    std::vector<std::unique_ptr<CMemStream>> m_streams;
    std::vector<std::unique_ptr<CGTextureStreamingData>> m_data;
};

TEST_F(TextureStreamerTest, StreamingOffDoesNothing)
{
    AddTexture(1, 256, 8);
    const CGTextureStreamingData* data = Set({{1, -1}});
    CGTextureStreamer& streamer = Streamer(&m_io);
    // Switched off only now, after the texture was added with streaming on, so it is the
    // streamer's own check that is tested.
    SetTextureStreaming(0, 1);
    i64 row = 5;
    EXPECT_EQ(streamer.RegisterSet(data, &row), kOk);
    // The 5 is overwritten. A caller that ignored the return code would still see that it has no
    // row.
    EXPECT_EQ(row, -1);
    const f32 viewer[3] = {}, sphere[4] = {};
    streamer.AddRequest(0, 0, viewer, sphere, 0);
    EXPECT_EQ(streamer.GetPendingRequests(), 0u);
    streamer.Update();
    streamer.EndFrame();
    EXPECT_TRUE(streamer.GetTable().empty());
    // Row 0 was not handed out, and unregistering it is still no error.
    EXPECT_EQ(streamer.UnregisterSet(0), kOk);
}

TEST_F(TextureStreamerTest, AllMipsUpgradeReadsThePackfileIntoTheImage)
{
    // Eight of nine mips are resident. Only the 256 × 256 one, 262144 bytes, has to be read.
    AddTexture(1, 256, 8);
    CGTextureStreamer& streamer = Streamer(&m_io);
    const i64 row = Register(Set({{1, -1}}));
    ASSERT_EQ(row, 0);
    CGTextureResource* texture = Resource(1);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetResidentMips(), 8u);
    Frame({row});   // the request is processed in the next frame's pass
    // The count covers the latest pass alone, and that pass had no requests yet.
    EXPECT_EQ(streamer.GetLoadsIssued(), 0u);
    Frame({});
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u);
    // The set's level -1, every mip, appears as 0xFFFF in the list of best requests.
    EXPECT_EQ(streamer.GetBest()[0].level, 0xFFFFu);
    // The slot is free again because the read completed inside Frame.
    EXPECT_EQ(streamer.GetSlotsInUse(), 0u);
    EXPECT_EQ(texture->GetResidentMips(), 9u);
    // The largest mip came from the packfile straight into the image.
    IGsResource* gpu = nullptr;
    texture->GetView()->GetResource(&gpu);
    const std::vector<u8>* texels = CGsNullPlatform::TextureBytes(gpu);
    gpu->Release();
    ASSERT_NE(texels, nullptr);
    ASSERT_GE(texels->size(), m_textures[1].mips[0].size());
    EXPECT_EQ(std::memcmp(texels->data(), m_textures[1].mips[0].data(), m_textures[1].mips[0].size()), 0);
}

TEST_F(TextureStreamerTest, ASetWithAPackfileReadsItsOwnMipTables)
{
    // The texture has no raw packfile: the set's packfile holds its largest mip, at the offset of the set's table.
    AddTexture(1, 256, 8, false);
    const CGfxBytes& largest = m_textures[1].mips[0];
    // Table offsets count from behind the first four bytes of the packfile. Offset 100 is
    // therefore byte 104 of the file, where the mip starts after the filler.
    CGfxBytes packfile(4 + 100, 0xEE);
    packfile.insert(packfile.end(), largest.begin(), largest.end());
    WritePackfile(CSymbol64(0xBEEF), packfile, "TexturePackfile");
    SGfxStreamingData stored;
    stored.packfile = 0xBEEF;
    stored.textures = {1};
    // Three groups of 16 values indexed by mip, with the smallest as mip 0: offsets, stored sizes
    // and texel sizes. Only mip 8 is missing from the image, so only its offset and stored size
    // are filled in.
    std::array<u32, 48> table{};
    table[8] = 100;                                         // mip 8's offset
    table[16 + 8] = static_cast<u32>(largest.size());       // its stored size
    for (u32 m = 0; m < 9; ++m)
        table[32 + m] = static_cast<u32>(m_textures[1].mips[8 - m].size());
    stored.mipTables = {table};
    const f32 inf = INFINITY;
    stored.regions.push_back({0, 0, 0, 0, 0, 0, 1, inf, inf, inf});
    stored.regionLists = {{{0, -1}}};
    CGfxBytes bytes = WriteStreamingData(stored);
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    CGTextureStreamingData data;
    ASSERT_EQ(data.Read(stream), kOk);
    CGTextureStreamer& streamer = Streamer(&m_io);
    const i64 row = Register(&data);
    EXPECT_EQ(streamer.GetSet(row)->hasPackfile, 1u);
    Frame({row});
    Frame({});
    CGTextureResource* texture = Resource(1);
    // Tells a failed read apart from an upgrade that was not started, since both would leave eight
    // mips.
    EXPECT_EQ(texture->GetHeader()->failed, 0u);
    ASSERT_EQ(texture->GetResidentMips(), 9u);
    IGsResource* gpu = nullptr;
    texture->GetView()->GetResource(&gpu);
    const std::vector<u8>* texels = CGsNullPlatform::TextureBytes(gpu);
    gpu->Release();
    ASSERT_NE(texels, nullptr);
    EXPECT_EQ(std::memcmp(texels->data(), largest.data(), largest.size()), 0);
    EXPECT_EQ(streamer.UnregisterSet(row), kOk);
    // The data is a local variable, so the streamer that knows it has to go before it is released.
    // TearDown would come too late.
    m_streamer.reset();
    data.Release();
}

TEST_F(TextureStreamerTest, LowRequirementsKeepEightMipsAndSmallTexturesStay)
{
    AddTexture(1, 256, 9);   // 9 mips held, level 3 asked: down to 8
    AddTexture(2, 64, 7);    // 7 mips: never changed
    CGTextureStreamer& streamer = Streamer(&m_io);
    // Texture 2 is asked for every mip and holds all seven already, so texture 1's downgrade is
    // the only work of the pass.
    const i64 row = Register(Set({{1, 3}, {2, -1}}));
    Frame({row});
    Frame({});
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u);
    Frame({});   // the shrunk image is applied at the start of the next pass
    EXPECT_EQ(Resource(1)->GetResidentMips(), 8u);
    EXPECT_EQ(Resource(2)->GetResidentMips(), 7u);
    EXPECT_EQ(streamer.GetSlotsInUse(), 0u);
}

TEST_F(TextureStreamerTest, SharedTexturesAreOneEntryAndTheFirstSetWinsTies)
{
    AddTexture(1, 256, 8);
    AddTexture(2, 256, 8);
    CGTextureStreamer& streamer = Streamer(&m_io);
    // Texture 1 is listed second in this set, so its index there is 1, while in the other set it
    // is 0. That shows below which set's request won.
    const i64 a = Register(Set({{2, 9}, {1, 9}}));
    const i64 b = Register(Set({{1, 9}}));
    ASSERT_EQ(streamer.GetTable().size(), 2u);
    u32 references = 0;
    for (const auto& entry : streamer.GetTable())
        references += entry.asset == 1 ? entry.references : 0;
    EXPECT_EQ(references, 2u);
    // Requested in the reverse of the row order, so the tie can't have been settled by which
    // request came first.
    Frame({b, a});
    Frame({});
    for (const auto& best : streamer.GetBest())
        if (best.resource == Resource(1))
        {
            EXPECT_EQ(best.row, a) << "equal levels: the first set in row order";
            EXPECT_EQ(best.index, 1u);
        }
    EXPECT_EQ(streamer.UnregisterSet(a), kOk);
    // Texture 2 was held by set a alone and leaves the table. Texture 1 stays with the one
    // reference of set b.
    ASSERT_EQ(streamer.GetTable().size(), 1u);
    EXPECT_EQ(streamer.GetTable()[0].references, 1u);
    const i64 c = Register(Set({{2, 9}}));
    EXPECT_EQ(c, a) << "a free row is reused";
}

// A stream handle registers data that names textures with the installed streamer, asks for its row by region or
// by distance with its priority, and gives the row back once; data without textures or no streamer give no row.
TEST_F(TextureStreamerTest, AStreamHandleHoldsItsRowFromInitToRelease)
{
    AddTexture(1, 256, 8);
    CGTextureStreamer& streamer = Streamer(&m_io);
    const f32 viewer[3] = {0, 0, 0}, sphere[4] = {0, 0, 10, 1};
    struct SCase
    {
        const CGTextureStreamingData* data;
        bool installed;
        // Whether Init gets a row. That takes both an installed streamer and data that names a
        // texture; without them Init still succeeds.
        bool registered;
        // Data with regions is requested by region and data without them by distance, whether or
        // not a row was given.
        u32 mode;
    };
    const SCase cases[] = {{Set({{1, -1}}), true, true, STextureStreamHandle::kModeRegions},
                           {Set({{1, -1}}, false), true, true, STextureStreamHandle::kModeDistance},
                           {Set({}, false), true, false, STextureStreamHandle::kModeDistance},
                           {Set({{1, -1}}), false, false, STextureStreamHandle::kModeRegions}};
    for (const SCase& c : cases)
    {
        // Installed before Init, which takes its row from the streamer that is set at that moment.
        SetSceneTextureStreamer(c.installed ? &streamer : nullptr);
        STextureStreamHandle handle;
        ASSERT_EQ(handle.Init(c.data, 2.5f), kOk);
        EXPECT_EQ(handle.priority, 2.5f);
        EXPECT_EQ(handle.RequestMode(), c.mode);
        EXPECT_EQ(handle.row >= 0, c.registered);
        // Kept aside because Release resets the handle's own row to -1.
        const i64 row = handle.row;
        if (c.registered)
        {
            EXPECT_NE(streamer.GetSet(row)->live, 0u);
        }
        const u64 pending = streamer.GetPendingRequests();
        handle.Request(viewer, sphere);
        EXPECT_EQ(streamer.GetPendingRequests(), pending + (c.registered ? 1u : 0u));
        EXPECT_EQ(handle.Release(), kOk);
        EXPECT_EQ(handle.row, -1);
        EXPECT_EQ(handle.data, nullptr);
        if (c.registered)
        {
            // A dropped row may be gone from the streamer or only marked as not live. Either will
            // do.
            EXPECT_TRUE(streamer.GetSet(row) == nullptr || streamer.GetSet(row)->live == 0) << "the set is dropped";
        }
        // No pass ran in between, so the request made above can only have left the queue together
        // with its row.
        EXPECT_EQ(streamer.GetPendingRequests(), pending) << "with its requests";
        EXPECT_EQ(handle.Release(), kOk) << "nothing left to give back";
        handle.Request(viewer, sphere);
        EXPECT_EQ(streamer.GetPendingRequests(), pending);
    }
    // A second Init gives the first row back before it takes one.
    SetSceneTextureStreamer(&streamer);
    STextureStreamHandle handle;
    ASSERT_EQ(handle.Init(Set({{1, -1}}), 0.0f), kOk);
    const i64 first = handle.row;
    ASSERT_EQ(handle.Init(Set({{1, -1}}), 0.0f), kOk);
    // The second Init may get the same row number again. The row is then live, but for the new
    // set.
    EXPECT_TRUE(streamer.GetSet(first) == nullptr || streamer.GetSet(first)->live == 0 || handle.row == first);
    EXPECT_EQ(streamer.GetTable().size(), 1u);
    EXPECT_EQ(streamer.GetTable()[0].references, 1u) << "only the second registration holds the texture";
    EXPECT_EQ(handle.Release(), kOk);
    // The installed streamer is a global pointer. It is cleared here because TearDown destroys the
    // streamer it points to.
    SetSceneTextureStreamer(nullptr);
}

TEST_F(TextureStreamerTest, AFailedRegistrationKeepsNothing)
{
    AddTexture(1, 256, 8);
    AddTexture(2, 256, 8);
    CGTextureStreamer& streamer = Streamer(&m_io);
    const i64 first = Register(Set({{1, -1}}));
    i64 row = 7;
    // Texture 2 gets an entry before 99 fails, and that entry has to be taken back. Texture 1
    // belongs to the first set as well, and its count must still be 1 afterwards.
    ErrCode code = streamer.RegisterSet(Set({{2, -1}, {99, -1}, {1, -1}}), &row);
    EXPECT_GT(code, 0) << "texture 99 is not in the table";
    ReleaseError(&code);
    EXPECT_EQ(row, -1);
    ASSERT_EQ(streamer.GetTable().size(), 1u) << "texture 2's entry went with the failed set";
    EXPECT_EQ(streamer.GetTable()[0].asset, 1u);
    EXPECT_EQ(streamer.GetTable()[0].references, 1u);
    // The first set holds the row before it, so first + 1 is the number the failed set would have
    // taken.
    EXPECT_EQ(Register(Set({{2, 9}})), first + 1) << "the failed set's row is free again";
}

TEST_F(TextureStreamerTest, APassStartsAtMostFourUpgradesAndSixteenDowngrades)
{
    std::vector<std::pair<u64, i32>> levels;
    // Strips of 256 × 1 texels: 9 mips in little memory.
    for (u64 t = 1; t <= 6; ++t)
    {
        AddTexture(t, 256, 8, true, 1);
        levels.push_back({t, -1});
    }
    for (u64 t = 10; t < 30; ++t)
    {
        AddTexture(t, 256, 9, true, 1);
        // Level 0 with nine mips held asks for a downgrade to eight: 20 of these against 6
        // upgrades, both more than one pass may start.
        levels.push_back({t, 0});
    }
    CGTextureStreamer& streamer = Streamer(&m_io);
    const i64 row = Register(Set(levels));
    Frame({row});
    // Requested again each frame, because a pass sees only the requests of the frame before it.
    Frame({row});
    // Upgrades and downgrades have separate limits, so a full pass starts 20. The next one has 6 -
    // 4 = 2 upgrades and 20 - 16 = 4 downgrades left.
    EXPECT_EQ(streamer.GetLoadsIssued(), 4u + 16u);
    Frame({row});
    EXPECT_EQ(streamer.GetLoadsIssued(), 2u + 4u) << "the rest in the next pass";
    // One more pass, so that the images shrunk in the last one are applied.
    Frame({});
    for (u64 t = 1; t <= 6; ++t)
        EXPECT_EQ(Resource(t)->GetResidentMips(), 9u) << t;
    for (u64 t = 10; t < 30; ++t)
        EXPECT_EQ(Resource(t)->GetResidentMips(), 8u) << t;
}

TEST_F(TextureStreamerTest, AFailedImageSetUpBlocksUpgradesFor5000ms)
{
    AddTexture(1, 256, 8);
    AddTexture(2, 256, 9);
    // Without an I/O processor no upgrade can be set up: that counts as a failed image.
    CGTextureStreamer& streamer = Streamer(nullptr);
    const i64 row = Register(Set({{1, -1}}));
    const i64 down = Register(Set({{2, 0}}));
    gFakeNow = 1000;
    Frame({row});
    // This pass tries the upgrade at 1000 ms and fails, which starts the block. The attempt counts
    // as issued all the same.
    Frame({row, down});
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u) << "the upgrade was tried";
    // One millisecond before the block ends. The pass sees both rows and may start only the
    // downgrade, which the block doesn't hold back.
    gFakeNow = 1000 + 4999;
    Frame({row});
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u) << "only the downgrade";
    // Exactly 5000 ms after the failure the upgrade is tried once more, so the limit itself is
    // already outside the block.
    gFakeNow = 1000 + 5000;
    Frame({});
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u) << "upgrades are tried again";
    EXPECT_EQ(Resource(2)->GetResidentMips(), 8u);
}

TEST_F(TextureStreamerTest, OneFailedReadOfSeveralFailsTheWholeUpgrade)
{
    // 512 × 512 texels, 10 mips, 8 held: the upgrade reads mips 9 and 8. The packfile is cut inside mip 9 (its
    // last and largest), so that read fails while mip 8's succeeds, in whichever order they finish.
    AddTexture(1, 512, 8, false);
    CGfxBytes primary, gpu, packfile;
    // Builds the same texture again for its packfile bytes, which AddTexture was told not to
    // write.
    WriteTexture(m_textures[1], &primary, &gpu, &packfile);
    // Mip 9 takes 512 × 512 × 4 = 1048576 bytes at the end of the file, so cutting 1000 leaves mip
    // 8 whole.
    packfile.resize(packfile.size() - 1000);
    WritePackfile(CSymbol64(1), packfile);
    CGTextureStreamer& streamer = Streamer(&m_io);
    const i64 row = Register(Set({{1, -1}}));
    Frame({row});
    Frame({});
    // Both reads belong to one load. A single failure is enough to discard the new image and free
    // its slot.
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u);
    EXPECT_EQ(Resource(1)->GetHeader()->failed, 1u);
    EXPECT_EQ(Resource(1)->GetResidentMips(), 8u) << "nothing of the half-read image is installed";
    EXPECT_EQ(streamer.GetSlotsInUse(), 0u);
}

TEST_F(TextureStreamerTest, AFailedReadMarksTheTextureFailedForGood)
{
    AddTexture(1, 256, 8, false);
    CGTextureStreamer& streamer = Streamer(&m_io);
    const i64 row = Register(Set({{1, -1}}));
    Frame({row});
    Frame({row});
    EXPECT_EQ(streamer.GetLoadsIssued(), 1u);
    EXPECT_EQ(Resource(1)->GetHeader()->failed, 1u);
    EXPECT_EQ(Resource(1)->GetResidentMips(), 8u);
    EXPECT_EQ(streamer.GetSlotsInUse(), 0u);
    // A new request does not bring the texture back. The mark on its header stops further
    // attempts, whereas the block after a failed image set-up ends with time.
    Frame({row});
    EXPECT_EQ(streamer.GetLoadsIssued(), 0u);
}

TEST_F(TextureStreamerTest, RequirementTasksOnTheKernelMatchThePassOnOneThread)
{
    // Distance requests of many objects over densities of three textures (one entry names no texture of the set).
    for (u64 t = 1; t <= 3; ++t)
        AddTexture(t, 256, 8, true, 1);
    SGfxStreamingData stored;
    stored.textures = {1, 2, 3};
    stored.mipTables.resize(3);
    // Pairs of texture index and density. Indices 7 and -1 lie outside the three textures and have
    // to be skipped; their density of 100 would outdo the others if it were counted for one of
    // them.
    stored.densities = {{0, 1.0f}, {1, 4.0f}, {2, 0.25f}, {7, 100.0f}, {-1, 100.0f}};
    CGfxBytes bytes = WriteStreamingData(stored);
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    CGTextureStreamingData data;
    ASSERT_EQ(data.Read(stream), kOk);
    // Each run makes a streamer of its own, and with no I/O processor no upgrade can change the
    // textures, so both runs start from the same state. A null scheduler keeps the work on the
    // calling thread.
    auto run = [&](CTaskScheduler* scheduler) {
        CGTextureStreamer streamer;
        EXPECT_EQ(streamer.Init(scheduler, nullptr), kOk);
        i64 row = -1;
        EXPECT_EQ(streamer.RegisterSet(&data, &row), kOk);
        streamer.Update();
        for (u32 k = 0; k < 2000; ++k)
        {
            // Distances run from 2 to 401 along x. The nearest sphere gives 2 - 1 (radius) - 0.5
            // (bias) = 0.5, and it comes round every 400 requests, so the maximum turns up in
            // several places of the list.
            const f32 viewer[3] = {0, 0, 0}, sphere[4] = {static_cast<f32>(k % 400) + 2.0f, 0, 0, 1};
            streamer.AddRequest(row, 1, viewer, sphere, 0.5f);
        }
        streamer.EndFrame();
        // The second pass works off the 2000 requests added during the first.
        streamer.Update();
        streamer.EndFrame();
        std::vector<u32> levels;
        for (const auto& best : streamer.GetBest())
            levels.push_back(best.valid != 0 ? best.level : 999);
        // Gives the row back before the streamer goes out of scope, so the next run can register
        // the same data.
        EXPECT_EQ(streamer.UnregisterSet(row), kOk);
        return levels;
    };
    const std::vector<u32> inline_ = run(nullptr);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(4096, 1024, 1024, 16, 2, true), kOk);
    const std::vector<u32> tasks = run(&kernel);
    // The streamer that used the kernel ended inside run, so nothing can still submit tasks to it.
    kernel.Shutdown();
    ASSERT_EQ(inline_.size(), 3u);
    EXPECT_EQ(tasks, inline_);
    // The nearest object (distance 0.5 after radius and bias) asks the most of each texture.
    EXPECT_EQ(inline_[1], MipLevelForDensity(4.0f, 0.5f));
    data.Release();
}

TEST(TextureStreamingDataTest, MissingTablesAndListsFailTheLoad)
{
    // There is no fixture here, so the test makes the error database that failed reads record into
    // and releases it at the end.
    CErrorDb* db = CreateThreadErrorDb();
    struct SCase
    {
        const char* name;
        u32 textures, tables, regions, lists;
        bool ok;
    };
    // Each texture needs a mip table and each region a list. Surplus lists do no harm and are
    // kept: the last case has no region and still counts two.
    const SCase cases[] = {{"whole", 2, 2, 1, 1, true},
                           {"a mip table short", 2, 1, 0, 0, false},
                           {"a region list short", 0, 0, 2, 1, false},
                           {"more lists than regions", 0, 0, 0, 2, true}};
    for (const SCase& c : cases)
    {
        SGfxStreamingData stored;
        stored.packfile = 7;
        stored.textures.assign(c.textures, 5);
        stored.mipTables.resize(c.tables);
        stored.regions.resize(c.regions);
        stored.regionLists.assign(c.lists, {{0, -1}});
        CGfxBytes bytes = WriteStreamingData(stored);
        CMemStream stream;
        stream.Bind(bytes.data(), bytes.size(), true);
        CGTextureStreamingData data;
        ErrCode code = data.Read(stream);
        EXPECT_EQ(code == kOk, c.ok) << c.name;
        if (c.ok)
        {
            EXPECT_EQ(data.regionLists.Count(), c.lists) << c.name;
            EXPECT_EQ(data.packfile, 7u);
            EXPECT_EQ(data.HasTextures(), c.textures != 0);
        }
        else
            EXPECT_EQ(data.textures.Count() + data.regionLists.Count(), 0u) << c.name << ": nothing kept";
        // Released within the loop, while the database that holds the record still exists.
        ReleaseError(&code);
        data.Release();
    }
    (void)db;
    ReleaseThreadErrorDb();
}
} // namespace
