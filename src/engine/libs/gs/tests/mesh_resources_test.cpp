/*
 * Feeds hand-built asset bytes to the mesh list, dynamic instance, static instance, reflection
 * probe and light map resources and compares what they load with what was written. A test fills a
 * plain description struct, may damage one field, and has a writer turn it into a primary block
 * and, except for light maps, a GPU block inside an SLoadedAsset, whose Load then runs. The device
 * behind the resources is m_null, which records calls and live objects, so tests can count created
 * buffers and read back sizes, bytes and debug names. The static instance tests also install a
 * draw builder that logs into g_built, which has to be cleared between the steps that are
 * compared.
 */
#include "gs_asset_test_support.h"

#include "gs/instance_resources.h"
#include "gs/mesh_list_resource.h"
#include "gs/probe_resources.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Position (float3) and texture coordinates (float2).
const std::vector<SGfxVertexElement> kLayout = {{0, 8, 3, 0}, {4, 8, 2, 0}};

// One mesh of a quad: four vertices, six indices of the given format.
SGfxMeshData Quad(u32 indexFormat = 2)
{
    // The defaults of SGfxMesh point at stream 0 of both kinds, so one vertex stream and one index
    // stream are enough for a mesh that loads.
    SGfxMeshData data;
    SGfxVertexStream stream;
    stream.layout = kLayout;
    // Twenty bytes a vertex, three floats and two floats as kLayout lists them, so the stream is
    // 80 bytes long.
    stream.vertices.resize(4 * 20);
    // The bytes count up from 0 to 79, which keeps them distinct within the stream.
    for (u64 i = 0; i < stream.vertices.size(); ++i)
        stream.vertices[i] = static_cast<u8>(i);
    data.vertexStreams.push_back(stream);
    data.indexStreams.push_back({indexFormat, {0, 1, 2, 2, 1, 3}});
    data.meshes.push_back(SGfxMesh{});
    return data;
}

// Asks the device buffer for its size, so the tests see what was really created and not what the
// resource reports. Both pointers on the way must be set.
u64 BufferBytes(const CGBuffer* buffer)
{
    SGsBufferDesc desc{};
    buffer->buffer->GetBufferDesc(&desc);
    return desc.byteWidth;
}

class MeshResourceTest : public CGraphicsAssetTest
{
};

TEST_F(MeshResourceTest, EmptyDataWithGpuSize0LoadsWithoutBuffers)
{
    // A mesh list without meshes is valid: the load succeeds, asks the device for nothing and
    // leaves nothing for Unload to release.
    SLoadedAsset<CGMeshListResource> asset;
    SGfxMeshData empty;
    empty.subMeshes = 0;
    WriteMeshList(empty, &asset.primary, &asset.gpu);
    // 48 bytes in all. A change to the written layout shows up here, before the load gets to read
    // it.
    EXPECT_EQ(asset.primary.size(), 8u * 4 + 4 + 4 + 8);
    // Drops the calls recorded so far, so the count below covers the load alone.
    m_null.ClearCalls();
    ASSERT_EQ(asset.Load(), kOk);
    EXPECT_EQ(m_null.CountCalls("CreateBuffer"), 0u);
    EXPECT_EQ(asset.resource.GetBuffers().vertexBuffers.count, 0u);
    EXPECT_EQ(asset.resource.GetData().meshes.Count(), 0u);
    // Taken after the load and not before it: an equal count after Unload then means that Unload
    // itself released no device object.
    const i64 live = m_null.LiveObjects();
    asset.resource.Unload();
    EXPECT_EQ(m_null.LiveObjects(), live) << "nothing to release";
}

