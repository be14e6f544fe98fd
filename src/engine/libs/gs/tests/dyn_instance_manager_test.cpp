// The dynamic instance manager on the null device: slots, instance indices, transform history and the records
// Upload packs.
#include "dyn_instance_fixture.h"

#include "gs/dynamic_instance_manager.h"
#include "gs/raw_interface.h"
#include "gs/render_work_records.h"
#include "gs/renderer.h"
#include "gs/scene_list.h"
#include "gs/scene_render_services.h"
#include "nodes/scene_container.h"
#include "tools/gfx_writer/dyn_instance_shaders.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace NZyrEngine
{
namespace
{
// SetUp registers the box with material type 1 and the glass with type 2; the glass is the one
// whose slot becomes sorted.
const CSymbol64 kBox = AssetSym("dyn/box");
const CSymbol64 kGlass = AssetSym("dyn/glass");

// SetUp only registers assets. Each test calls Create itself, because the budget test needs a far
// larger instance capacity than the others, and it has to do so before adding any slot.
class DynInstanceManagerTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // No prepass: the meshes need no default pass materials.
        GetRenderSettings().preset.prepass = 0;
        std::vector<SGfxAssetFiles> shaders;
        AddDynInstanceAssets(&shaders);
        for (const SGfxAssetFiles& shader : shaders)
            m_table.Add(CGStandaloneShaderResource::kTypeSymbol, AssetSym(shader.name.c_str()), shader.primary,
                        shader.gpu);
        // The shader set and both meshes are in the table before a test can call AddSlot, which
        // reports an error for an asset that the table lacks.
        AddDynInstanceShaderSet(m_table);
        AddDynInstanceMesh(m_table, "dyn/box", 1);
        AddDynInstanceMesh(m_table, "dyn/glass", 2);
    }
    void TearDown() override
    {
        // The manager is destroyed before the base class takes down what it was built on, and
        // Destroy must succeed even when a test leaves slots and live instances behind.
        EXPECT_EQ(m_manager.Destroy(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    // The 30 is the slot capacity that the table test fills. A failed assertion leaves only this
    // helper, not the test that called it, so the message is printed here.
    void Create(u32 maxInstances = 64)
    {
        const ErrCode code = m_manager.Create(maxInstances, 30, 5);
        ASSERT_EQ(code, kOk) << Message(code);
    }
    // Keeps the text of the latest result, so that an assertion can stream m_lastMessage after the
    // call has run. Success leaves it empty.
    ErrCode Add(const char* group, CSymbol64 asset, u32 count)
    {
        const ErrCode code = m_manager.AddSlot(AssetSym(group), asset, count);
        m_lastMessage = Message(code);
        return code;
    }
    std::string Message(ErrCode code)
    {
        // A success code, or a code without a record, gives an empty string, so the result can
        // always be compared or printed.
        return code != kOk && Record(code) != nullptr ? Record(code)->GetMessage() : "";
    }
    // Word w of the instance data record r as uploaded.
    u32 DataWord(u32 record, u32 word) const
    {
        const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(m_manager.GetInstanceDataBuffer().buffer);
        u32 value = 0;
        // A record is 44 bytes, or 11 words of 4 bytes, so word 7 of record 2 starts at 88 + 28 =
        // 116. Records are numbered as Upload packed them, across slots and without gaps, which
        // need not match the instance index. An Upload has to come first.
        std::memcpy(&value, bytes->data() + 44 * record + 4 * word, 4);
        return value;
    }
    f32 PrevPositionX(u32 record) const
    {
        const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(m_manager.GetPrevTransformBuffer().buffer);
        f32 value = 0;
        // The previous transforms have their own buffer with records of 28 bytes, each beginning
        // with the x position.
        std::memcpy(&value, bytes->data() + 28 * record, 4);
        return value;
    }

    CGDynInstanceManager m_manager;
    std::string m_lastMessage;
};

std::string Hex(const char* name)
{
    char text[24];
    // Sixteen zero-padded capital digits match the names in the manager's messages. With the
    // terminator that takes 17 of the 24 characters.
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(AssetSym(name).Value()));
    return text;
}

SDynInstanceTransform At(f32 x)
{
    // Only x is set and the rest keeps its defaults, so word 0 of a packed record is enough to
    // recognise a transform.
    SDynInstanceTransform t;
    t.position[0] = x;
    return t;
}

TEST_F(DynInstanceManagerTest, SlotsAreKeyedByGroupAndAssetAndTheTableHasThirty)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 4), kOk) << m_lastMessage;
    ASSERT_EQ(Add("env/b", kBox, 4), kOk) << "the same asset under another group is another slot";
    EXPECT_EQ(m_manager.GetSlotCount(), 2u);
    const ErrCode duplicate = Add("env/a", kBox, 4);
    ASSERT_NE(duplicate, kOk);
    // The message names the group first and the asset second. The rejected call leaves the slot
    // count as it was.
    EXPECT_EQ(Message(duplicate),
              "An instance slot of name '" + Hex("env/a") + ":" + Hex("dyn/box") + "' already exists!")
        << "names without a name table print as hex";
    EXPECT_EQ(m_manager.GetSlotCount(), 2u);

    // The two slots from above and the 28 added here, 2 to 29, fill the table to exactly 30.
    for (u32 i = 2; i < 30; ++i)
        ASSERT_EQ(Add(("env/" + std::to_string(i)).c_str(), kBox, 1), kOk) << m_lastMessage;
    const ErrCode full = Add("env/30", kBox, 1);
    EXPECT_EQ(Message(full), "Exceeded the number of allocated dynamic instance slots! Bump the maximum count "
                             "'kMaxDynamicInstanceSlots' in config.ini");
    EXPECT_EQ(m_manager.GetSlotCount(), 30u);
    ASSERT_EQ(m_manager.RemoveSlot(AssetSym("env/7"), kBox), kOk);
    EXPECT_EQ(Add("env/30", kBox, 1), kOk) << "a removal makes room";

    // The slot was removed just above, so a second removal is an error and not a silent success.
    const ErrCode missing = m_manager.RemoveSlot(AssetSym("env/7"), kBox);
    EXPECT_EQ(Message(missing), "Instance slot '" + Hex("env/7") + ":" + Hex("dyn/box") + "' not found!");

    // The table stays sorted by key.
    for (u32 i = 1; i < m_manager.GetSlotCount(); ++i)
    {
        const SDynInstanceSlot& a = m_manager.GetSlot(i - 1);
        const SDynInstanceSlot& b = m_manager.GetSlot(i);
        // The key is the group's value XORed with the asset's, the same value that instance
        // handles carry. The strict comparison also proves that no key occurs twice.
        EXPECT_LT(a.group.Value() ^ a.asset.Value(), b.group.Value() ^ b.asset.Value());
    }
}

