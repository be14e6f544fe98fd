#include "game/qorvale/environment/qor_sound_scene_link.h"

#include "containers/error.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_resources.h"
#include "gs/testing/memory_asset_table.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/scene_writer/scene_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kLevel(CSymbol64::HashString("levels/preview_arena"));

// One placed-model record as the scene asset stores it.
void AppendPlacedModel(CGfxBytes* out, CSymbol64 asset, const CVector4& rotation, const CVector3& position)
{
    u8 record[40] = {};
    const u64 symbol = asset.Value();
    const f32 words[7] = {rotation.x, rotation.y, rotation.z, rotation.w, position.x, position.y, position.z};
    std::memcpy(record, &symbol, 8);
    std::memcpy(record + 8, words, sizeof(words));
    out->insert(out->end(), record, record + sizeof(record));
}

// The graphics resource classes in a registry of the test's own and scene assets in memory, selected on the thread.
class QorSoundSceneLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previousRegistry = GetFactoryRegistry();
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        InstallGraphicsResourceClasses();
        m_previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &m_table});
    }
    void TearDown() override
    {
        m_table.ReleaseAll();
        SetCurrentAssetSelection(m_previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(m_previousRegistry);
        m_registry.reset();
    }

    CMemoryAssetTable m_table;
    CFactoryRegistry* m_previousRegistry = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
    SAssetSelection m_previousSelection;
};

// The models a level's scene places come back in the scene's order with their assets, rotations and positions,
// from the scene asset alone; the scene is given back after the read.
TEST_F(QorSoundSceneLinkTest, TheLevelsPlacedModelsComeFromItsSceneAsset)
{
    const CSymbol64 ball(CSymbol64::HashString("t_ball"));
    const CSymbol64 power(CSymbol64::HashString("t_power"));
    const CVector4 turned = {0.0f, 0.70710678f, 0.0f, 0.70710678f};
    SGfxScene scene;
    AppendPlacedModel(&scene.records40, ball, kQuatIdentity, {2.0f, 0.5f, 1.0f});
    AppendPlacedModel(&scene.records40, power, turned, {-2.0f, 0.0f, -3.5f});
    m_table.Add(CGSceneResource::kTypeSymbol, kLevel, WriteScene(scene).bytes);

    std::vector<SQorSceneInstanceRecord> records(5);
    ASSERT_EQ(GetSoundSceneLink().ReadSceneInstances(kLevel, &records), kOk);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].asset, ball);
    EXPECT_EQ(records[0].rotation.w, 1.0f);
    EXPECT_EQ(records[0].position.x, 2.0f);
    EXPECT_EQ(records[0].position.y, 0.5f);
    EXPECT_EQ(records[0].position.z, 1.0f);
    EXPECT_EQ(records[1].asset, power);
    EXPECT_EQ(records[1].rotation.y, turned.y);
    EXPECT_EQ(records[1].rotation.w, turned.w);
    EXPECT_EQ(records[1].position.x, -2.0f);
    EXPECT_EQ(records[1].position.z, -3.5f);
    EXPECT_EQ(m_table.HeldCount(), 0u) << "the scene is given back after the read";
}

// A scene that places nothing gives no records; a level without a scene asset is an error with the records
// emptied.
TEST_F(QorSoundSceneLinkTest, AnEmptySceneGivesNoneAndAMissingOneIsAnError)
{
    m_table.Add(CGSceneResource::kTypeSymbol, kLevel, WriteScene(SGfxScene()).bytes);
    std::vector<SQorSceneInstanceRecord> records(3);
    EXPECT_EQ(GetSoundSceneLink().ReadSceneInstances(kLevel, &records), kOk);
    EXPECT_TRUE(records.empty());

    records.resize(3);
    ErrCode missing = GetSoundSceneLink().ReadSceneInstances(CSymbol64(CSymbol64::HashString("levels/none")), &records);
    EXPECT_NE(missing, kOk);
    ReleaseError(&missing);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(m_table.HeldCount(), 0u);
}
} // namespace