TEST_F(MeshResourceTest, BuffersAndViewsFollowTheStreams)
{
    SGfxMeshData data = Quad();
    SGfxVertexStream morph;
    morph.layout = kLayout;
    morph.vertices.resize(4 * 20, 9);
    data.morphStreams.push_back(morph);
    // 24 bytes with a first value of 8 come out as the count of 3 expected below, 24 / 8.
    data.morphIndexStreams.push_back({8, CGfxBytes(24, 3)});
    // Two meshes, each naming a different one of the two optional streams: a view that mixed up
    // the two indices would fail the null checks.
    data.meshes.push_back(SGfxMesh{});
    data.meshes[0].morphStream = 0;            // morph stream only
    data.meshes[1].morphIndexStream = 0;       // morph index stream only
    SLoadedAsset<CGMeshListResource> asset;
    WriteMeshList(data, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    const CGMeshListResource& list = asset.resource;
    SGMeshView first, second;
    list.GetMesh(0, &first);
    list.GetMesh(1, &second);
    EXPECT_NE(first.morphStream, nullptr);
    EXPECT_EQ(first.morphIndexStream, nullptr);
    EXPECT_EQ(second.morphStream, nullptr);
    EXPECT_NE(second.morphIndexStream, nullptr);
    ASSERT_NE(first.vertexBuffer, nullptr);
    // Four vertices of 20 bytes.
    EXPECT_EQ(BufferBytes(first.vertexBuffer), 80u);
    EXPECT_EQ(BufferBytes(first.indexBuffer), 12u) << "format 2: 16-bit indices";
    EXPECT_EQ(first.constantBuffer, nullptr);
    EXPECT_EQ(list.GetBuffers().morphBuffers.At(0)->stride, 20u);
    EXPECT_EQ(list.GetBuffers().morphIndexBuffers.At(0)->count, 3u);
    EXPECT_STREQ(CGsNullPlatform::DebugName(list.GetBuffers().morphBuffers.At(0)->buffer), "Morph buffer");
    EXPECT_STREQ(CGsNullPlatform::DebugName(list.GetBuffers().morphIndexBuffers.At(0)->buffer), "Morph index buffer");
    // The resource keeps an address inside the caller's GPU block and not a copy, so the block
    // must stay alive and must not be resized while this address is in use.
    EXPECT_EQ(list.GetBuffers().vertexData[0], asset.gpu.data()) << "the data address inside the GPU block";
}

TEST_F(MeshResourceTest, IndexFormat2Is16BitAndEveryOtherFormat32Bit)
{
    // The quad has six indices: 12 bytes at two bytes each for format 2, 24 bytes at four bytes
    // each for 0, 1 and 3.
    for (const u32 format : {0u, 1u, 2u, 3u})
    {
        SLoadedAsset<CGMeshListResource> asset;
        WriteMeshList(Quad(format), &asset.primary, &asset.gpu);
        ASSERT_EQ(asset.Load(), kOk);
        EXPECT_EQ(BufferBytes(asset.resource.GetBuffers().indexBuffers.At(0)), format == 2 ? 12u : 24u) << format;
    }
}

TEST_F(MeshResourceTest, ConstantBlocksAtTheirOffsetBindAtSlot6)
{
    SGfxMeshData data = Quad();
    // The quad's streams need only 80 + 12 = 92 bytes, so this offset leaves a gap. A load that
    // took the blocks to follow the streams directly would fail the byte comparison.
    data.constantOffset = 1024;
    // Each block has its own fill byte, 0x60, 0x61 or 0x62, so swapped blocks are noticed.
    for (u32 i = 0; i < 3; ++i)
        data.constants.push_back(CGfxBytes(16, static_cast<u8>(0x60 + i)));
    // One entry for the one mesh: mesh 0 uses block 2, neither the first block nor the one with
    // the mesh's own index.
    data.meshConstantIndices = {2};
    SLoadedAsset<CGMeshListResource> asset;
    WriteMeshList(data, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    const CGMeshBuffers& buffers = asset.resource.GetBuffers();
    ASSERT_EQ(buffers.constantBuffers.count, 3u);
    for (u32 i = 0; i < 3; ++i)
    {
        const CGBuffer* buffer = buffers.constantBuffers.At(i);
        EXPECT_EQ(buffer->slot, 6u);
        const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(buffer->buffer);
        ASSERT_NE(bytes, nullptr);
        // Block i starts at 1024 + 16 * i, that is at 1024, 1040 and 1056.
        EXPECT_EQ(std::memcmp(bytes->data(), asset.gpu.data() + 1024 + 16 * i, 16), 0) << i;
    }
    SGMeshView view;
    asset.resource.GetMesh(0, &view);
    // Compared by address: the view refers to the list's own buffer entry and does not get a
    // buffer of its own.
    EXPECT_EQ(view.constantBuffer, buffers.constantBuffers.At(2));

    // Without mesh constant indices no view gets a constant buffer, though the buffers exist.
    data.meshConstantIndices.clear();
    SLoadedAsset<CGMeshListResource> plain;
    WriteMeshList(data, &plain.primary, &plain.gpu);
    ASSERT_EQ(plain.Load(), kOk);
    SGMeshView plainView;
    plain.resource.GetMesh(0, &plainView);
    EXPECT_EQ(plain.resource.GetBuffers().constantBuffers.count, 3u);
    EXPECT_EQ(plainView.constantBuffer, nullptr);
}

TEST_F(MeshResourceTest, LoadUnloadLoadEqualsOneLoad)
{
    SLoadedAsset<CGMeshListResource> asset;
    WriteMeshList(Quad(), &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    SGMeshView once;
    asset.resource.GetMesh(0, &once);
    // Kept as a number because the buffer behind once.indexBuffer is gone after Unload.
    const u64 bytes = BufferBytes(once.indexBuffer);
    const i64 live = m_null.LiveObjects();
    asset.resource.Unload();
    EXPECT_LT(m_null.LiveObjects(), live) << "the buffers are released";
    EXPECT_EQ(asset.resource.GetData().meshes.Count(), 0u);
    // The second load goes straight to the resource with the same streams, which the first load
    // has read from. They go back to 0 so that it starts at the beginning of the data again.
    asset.streams[0].position = 0;
    asset.streams[1].position = 0;
    ASSERT_EQ(asset.resource.Load(asset.streams), kOk);
    EXPECT_EQ(m_null.LiveObjects(), live);
    SGMeshView again;
    asset.resource.GetMesh(0, &again);
    EXPECT_EQ(again.mesh, once.mesh);
    EXPECT_EQ(again.vertexStream, once.vertexStream);
    // The buffer is compared by size and not by address, since the reload makes a new one.
    EXPECT_EQ(BufferBytes(again.indexBuffer), bytes);
}

// Damaged data: each fails with a data error naming the fault and makes no buffer.
TEST_F(MeshResourceTest, IndicesAndRangesAreCheckedBeforeAnyBufferIsMade)
{
    // Each case breaks an otherwise valid quad. The fragment is the part of the message that names
    // the fault, so a load that fails for another reason does not pass.
    struct SCase
    {
        const char* fragment;
        // A plain function pointer is enough because the lambdas capture nothing. In the case with
        // offset 0xFFFFFFF0, adding the stream's 80 bytes in 32 bits would wrap to 0x40 and look
        // in range, so the check has to hold up against overflow.
        void (*damage)(SGfxMeshData&);
    } const cases[] = {
        {"names vertex stream 1 of 1", [](SGfxMeshData& d) { d.meshes[0].vertexStream = 1; }},
        {"names index stream 5 of 1", [](SGfxMeshData& d) { d.meshes[0].indexStream = 5; }},
        {"names morph stream 0 of 0", [](SGfxMeshData& d) { d.meshes[0].morphStream = 0; }},
        {"names morph index stream 3 of 0", [](SGfxMeshData& d) { d.meshes[0].morphIndexStream = 3; }},
        {"names sub-meshes 0-2 of 1", [](SGfxMeshData& d) { d.meshes[0].subMeshCount = 2; }},
        {"mesh constant index 0 is 4 of 1", [](SGfxMeshData& d) {
             d.constants.push_back(CGfxBytes(16, 1));
             // One block exists, so index 0 is the only valid one.
             d.meshConstantIndices = {4};
         }},
        {"vertex stream 0 runs past", [](SGfxMeshData& d) { d.vertexStreams[0].countOverride = 1000; }},
        {"vertex stream 0 runs past", [](SGfxMeshData& d) { d.vertexStreams[0].offsetOverride = 0xFFFFFFF0u; }},
        {"the constant blocks", [](SGfxMeshData& d) {
             d.constants.push_back(CGfxBytes(16, 1));
             // The streams already take 92 bytes, so a further 16 do not fit into 100.
             d.gpuSizeOverride = 100;
         }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.fragment);
        // Built anew for each case, so one case's damage does not reach the next.
        SGfxMeshData data = Quad();
        c.damage(data);
        SLoadedAsset<CGMeshListResource> asset;
        WriteMeshList(data, &asset.primary, &asset.gpu);
        m_null.ClearCalls();
        EXPECT_TRUE(IsError(asset.Load(), kDataError, c.fragment));
        EXPECT_EQ(m_null.CountCalls("CreateBuffer"), 0u);
        // A failed load leaves the list as empty as Unload does, with no half-read meshes to be
        // seen.
        EXPECT_EQ(asset.resource.GetData().meshes.Count(), 0u);
    }
}

TEST_F(MeshResourceTest, ADynamicInstanceWithoutMaterialsOrShaderSetsLoads)
{
    SLoadedAsset<CGDynamicInstanceResource> asset;
    // The two empty lists are the material ids and the shader set ids; the mesh part is the same
    // quad as in the mesh list tests.
    WriteDynamicInstance(Quad(), {}, {}, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    EXPECT_EQ(asset.resource.GetMaterials().Count(), 0u);
    SGMeshView view;
    asset.resource.GetMesh(0, &view);
    EXPECT_NE(view.vertexBuffer, nullptr);
    EXPECT_EQ(view.constantBuffer, nullptr);

    SLoadedAsset<CGDynamicInstanceResource> named;
    WriteDynamicInstance(Quad(), {11, 12}, {13}, &named.primary, &named.gpu);
    ASSERT_EQ(named.Load(), kOk);
    ASSERT_EQ(named.resource.GetMaterials().Count(), 2u);
    // The records keep the written order, and the id is the first 64-bit value in each: material 1
    // is 12, shader set 0 is 13.
    EXPECT_EQ(named.resource.GetMaterials()[1].U64(0), 12u);
    EXPECT_EQ(named.resource.GetShaderSets()[0].U64(0), 13u);
}

// Five quads sharing one vertex and one index stream.
SGfxStaticInstances FiveInstances(u32 dataSize)
{
    // Instance i has the value 10 + i and bit i of the flag word. 0x12 is binary 10010, so
    // instances 1 and 4 are flagged. A dataSize of 0 gives no data buffer.
    SGfxStaticInstances instances;
    instances.meshes = Quad();
    instances.meshes.meshes.resize(5);
    instances.instanceValues = {10, 11, 12, 13, 14};
    instances.flagWords = {0x12};
    instances.sharedValue = 77;
    instances.dataBufferSize = dataSize;
    return instances;
}

// The mesh indices in the order the builder was called. It is a global because the builder is a
// plain function and has no other place to keep them.
std::vector<u64> g_built;
// Stands in for the real draw builder: logs the mesh index and puts three request values into the
// record's first bytes, where the tests find them. The casts keep the low byte, enough for values
// such as 14 and 77.
ErrCode RecordingBuilder(SGDrawRecord* out, const SGMeshDrawRequest& request)
{
    g_built.push_back(request.meshIndex);
    out->bytes[0] = static_cast<u8>(request.instanceValue);
    out->bytes[1] = static_cast<u8>(request.instanceFlag);
    out->bytes[2] = static_cast<u8>(request.sharedValue);
    return request.meshIndex == 99 ? ZYR_RAISE(kDataError, "refused") : kOk;
}

// Installs the recording builder around each test, after the base fixture is up and with an empty
// log. TearDown takes it out first, in reverse order, so later tests do not run into it.
class StaticInstanceTest : public MeshResourceTest
{
protected:
    void SetUp() override
    {
        MeshResourceTest::SetUp();
        g_built.clear();
        SetStaticInstanceDrawBuilder(&RecordingBuilder);
    }
    void TearDown() override
    {
        SetStaticInstanceDrawBuilder(nullptr);
        MeshResourceTest::TearDown();
    }
};

TEST_F(StaticInstanceTest, OffsetsBufferViewsAndDataBuffer)
{
    SLoadedAsset<CGStaticInstanceResource> asset;
    // Ten data bytes are deliberately not a multiple of four; the last two do not make a word and
    // are left out of the count.
    WriteStaticInstances(FiveInstances(10), &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    const CGStaticInstanceResource& instances = asset.resource;
    EXPECT_EQ(instances.GetOffsetsBuffer().count, 5u);
    EXPECT_EQ(instances.GetOffsetsBuffer().stride, 32u);
    EXPECT_STREQ(CGsNullPlatform::DebugName(instances.GetOffsetsBuffer().buffer), "Static Instance Offsets Buffer");
    EXPECT_STREQ(CGsNullPlatform::DebugName(instances.GetDataBuffer().buffer), "Static Instance Data Buffer");
    EXPECT_EQ(instances.GetDataBuffer().count, 2u) << "10 bytes are 2 whole words";
    ASSERT_EQ(instances.GetInstanceViewCount(), 5u);
    // The views share one offsets buffer, and view i covers exactly element i of it.
    for (u32 i = 0; i < 5; ++i)
    {
        SGsBufferViewDesc desc{};
        // Starts as true so that the check for false shows the query really wrote it.
        bool unordered = true;
        ASSERT_TRUE(CGsNullPlatform::BufferViewDesc(instances.GetInstanceView(i), &desc, &unordered));
        EXPECT_EQ(desc.firstElement, i);
        EXPECT_EQ(desc.elementCount, 1u);
        EXPECT_FALSE(unordered);
    }
    const std::vector<u8>* offsets = CGsNullPlatform::ResourceBytes(instances.GetOffsetsBuffer().buffer);
    ASSERT_NE(offsets, nullptr);
    // The expected byte equals its own offset, 32 * 3 + 1 = 97. The matching byte of record 2
    // would be 65, so a shifted copy is noticed.
    EXPECT_EQ((*offsets)[32 * 3 + 1], 3 * 32 + 1) << "record 3 from the GPU block";

    SLoadedAsset<CGStaticInstanceResource> noData;
    WriteStaticInstances(FiveInstances(0), &noData.primary, &noData.gpu);
    ASSERT_EQ(noData.Load(), kOk);
    EXPECT_EQ(noData.resource.GetDataBuffer().buffer, nullptr);
}

TEST_F(StaticInstanceTest, DrawsAreBuiltForARangeOfInstances)
{
    SLoadedAsset<CGStaticInstanceResource> asset;
    WriteStaticInstances(FiveInstances(8), &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    CArray<SGDrawRecord> draws;
    SGStaticInstanceDrawContext context;
    context.draws = &draws;
    // Instances 0 and 1 are built, yet the array grows to all 5 at once, so a draw's index equals
    // its instance's index from the first call on.
    ASSERT_EQ(asset.resource.BuildInstanceDraws(context, 0, 2, nullptr, 0), kOk);
    EXPECT_EQ(draws.Count(), 5u) << "the first call appends a default record per instance";
    EXPECT_EQ(g_built, (std::vector<u64>{0, 1}));
    EXPECT_EQ(draws[1].bytes[0], 11);
    EXPECT_EQ(draws[1].bytes[1], 1) << "bit 1 of 0x12";
    EXPECT_EQ(draws[1].bytes[2], 77);
    g_built.clear();
    // The range 4 to 6 is cut at the instance count of 5. The array already has its records and is
    // not extended again.
    ASSERT_EQ(asset.resource.BuildInstanceDraws(context, 4, 3, nullptr, 0), kOk);
    EXPECT_EQ(g_built, (std::vector<u64>{4})) << "first 4, budget 3: instance 4 only";
    EXPECT_EQ(draws.Count(), 5u);
    EXPECT_EQ(draws[4].bytes[1], 1) << "bit 4 of 0x12";

    asset.resource.Unload();
    EXPECT_FALSE(asset.resource.HasInstances());
    g_built.clear();
    // A fresh array shows that an unloaded resource returns kOk without adding even the default
    // records.
    CArray<SGDrawRecord> after;
    context.draws = &after;
    EXPECT_EQ(asset.resource.BuildInstanceDraws(context, 0, 5, nullptr, 0), kOk);
    EXPECT_TRUE(g_built.empty());
    EXPECT_EQ(after.Count(), 0u);
}

TEST_F(StaticInstanceTest, Instance33sFlagIsBit1OfWord1)
{
    SGfxStaticInstances instances = FiveInstances(0);
    instances.meshes.meshes.resize(34);
    // The values must match the mesh count, or the load fails before the flags can be read.
    instances.instanceValues.assign(34, 0);
    // Instance 33 is word 33 / 32 = 1, bit 33 % 32 = 1. Word 0 has the opposite bits in its two
    // lowest places, so reading word 0 by mistake would give 0 for instance 33 and 1 for instance
    // 32.
    instances.flagWords = {0xFFFFFFFDu, 0x2};
    SLoadedAsset<CGStaticInstanceResource> asset;
    WriteStaticInstances(instances, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    EXPECT_EQ(asset.resource.GetInstanceFlag(33), 1u);
    EXPECT_EQ(asset.resource.GetInstanceFlag(32), 0u);
    EXPECT_EQ(asset.resource.GetInstanceFlag(1), 0u);
}

TEST_F(StaticInstanceTest, InstanceArraysAndBufferRangesAreChecked)
{
    struct SCase
    {
        const char* fragment;
        void (*damage)(SGfxStaticInstances&);
    } const cases[] = {
        {"4 instance values and 1 flag words for 5 meshes", [](SGfxStaticInstances& s) { s.instanceValues.pop_back(); }},
        {"0 flag words", [](SGfxStaticInstances& s) { s.flagWords.clear(); }},
        {"offsets buffer", [](SGfxStaticInstances& s) { s.offsetsOffsetOverride = 0x7FFFFFF0u; }},
        {"data buffer", [](SGfxStaticInstances& s) { s.dataOffsetOverride = 0x7FFFFFF0u; }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.fragment);
        // Eight data bytes, so that there is a data buffer whose range can be checked.
        SGfxStaticInstances instances = FiveInstances(8);
        c.damage(instances);
        SLoadedAsset<CGStaticInstanceResource> asset;
        WriteStaticInstances(instances, &asset.primary, &asset.gpu);
        m_null.ClearCalls();
        EXPECT_TRUE(IsError(asset.Load(), kDataError, c.fragment));
        // The quad itself is intact here, so a count of 0 also shows that the mesh buffers wait
        // until the instance data has been checked.
        EXPECT_EQ(m_null.CountCalls("CreateBuffer"), 0u);
        EXPECT_FALSE(asset.resource.HasInstances());
    }
}

class ProbeTest : public CGraphicsAssetTest
{
};

TEST_F(ProbeTest, InvalidOrMissingProbeDataLoadsWithoutATexture)
{
    // Unlike damaged mesh data, unusable probe data is no error: the load returns kOk and leaves
    // the texture null, so users must expect a null texture.
    struct SCase
    {
        const char* name;
        SGfxProbes probes;
        // GPU bytes kept of what the writer made (0: all).
        u64 keepGpuBytes = 0;
    };
    std::vector<SCase> cases(7);
    cases[0].name = "no probes";
    cases[1].name = "mip count 0";
    cases[1].probes.probeCount = 1;
    cases[1].probes.mipCounts = {0};
    cases[2].name = "second range empty";
    cases[2].probes.probeCount = 2;
    cases[2].probes.writeCubes = false;
    // The second range would run from 100 to the block's end at 100, which leaves it no bytes.
    cases[2].probes.gpuOffsets = {0, 100};
    cases[2].probes.gpuSize = 100;
    cases[3].name = "gpuoffsets shorter than the probes";
    cases[3].probes.probeCount = 2;
    cases[3].probes.writeCubes = false;
    cases[3].probes.gpuOffsets = {0};
    cases[3].probes.gpuSize = 100;
    cases[4].name = "mipcounts shorter than the probes";
    cases[4].probes.probeCount = 2;
    cases[4].probes.mipCounts = {9};
    cases[5].name = "GPU block smaller than the cube array";
    cases[5].probes.probeCount = 1;
    cases[5].probes.writeCubes = false;
    cases[5].probes.gpuOffsets = {0};
    cases[5].probes.gpuSize = 4096;
    cases[6].name = "two full probes one byte short";
    cases[6].probes.probeCount = 2;
    // The limit case: one byte less than two cubes need. The stated size and the real block are
    // shortened alike, so they agree with each other.
    cases[6].probes.gpuSize = static_cast<u32>(2 * GfxProbeCubeBytes() - 1);
    cases[6].keepGpuBytes = 2 * GfxProbeCubeBytes() - 1;
    for (SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SLoadedAsset<CGReflectionProbeResource> asset;
        WriteProbes(c.probes, &asset.primary, &asset.gpu);
        if (c.keepGpuBytes != 0)
            asset.gpu.resize(c.keepGpuBytes);
        m_null.ClearCalls();
        EXPECT_EQ(asset.Load(), kOk);
        EXPECT_EQ(asset.resource.GetTexture(), nullptr);
        EXPECT_EQ(m_null.CountCalls("CreateTexture"), 0u);
    }
}

TEST_F(ProbeTest, ValidProbesMakeOneCubeArray)
{
    SGfxProbes probes;
    probes.probeCount = 2;
    SLoadedAsset<CGReflectionProbeResource> asset;
    WriteProbes(probes, &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    ASSERT_NE(asset.resource.GetTexture(), nullptr);
    // GetResource hands out a reference, which the Release below gives back once the description
    // and name have been read.
    IGsResource* texture = nullptr;
    asset.resource.GetTexture()->GetResource(&texture);
    SGsTextureDesc desc{};
    texture->GetTextureDesc(&desc);
    EXPECT_STREQ(CGsNullPlatform::DebugName(texture), "probe map array");
    texture->Release();
    EXPECT_EQ(desc.width, 256u);
    EXPECT_EQ(desc.height, 256u);
    // 256 halves eight times down to 1, which makes nine levels with the full size.
    EXPECT_EQ(desc.mipLevels, 9u);
    // Two probes of six cube faces each.
    EXPECT_EQ(desc.arraySize, 12u);
    EXPECT_NE(desc.miscFlags & kGsMiscTextureCube, 0u);
    SGsTextureViewDesc view{};
    EGsViewKind kind{};
    ASSERT_TRUE(CGsNullPlatform::TextureViewDesc(asset.resource.GetTexture(), &view, &kind));
    EXPECT_EQ(view.dimension, EGsViewDimension::TextureCubeArray);
    u64 size = 0;
    // Probe 1 starts where probe 0 ends, one whole cube into the GPU block.
    EXPECT_EQ(asset.resource.GetMetadata().GetProbeDataRange(1, &size), static_cast<i64>(GfxProbeCubeBytes()));
    EXPECT_EQ(size, GfxProbeCubeBytes());
    asset.resource.Unload();
    EXPECT_EQ(asset.resource.GetTexture(), nullptr);
}

TEST_F(ProbeTest, FindProbeTriesBoxesThenSpheresThenPoints)
{
    struct SCase
    {
        const char* name;
        SGfxProbes probes;
        SGProbeQuery query;
        // The limit on the squared distance going in; FindProbe replaces it with the squared
        // distance of the probe it chose.
        f32 best;
        u32 expected;
        f32 expectedBest;
    };
    SGfxProbeBox box;
    box.lower[0] = box.lower[1] = box.lower[2] = -1;
    box.upper[0] = box.upper[1] = box.upper[2] = 1;
    box.probe = 3;
    // A box 0.5 away along x squared: the query at x = 1 + √0.5.
    const f32 outside = 1.0f + std::sqrt(0.5f);
    SGfxProbeSphere sphere;
    // The sphere's centre is 1.5 from the query at x = outside. That is more than the query radius
    // 1 plus the sphere radius 0, so the two do not overlap.
    sphere.pos[0] = outside + 1.0f + 0.5f;
    sphere.radius = 0.0f;
    sphere.probe = 4;
    SGfxProbePoint point;
    point.probe = 5;
    std::vector<SCase> cases(4);
    // The box gives squared distance 0 and the point at the origin also gives 0. A tie does not
    // replace the earlier find, so probe 3 stays.
    cases[0] = {"a box holding the point beats a later point at distance 0", {}, {0, 0, 0, 0.1f}, 100.0f, 3, 0.0f};
    cases[0].probes.boxes = {box};
    cases[0].probes.points = {point};
    // The box is √0.5, about 0.71, away and so within the query radius of 1; its squared distance
    // 0.5 becomes the new best.
    cases[1] = {"a box within the radius keeps its probe against a non-overlapping sphere",
                {}, {outside, 0, 0, 1.0f}, 100.0f, 3, 0.5f};
    cases[1].probes.boxes = {box};
    cases[1].probes.spheres = {sphere};
    cases[2] = {"a point at squared distance 0.1 replaces it", {}, {outside, 0, 0, 1.0f}, 100.0f, 5, 0.1f};
    cases[2].probes.boxes = {box};
    cases[2].probes.spheres = {sphere};
    // Moves the point for case 2 only, since case 0 has its own copy. Its squared distance 0.1
    // beats the box's 0.5.
    point.pos[0] = outside + std::sqrt(0.1f);
    cases[2].probes.points = {point};
    // With the limit already 0 nothing can be nearer, so even a box around the query is passed
    // over and the limit stays as it was.
    cases[3] = {"best seeded 0", {}, {0, 0, 0, 1.0f}, 0.0f, kNoProbe, 0.0f};
    cases[3].probes.boxes = {box};
    for (SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SLoadedAsset<CGReflectionProbeResource> asset;
        // The search needs the metadata alone, so the cubes are left out.
        c.probes.writeCubes = false;
        WriteProbes(c.probes, &asset.primary, &asset.gpu);
        ASSERT_EQ(asset.Load(), kOk);
        f32 best = c.best;
        EXPECT_EQ(asset.resource.GetMetadata().FindProbe(c.query, &best), c.expected);
        // A tolerance, because the distances come from rounded square roots.
        EXPECT_NEAR(best, c.expectedBest, 1e-4f);
    }
}

TEST_F(ProbeTest, LightMapsAttachTheirRecords)
{
    SLoadedAsset<CGLightMapResource> empty;
    empty.primary = WriteLightMaps(0);
    ASSERT_EQ(empty.Load(), kOk);
    EXPECT_EQ(empty.resource.GetRecords().Count(), 0u);
    SLoadedAsset<CGLightMapResource> two;
    two.primary = WriteLightMaps(2);
    ASSERT_EQ(two.Load(), kOk);
    ASSERT_EQ(two.resource.GetRecords().Count(), 2u);
    EXPECT_EQ(two.resource.GetRecords()[1].bytes[0], 40);
    two.resource.Unload();
    EXPECT_EQ(two.resource.GetRecords().Count(), 0u);
}
} // namespace