TEST_F(DynInstanceManagerTest, AMissingAssetKeepsTheSlotRegisteredUntilRemoved)
{
    Create();
    // An error here does not mean that nothing was added: the slot is registered although its
    // asset cannot be found, and the caller has to remove it. A duplicate or a full table, by
    // contrast, leaves the slot count alone.
    EXPECT_NE(Add("env/a", AssetSym("dyn/missing"), 4), kOk);
    EXPECT_NE(m_manager.FindSlotIndex(AssetSym("env/a"), AssetSym("dyn/missing")), ~0u);
    EXPECT_EQ(m_manager.RemoveSlot(AssetSym("env/a"), AssetSym("dyn/missing")), kOk);
    EXPECT_EQ(m_manager.GetSlotCount(), 0u);
}

TEST_F(DynInstanceManagerTest, IndicesComeInOrderAndTheLastFreedFirst)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 3), kOk) << m_lastMessage;
    const CSymbol64 group = AssetSym("env/a");
    for (u64 i = 0; i < 3; ++i)
        EXPECT_EQ(m_manager.AllocateInstance(group, kBox).index, i);
    // All three indices are taken, so both fields of the handle come back as all ones. Asking for
    // an unknown group gives the same invalid index.
    const SDynInstanceHandle none = m_manager.AllocateInstance(group, kBox);
    EXPECT_EQ(none.index, ~0ull);
    EXPECT_EQ(none.slotKey, ~0ull);
    EXPECT_EQ(m_manager.AllocateInstance(AssetSym("env/none"), kBox).index, ~0ull);

    const u64 key = group.Value() ^ kBox.Value();
    // The return value is the number of instances still live in the slot, here 3 - 1 = 2. Index 1
    // is then the first to be handed out again.
    EXPECT_EQ(m_manager.FreeInstance({key, 1}), 2u);
    EXPECT_EQ(m_manager.AllocateInstance(group, kBox).index, 1u);
    // A default handle is invalid, and 0 is returned although three instances are live. So 0 can
    // mean either that nothing was freed or that the slot is now empty.
    EXPECT_EQ(m_manager.FreeInstance({}), 0u) << "the invalid index frees nothing";
    EXPECT_EQ(m_manager.GetSlot(0).pool.GetLiveCount(), 3u);

    // Freeing an index twice must not hand it to two owners.
    EXPECT_EQ(m_manager.FreeInstance({key, 2}), 2u);
    // The repeated free returns the unchanged count of 2. Were index 2 put on the free list twice,
    // the last allocation below would succeed instead of finding the slot full.
    EXPECT_EQ(m_manager.FreeInstance({key, 2}), 2u);
    EXPECT_EQ(m_manager.AllocateInstance(group, kBox).index, 2u);
    EXPECT_EQ(m_manager.AllocateInstance(group, kBox).index, ~0ull);
}

