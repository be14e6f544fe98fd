/*
 * Hand-built banks of effect and feedback items are loaded here, and the objects they leave in the
 * object index are checked field by field. The effect tests go through LoadItems, which keeps the
 * bank bytes in m_banks and notes successful loads in m_loaded, so that TearDown can unload them.
 * Parameter objects are made by MakeParams, filled by InitParams and destroyed by TermParams.
 * These share the g_liveParams counter, which shows whether a failed or unloaded effect gave its
 * object back. The hooks have to stay installed until the banks are unloaded and the engine is
 * down.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/hierarchy/feedback_items.h"
#include "engine/soundengine/hierarchy/fx_object.h"
#include "tools/bank_writer/fx_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace NZyrEngine
{
namespace
{
// A parameter object of our own: it keeps the block it was initialised with.
struct STestParams
{
    std::vector<u8> block;
};
// Raised by MakeParams and lowered by TermParams. It is a global because both are plain function
// pointers with no fixture to reach.
int g_liveParams = 0;

void* MakeParams(void*)
{
    ++g_liveParams;
    return new STestParams;
}
void* MakeInstance(void*) { return nullptr; }
// A block starting with 0xFF fails its initialisation with 31.
AuResult InitParams(void*, void* params, const void* block, u32 size)
{
    // The size is tested before the first byte is read, so an empty block is accepted and leaves
    // an empty vector.
    const auto* bytes = static_cast<const u8*>(block);
    if (size != 0 && bytes[0] == 0xFF)
        return kAuInvalidParameter;
    static_cast<STestParams*>(params)->block.assign(bytes, bytes + size);
    return kAuSuccess;
}
void TermParams(void*, void* params)
{
    --g_liveParams;
    delete static_cast<STestParams*>(params);
}
const AuFxParamHooks kHooks{nullptr, &InitParams, &TermParams};
// The key must be built from the same three numbers that SetUp passes to RegisterPlugin, or the
// effects would count as having an unknown plug-in.
constexpr u32 kPlugin = AuPluginKey(3, 0, 0x77);

class FxObjects : public AuBankFixture
{
protected:
    void SetUp() override
    {
        AuBankFixture::SetUp();
        g_liveParams = 0;
        ASSERT_EQ(AuPluginRegistry::RegisterPlugin(3, 0, 0x77, &MakeInstance, &MakeParams), kAuSuccess);
        AuSetFxParamHooks(&kHooks);
    }
    // The order matters: unloading releases the effects while TermParams is still hooked up, and
    // the base tear-down may release more. Only then are the hooks removed and the counter read.
    void TearDown() override
    {
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        AuBankFixture::TearDown();
        AuSetFxParamHooks(nullptr);
        EXPECT_EQ(g_liveParams, 0) << "every parameter object is destroyed";
    }
    // Bank ids follow the number of banks built so far: the first is 1, the next 2. A failed load
    // uses up its id as well, but it is not entered in m_loaded, so TearDown does not try to
    // unload it.
    AuResult LoadItems(const std::vector<BW::SItem>& items)
    {
        const u32 bankId = static_cast<u32>(m_banks.size() + 1);
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        const AuResult result = Load(m_banks.back());
        if (result == kAuSuccess)
            m_loaded.push_back({bankId, m_banks.back().Data()});
        return result;
    }
    // The reference taken by the look-up is dropped before returning, so the pointer is good only
    // while something else, here the loaded bank, holds the object. The caller must pass one of
    // the effect kinds for the cast to hold. Null means that the table has no such id.
    static CAuFxBase* Find(EAuIndexKind kind, u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->Table(kind).GetAndAddRef(id);
        if (found)
            found->Release();
        return static_cast<CAuFxBase*>(found);
    }
    // A deque does not move its elements on push_back, so the Data() pointers kept in m_loaded
    // stay valid as more banks are added.
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<std::pair<u32, const void*>> m_loaded;
};

// Copies the bit pattern without converting the number, so 1.0f becomes 0x3F800000.
u32 Bits(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

TEST_F(FxObjects, LoadPluginMediaCurvesAndProperties)
{
    BW::SFx fx;
    fx.id = 0x41;
    fx.pluginId = kPlugin;
    fx.block = {1, 2, 3};
    fx.media = {{0, 0x501}, {1, 0x502}, {0, 0x503}};
    // The first and third entries agree in 3 and 0x900 and differ in their game parameter, 7
    // against 9. The second has a target and curve of its own and no points at all.
    fx.curves = {{7, 0, 0, 3, 0x900, 0, {{Bits(0), Bits(1), 4}, {Bits(100), Bits(2), 4}}},
                 {8, 2, 0, 4, 0x901, 0, {}},
                 {9, 0, 0, 3, 0x900, 0, {{Bits(0), Bits(5), 4}}}};
    // Property 2 comes twice, with 1.0f for property 5 in between; the later 0.25f is the one read
    // back below.
    fx.properties = {{2, 0.5f}, {5, 1.0f}, {2, 0.25f}};
    BW::SFx none;
    none.id = 0x41;
    ASSERT_EQ(LoadItems({{BW::kItemFxShareSet, BW::FxPayload(fx)}, {BW::kItemCustomFx, BW::FxPayload(none)}}),
              kAuSuccess);
    CAuFxBase* shareSet = Find(EAuIndexKind::FxShareSet, 0x41);
    CAuFxBase* custom = Find(EAuIndexKind::CustomFx, 0x41);
    ASSERT_NE(shareSet, nullptr);
    ASSERT_NE(custom, nullptr) << "a share set and a custom effect of one id coexist";
    EXPECT_TRUE(shareSet->IsShareSet());
    EXPECT_FALSE(custom->IsShareSet());

    ASSERT_NE(shareSet->ParameterObject(), nullptr);
    EXPECT_EQ(static_cast<STestParams*>(shareSet->ParameterObject())->block, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(shareSet->PluginId(), kPlugin);
    EXPECT_EQ(shareSet->MediaCount(), 2u);
    EXPECT_EQ(shareSet->Media(0), 0x503u) << "a repeated slot keeps the later media";
    EXPECT_EQ(shareSet->Media(1), 0x502u);
    ASSERT_EQ(shareSet->CurveCount(), 2u) << "a repeated (target, curve) replaces the earlier entry";
    // Parameter 7's entry is gone and its replacement stands behind 8, not in the old place, so
    // the order is 8, 9.
    EXPECT_EQ(shareSet->Curve(0).gameParameterId, 8u);
    EXPECT_EQ(shareSet->Curve(0).curve->Count(), 0u);
    EXPECT_EQ(shareSet->Curve(1).gameParameterId, 9u);
    EXPECT_EQ(shareSet->Curve(1).curve->Count(), 1u);
    f32 value = 0;
    ASSERT_TRUE(shareSet->PropertyValue(2, &value));
    EXPECT_EQ(value, 0.25f);
    EXPECT_FALSE(shareSet->PropertyValue(3, &value));

    EXPECT_EQ(custom->ParameterObject(), nullptr) << "plug-in -1 has no parameter object";
    EXPECT_EQ(custom->PluginId(), CAuFxBase::kNoPlugin);
    // Two effects are loaded but only the share set names a plug-in, hence one live object.
    EXPECT_EQ(g_liveParams, 1);
}

TEST_F(FxObjects, UnknownPluginsFailedInitialisationAndCutRecords)
{
    BW::SFx unknown;
    unknown.id = 0x51;
    // 0x78 is not registered by SetUp. Such an effect still loads, just without a parameter
    // object.
    unknown.pluginId = AuPluginKey(3, 0, 0x78);
    ASSERT_EQ(LoadItems({{BW::kItemCustomFx, BW::FxPayload(unknown)}}), kAuSuccess);
    ASSERT_NE(Find(EAuIndexKind::CustomFx, 0x51), nullptr);
    EXPECT_EQ(Find(EAuIndexKind::CustomFx, 0x51)->ParameterObject(), nullptr);

    BW::SFx failing;
    failing.id = 0x52;
    failing.pluginId = kPlugin;
    failing.block = {0xFF};
    // InitParams refuses the 0xFF block, and its result comes back as the result of the whole
    // load.
    EXPECT_EQ(LoadItems({{BW::kItemCustomFx, BW::FxPayload(failing)}}), kAuInvalidParameter);
    EXPECT_EQ(Find(EAuIndexKind::CustomFx, 0x52), nullptr);
    EXPECT_EQ(g_liveParams, 0) << "the failed parameter object is destroyed";

    BW::SFx cut;
    cut.id = 0x53;
    cut.curves = {{7, 0, 0, 3, 0x900, 0, {{Bits(0), Bits(1), 4}}}};
    std::vector<u8> payload = BW::FxPayload(cut);
    // The bank is built from the shortened payload, so the bytes run out while the effect record
    // itself is being read.
    payload.resize(payload.size() - 6);
    EXPECT_EQ(LoadItems({{BW::kItemFxShareSet, payload}}), kAuInvalidFile);
    EXPECT_EQ(Find(EAuIndexKind::FxShareSet, 0x53), nullptr);
}
TEST_F(FxObjects, FeedbackBusesAndNodes)
{
    BW::SSound first;
    first.sourceId = 0x61;
    BW::SSound second;
    second.sourceId = 0x62;
    BW::SSound node;
    node.outputBus = 0x31;
    BW::SBus audioMaster;
    audioMaster.id = 0x21;
    BW::SBus feedbackMaster;
    feedbackMaster.id = 0x31;
    BW::SBus feedbackOther;
    feedbackOther.id = 0x32;
    // The feedback bus 0x31 comes first, ahead of the audio bus 0x21, so that it would be the one
    // to head the audio output if the two kinds were mixed up. The node comes last because it
    // names bus 0x31 as its output.
    ASSERT_EQ(LoadItems({{BW::kItemFeedbackBus, BW::BusPayload(feedbackMaster)},
                         {BW::kItemBus, BW::BusPayload(audioMaster)},
                         {BW::kItemFeedbackBus, BW::BusPayload(feedbackOther)},
                         {BW::kItemFeedbackNode, BW::FeedbackNodePayload(0x41, {{1, 2, -3.0f, first},
                                                                                {4, 5, 0.0f, second},
                                                                                {7, 8, -6.0f, first}},
                                                                         node)}}),
              kAuSuccess);
    CAuFeedbackBus* master = CAuFeedbackBus::GetMasterFeedbackBus();
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->Id(), 0x31u) << "the first feedback bus made is the master";
    // Gives back the reference from the getter. The loaded bank keeps the bus alive, so the
    // pointer can still be compared below.
    master->Release();
    CAuBus* audio = CAuBus::PrimaryMaster();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->Id(), 0x21u) << "a feedback bus never heads the audio output";
    EXPECT_EQ(CAuBus::SecondaryMaster(), nullptr) << "nor becomes its second master";

    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(0x41, false);
    ASSERT_NE(found, nullptr);
    auto* feedbackNode = static_cast<CAuFeedbackNode*>(found);
    EXPECT_EQ(feedbackNode->Category(), AuNodeCategory_FeedbackNode);
    // Three sources go in, 0x61, 0x62 and 0x61 again. The third changes the first entry's offset
    // from -3 to -6 and leaves its company at 1, not 7.
    ASSERT_EQ(feedbackNode->SourceCount(), 2u) << "a repeated source id keeps one entry";
    EXPECT_EQ(feedbackNode->Source(0).source.sourceId, 0x61u);
    EXPECT_EQ(feedbackNode->Source(0).companyId, 1u) << "the repeated entry's device is ignored";
    EXPECT_EQ(feedbackNode->Source(0).volumeOffset, -6.0f) << "but its volume offset applies";
    EXPECT_EQ(feedbackNode->Source(1).deviceId, 5u);
    EXPECT_EQ(feedbackNode->OutputBus(), master) << "the node block follows the sources";
    found->Release();

    // A record cut inside its sources fails the item and leaves nothing.
    std::vector<u8> cut = BW::FeedbackNodePayload(0x42, {{1, 2, 0.0f, first}});
    cut.resize(20);
    EXPECT_EQ(LoadItems({{BW::kItemFeedbackNode, cut}}), kAuInvalidFile);
    // Null is expected, so there is no reference to release.
    EXPECT_EQ(g_auObjectIndex->GetNodeAndAddRef(0x42, false), nullptr);
}
} // namespace
} // namespace NZyrEngine