TEST(DynInstancePoolTest, TheHighestUsedIndexFollowsFrees)
{
    CGDynInstancePool pool;
    pool.Init(5);
    for (u64 i = 0; i < 5; ++i)
        EXPECT_EQ(pool.Take(), i);
    EXPECT_EQ(pool.Take(), ~0ull);
    EXPECT_TRUE(pool.Free(4));
    EXPECT_EQ(pool.GetHighestUsed(), 3u);
    EXPECT_TRUE(pool.Free(2));
    EXPECT_EQ(pool.GetHighestUsed(), 3u);
    // Freeing the highest index searches downwards for the next live one. With 4 and 2 already
    // free, freeing 3 passes over 2 and stops at 1; freeing 2 earlier changed nothing, since 3 was
    // still live above it.
    EXPECT_TRUE(pool.Free(3));
    EXPECT_EQ(pool.GetHighestUsed(), 1u) << "down past the free 2";
    // Index 3 is already free and 9 lies beyond the five entries. Both are refused, and the live
    // count stays at 2, for indices 0 and 1.
    EXPECT_FALSE(pool.Free(3));
    EXPECT_FALSE(pool.Free(9));
    EXPECT_EQ(pool.GetLiveCount(), 2u);
}

TEST_F(DynInstanceManagerTest, ThePreviousTransformIsTheLastWrite)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 2), kOk) << m_lastMessage;
    const SDynInstanceHandle h = m_manager.AllocateInstance(AssetSym("env/a"), kBox);
    m_manager.SetInstanceTransform(h, At(1.0f));
    m_manager.Upload();
    EXPECT_EQ(PrevPositionX(0), 1.0f) << "after allocation the first write is also the previous one";
    // Each write moves the current record into the previous one and then stores the new one. After
    // this write x = 2 is current and x = 1 previous. Upload only copies the pair and does not
    // advance the history.
    m_manager.SetInstanceTransform(h, At(2.0f));
    m_manager.Upload();
    EXPECT_EQ(PrevPositionX(0), 1.0f);
    EXPECT_EQ(DataWord(0, 0), std::bit_cast<u32>(2.0f));
    m_manager.SetInstanceTransform(h, At(3.0f));
    m_manager.Upload();
    EXPECT_EQ(PrevPositionX(0), 2.0f);
    // Two writes between uploads: the previous one is the second-to-last write, not the last upload's.
    m_manager.SetInstanceTransform(h, At(4.0f));
    m_manager.SetInstanceTransform(h, At(5.0f));
    m_manager.Upload();
    EXPECT_EQ(PrevPositionX(0), 4.0f);
    // No write between uploads: both records stay.
    m_manager.Upload();
    EXPECT_EQ(PrevPositionX(0), 4.0f);
    EXPECT_EQ(DataWord(0, 0), std::bit_cast<u32>(5.0f));

    // Writes through stale handles change nothing.
    EXPECT_EQ(m_manager.FreeInstance(h), 0u);
    m_manager.SetInstanceTransform(h, At(9.0f));
    EXPECT_EQ(m_manager.GetSlot(0).records[0].data.words[0], std::bit_cast<u32>(5.0f));
    ASSERT_EQ(m_manager.RemoveSlot(AssetSym("env/a"), kBox), kOk);
    // Now the slot itself is gone, so the key in the handle finds nothing and the write has to be
    // ignored.
    m_manager.SetInstanceTransform(h, At(9.0f));
}

// A write packs in place what the record packers make of the same transform, for values across the ranges the
// packing treats apart; the previous record is the write before's (the first write's own), and the caller's two
// unread words never reach the records.
TEST_F(DynInstanceManagerTest, WritesPackAsTheRecordPackersDo)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 1), kOk) << m_lastMessage;
    const SDynInstanceHandle h = m_manager.AllocateInstance(AssetSym("env/a"), kBox);
    const f32 values[] = {0.25f, -0.5f, 1e-6f, -0x1p-15f, 1.5f,  65519.0f, -65536.0f,      INFINITY,
                          NAN,   -0.0f, 7.0f,  0.999f,    -2.0f, 123.456f, 0x1.fffffep-16f};
    constexpr u32 kCount = sizeof(values) / sizeof(values[0]);
    SGDynInstanceData expectedPrevious{};
    // Each write starts one value further into the list, and the four fields start at different
    // offsets, so over the 15 writes every component receives every value. At write 14 the
    // rotation takes values 14, 0, 1 and 2.
    for (u32 i = 0; i < kCount; ++i)
    {
        SDynInstanceTransform t;
        for (u32 k = 0; k < 4; ++k)
        {
            t.rotation[k] = values[(i + k) % kCount];
            t.colour[k] = values[(i + 5 + k) % kCount];
        }
        for (u32 k = 0; k < 3; ++k)
        {
            t.position[k] = values[(i + 2 + k) % kCount];
            t.scale[k] = values[(i + 9 + k) % kCount];
        }
        t.flags[0] = 0x7F800000u;
        t.flags[1] = 0xFFFFFFFFu;
        SGDynInstanceSource source;
        // The copy relies on both structures having the same field layout, so a change to one has
        // to be made to the other.
        std::memcpy(&source, &t, sizeof source);
        SGDynInstanceData expected;
        // The constants have to equal those SetInstanceTransform packs with, as the whole records
        // are compared. The -1 stands for an instance without a probe.
        PackDynInstanceData(&expected, source, 0xFF, 0xFFFF, 0, -1, nullptr, 0xFFFFFFFFu);
        if (i == 0)
            expectedPrevious = expected;
        m_manager.SetInstanceTransform(h, t);
        const SDynInstanceRecords& records = m_manager.GetSlot(0).records[0];
        // Bytes are compared because the values include NaN, which never equals itself, and -0.0,
        // which would equal 0.0 as a float.
        EXPECT_EQ(std::memcmp(&records.data, &expected, sizeof expected), 0) << "write " << i;
        EXPECT_EQ(std::memcmp(&records.previous, &expectedPrevious, sizeof records.previous), 0) << "write " << i;
        expectedPrevious = expected;
    }
}

TEST_F(DynInstanceManagerTest, UploadPacksLiveInstancesInIndexOrder)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 4), kOk) << m_lastMessage;
    const CSymbol64 group = AssetSym("env/a");
    SDynInstanceHandle handles[4];
    for (u32 i = 0; i < 4; ++i)
    {
        handles[i] = m_manager.AllocateInstance(group, kBox);
        m_manager.SetInstanceTransform(handles[i], At(10.0f * static_cast<f32>(i)));
    }
    // Frees an instance from the middle, so the three live ones, 0, 2 and 3, have to close up into
    // records 0, 1 and 2 with x = 0, 20 and 30.
    m_manager.FreeInstance(handles[1]);
    m_manager.Upload();
    ASSERT_EQ(m_manager.GetUploadedCounts().size(), 1u);
    EXPECT_EQ(m_manager.GetUploadedCounts()[0], 3u);
    const f32 expected[3] = {0.0f, 20.0f, 30.0f};
    for (u32 r = 0; r < 3; ++r)
    {
        EXPECT_EQ(DataWord(r, 0), std::bit_cast<u32>(expected[r]));
        EXPECT_EQ(DataWord(r, 7), 0xFFFF00FFu) << "probe -1";
        EXPECT_EQ(DataWord(r, 10), 0xFFFFFFFFu);
    }
    // The centroid averages the live instances only: (0 + 20 + 30) / 3. The freed one at 10 is
    // left out.
    EXPECT_FLOAT_EQ(m_manager.GetSlot(0).centroid.x, 50.0f / 3.0f);
    EXPECT_EQ(m_manager.GetDrawEntryCount(), 1u) << "one sub-mesh";
    const SGDynInstanceOffsets& offsets = m_manager.GetDrawList().GetOffsets(0);
    EXPECT_EQ(offsets.count, 3u);
    // Eleven words of 4 bytes make the 44-byte record that DataWord steps by.
    EXPECT_EQ(offsets.wordsPerInstance, 11u);
    const std::vector<u8>* calls = CGsNullPlatform::ResourceBytes(m_manager.GetDrawCallBuffer().buffer);
    u32 call[3];
    std::memcpy(call, calls->data(), sizeof call);
    EXPECT_EQ(call[0], 0u);
    EXPECT_EQ(call[1], 6u) << "the mesh's index count";
}

TEST_F(DynInstanceManagerTest, TheMainJobQueuesTheUploadedSlotsOnly)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 2), kOk) << m_lastMessage;
    ASSERT_EQ(Add("env/b", kBox, 2), kOk) << m_lastMessage;
    m_manager.AllocateInstance(AssetSym("env/a"), kBox);
    // Both slots are registered but only env/a has an instance, so RenderMain queues a single
    // entry, working from what the last Upload found.
    m_manager.Upload();
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    m_manager.RenderMain(context);
    EXPECT_EQ(queue.entries.Count(), 1u) << "the slot with an instance, its main draw (no prepass)";
    EXPECT_EQ(m_manager.GetDrawList().GetDrawCount(), 1u);
    m_manager.FreeInstance({AssetSym("env/a").Value() ^ kBox.Value(), 0});
    // The upload has to be repeated for the free to show in the draws, and the queue is cleared so
    // that the entry from before is not counted again.
    m_manager.Upload();
    queue.Clear();
    m_manager.RenderMain(context);
    EXPECT_EQ(queue.entries.Count(), 0u);
}

TEST_F(DynInstanceManagerTest, TheEnginesRenderBuildQueuesThePublishedManagersDraws)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 2), kOk) << m_lastMessage;
    m_manager.AllocateInstance(AssetSym("env/a"), kBox);
    m_manager.Upload();
    CSceneContainer container;
    ASSERT_EQ(container.Init(1), kOk);
    CGRenderer renderer;
    ASSERT_EQ(renderer.Create(false), kOk);
    // Adds up the entries of all job records in use, so the result does not depend on which record
    // a draw ended up in.
    const auto queued = [&renderer]()
    {
        u64 entries = 0;
        const CGDrawJobPool& jobs = renderer.GetJobPool();
        for (u32 i = 0; i < jobs.GetUsedCount(); ++i)
            entries += jobs.GetRecords()[i]->entries.Count();
        return entries;
    };

    // Installed without a published manager: the build runs and queues nothing.
    InstallSceneRenderBuild(container.GetNodeTables());
    RunSceneRenderBuild(&renderer);
    EXPECT_EQ(queued(), 0u);

    // Published, its uploaded slot's main draw reaches a draw context.
    SetDynInstanceManager(&m_manager);
    // The pool keeps its entries between builds, so it is reset before each further build for the
    // count to cover that build alone.
    renderer.GetJobPool().ResetAll();
    RunSceneRenderBuild(&renderer);
    EXPECT_EQ(queued(), 1u) << "one sub-mesh, its main draw (no prepass)";

    // Uninstalled, nothing runs.
    InstallSceneRenderBuild(nullptr);
    renderer.GetJobPool().ResetAll();
    RunSceneRenderBuild(&renderer);
    EXPECT_EQ(queued(), 0u);
    // The published pointer refers to a member of this test's fixture, so it is withdrawn before
    // the fixture is destroyed.
    SetDynInstanceManager(nullptr);
    renderer.Release();
    container.Shutdown();
}

template <class T> T ValueAt(const u8* bytes, u64 offset)
{
    T value;
    // Copying the bytes avoids any demand on the alignment of the offset. T has to be a type that
    // can be copied bytewise.
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// A scene of the lighting lookups that holds one probe everywhere and no irradiance volume.
class COneProbeScene : public IGLightingScene
{
public:
    // The scene lies on layer bit 0, so a slot whose view mask is 2 does not see it.
    u32 GetLayerMask() const override { return 1; }
    const CMatrix44& GetWorldMatrix() const override { return m_world; }
    i32 FindReflectionProbe(const CVector3&, f32* best) const override
    {
        *best = 0.0f;
        // Probe 5 is returned for any position, and the same number has to turn up in the packed
        // record and in the slot's probe constants.
        return 5;
    }
    void QueryIrradiance(const CVector3&, f32*, f32*, i32* sample) const override { *sample = -1; }
    void FillLighting(i32, SGLightingRecord*) const override {}
    u32 GetEnvironmentIndex() const override { return 0xFFFFFFFFu; }
    const SGEnvironmentEntry* GetEnvironmentTable() const override { return nullptr; }
    u32 GetVolumeRecordCount() const override { return 0; }
    bool HasEnabledVolumeSet() const override { return false; }
    u32 AppendVolumes(SGVolumeRecord*, u16*, u32) const override { return 0; }
    const CResource* GetSceneResource() const override { return nullptr; }
    u16 GetSceneValue(CSymbol64) const override { return 0; }

private:
    CMatrix44 m_world{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
};

TEST_F(DynInstanceManagerTest, LightingJobsSetEachSlotsProbeAndQueueIdentityTransforms)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 2), kOk) << m_lastMessage;
    ASSERT_EQ(Add("env/b", kBox, 2), kOk) << m_lastMessage;
    // The table is ordered by key and not by the order of adding, so the indices are looked up
    // once both slots exist.
    const u32 a = m_manager.FindSlotIndex(AssetSym("env/a"), kBox);
    const u32 b = m_manager.FindSlotIndex(AssetSym("env/b"), kBox);
    m_manager.AllocateInstance(AssetSym("env/a"), kBox);
    m_manager.AllocateInstance(AssetSym("env/b"), kBox);
    COneProbeScene scene;
    CGSceneList scenes;
    scenes.AddScene(&scene);
    // Slot a sees the scene's layer, slot b does not: its probe stays none.
    m_manager.SetSlotViewMask(AssetSym("env/b"), kBox, 2);
    m_manager.ApplyReflectionProbes(a, scenes);
    m_manager.ApplyReflectionProbes(b, scenes);
    // No slot has index 99, so the call has to return without touching anything.
    m_manager.ApplyReflectionProbes(99, scenes);
    m_manager.UpdateIrradiance(a, scenes);
    // The probes have to be applied before this call, which packs them into the records. With one
    // instance in each slot, the slot index is also the record index that DataWord takes.
    m_manager.Upload();
    // Upload packs the slots in table order.
    EXPECT_EQ(DataWord(a, 7), 0xFFFF0005u) << "slot a's instance names probe 5";
    // The low half of word 7 tells the two apart: 0x0005 for probe 5 and 0x00FF for none.
    EXPECT_EQ(DataWord(b, 7), 0xFFFF00FFu) << "slot b's has none";
    EXPECT_EQ(ValueAt<u32>(m_manager.GetSlot(a).constants.GetProbeConstants(), 0), 5u);

    CGRenderer renderer;
    ASSERT_EQ(renderer.Create(false), kOk);
    // Run after the upload, this fills the object constants of each slot. The floats at bytes 0
    // and 4 are the first two of an identity matrix, 1 and 0.
    m_manager.ResetObjectTransforms(&renderer);
    EXPECT_EQ(ValueAt<f32>(m_manager.GetSlot(a).constants.GetObjectConstants(), 0), 1.0f) << "identity world";
    EXPECT_EQ(ValueAt<f32>(m_manager.GetSlot(b).constants.GetObjectConstants(), 4), 0.0f);
    renderer.Release();
}

TEST_F(DynInstanceManagerTest, TheBudgetCutsTheSlotThatCrossesItAndDropsLaterOnes)
{
    // The capacity given to Create is shared by all slots, whereas AddSlot's count belongs to one
    // slot. The two slots may therefore register 25010 instances between them, 10 more than one
    // upload can carry.
    Create(25000);
    ASSERT_EQ(Add("env/a", kBox, 25000), kOk) << m_lastMessage;
    ASSERT_EQ(Add("env/b", kBox, 10), kOk) << m_lastMessage;
    const u32 a = m_manager.FindSlotIndex(AssetSym("env/a"), kBox);
    const u32 b = m_manager.FindSlotIndex(AssetSym("env/b"), kBox);
    for (u32 i = 0; i < 25000; ++i)
        m_manager.AllocateInstance(AssetSym("env/a"), kBox);
    for (u32 i = 0; i < 10; ++i)
        m_manager.AllocateInstance(AssetSym("env/b"), kBox);
    m_manager.Upload();
    const std::vector<u32>& counts = m_manager.GetUploadedCounts();
    // The hashed keys decide which slot is packed first, so both orders are covered. With env/a
    // first it uses up all 25000; with env/b first its 10 leave 24990 for env/a.
    if (a < b)
    {
        EXPECT_EQ(counts[a], 25000u);
        EXPECT_EQ(counts[b], 0u) << "the later slot draws nothing this frame";
        // A slot that uploads nothing gets no offsets record either.
        EXPECT_EQ(m_manager.GetDrawList().GetOffsetsCount(), 1u);
    }
    else
    {
        EXPECT_EQ(counts[b], 10u);
        EXPECT_EQ(counts[a], 24990u) << "the slot that crosses the budget draws its first instances";
    }
}

TEST_F(DynInstanceManagerTest, WithoutSlotsNothingIsUploadedOrDispatched)
{
    Create();
    m_manager.Upload();
    EXPECT_EQ(m_manager.GetDrawEntryCount(), 0u);
    const CMatrix44 identity{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    const u32 view = 0;
    // Rendering one view with no slots has to be harmless: there are no draw entries, so no
    // dispatch is made.
    m_manager.Render(GetDefaultRawInterface(), 1, &view, &identity);
    EXPECT_EQ(m_manager.GetLastDispatchCount(), 0u);
}

TEST_F(DynInstanceManagerTest, TransparentMaterialsMakeASortedSlot)
{
    Create();
    ASSERT_EQ(Add("env/a", kBox, 1), kOk) << m_lastMessage;
    ASSERT_EQ(Add("env/a", kGlass, 1), kOk) << m_lastMessage;
    // Both slots share a group and differ in their asset, so the flag follows from the material of
    // the mesh and not from the group.
    EXPECT_EQ(m_manager.GetSlot(m_manager.FindSlotIndex(AssetSym("env/a"), kBox)).sorted, 0u);
    EXPECT_EQ(m_manager.GetSlot(m_manager.FindSlotIndex(AssetSym("env/a"), kGlass)).sorted, 1u);
    const SDynInstanceSlot& glass = m_manager.GetSlot(m_manager.FindSlotIndex(AssetSym("env/a"), kGlass));
    // Element 3 of the sphere is its radius. The box runs from -1 to 1 on each axis, so its
    // diagonal is the square root of 4 + 4 + 4 and the radius about 1.73.
    EXPECT_FLOAT_EQ(glass.sphere[3], std::sqrt(12.0f) / 2.0f) << "half the diagonal of the 2-unit box";
}

TEST(DynInstanceSortTest, PassCountsFollowTheBlocksOf512)
{
    // One pass sorts each block of 512, and another follows for every doubling needed to cover all
    // the blocks. 1025 elements make 3 blocks and need 1 + 2 = 3 passes; 2049 make 5 blocks and
    // need 1 + 3 = 4. Zero elements need none.
    const std::pair<u32, u32> cases[] = {{0, 0},    {1, 1},    {500, 1},  {512, 1},  {513, 2},  {1000, 2},
                                         {1024, 2}, {1025, 3}, {2000, 3}, {2048, 3}, {2049, 4}, {4096, 4}};
    for (const auto& [n, passes] : cases)
        EXPECT_EQ(CGDynInstanceManager::SortPassCount(n), passes) << n;
}
} // namespace
} // namespace NZyrEngine
