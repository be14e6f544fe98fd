// The scene fixture as the tools ship it: `zyr_scene_tool fixture-assets` writes a level and an actor with their
// companion assets, `zyr_archive_tool` packs them into the archive "scene_fixture", and the engine's archive
// loader loads it; the scenes then load, activate on the recording null device, deactivate and unload from it.
// The default data's model archives load their models' scenes the same way.
#include "archive/tests/archive_test_support.h"
#include "gs/draw_data_set.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_scene.h"
#include "gs/graphics_system.h"
#include "gs/model_scene.h"
#include "gs/platform/null_device.h"
#include "gs/render_settings.h"
#include "gs/texture_streamer.h"
#include "tools/archive_writer/archive_script.h"
#include "tools/scene_writer/scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace NZyrEngine
{
namespace
{
CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture's materials have no shader sets: their draws are accepted without preparing them.
ErrCode AcceptBinding(CGDrawBinding*, const CGDrawPacket&)
{
    return kOk;
}

class SceneArchiveTest : public CArchiveFixture
{
protected:
    void SetUp() override
    {
        CArchiveFixture::SetUp();
        InstallGraphicsResourceClasses();
        GetRenderSettings() = SRenderSettings{};
        GetRenderSettings().preset.prepass = 0;
        SetGraphicsPlatform(&m_null);
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        m_null.AddAdapter("Test GPU", 0x10DE, 0x2000);
        m_null.AddMode(0, 0, 1280, 720, 60, 1);
        ASSERT_EQ(InitGraphicsSystem(), kOk);
        SetTextureStreaming(0, 1);
        SetDrawBindingBuilder(&AcceptBinding);
    }
    void TearDown() override
    {
        SetDrawBindingBuilder(nullptr);
        EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        EXPECT_EQ(m_null.LiveObjects(), 0) << "a device object outlived the shutdown";
        GetRenderSettings() = SRenderSettings{};
        UninstallGraphicsResourceClasses();
        CArchiveFixture::TearDown();
    }

    // Runs the two tools: the fixture's files into a folder of the scratch root, the archive into the root.
    void BuildArchive()
    {
        const std::string files = scratch.Path() + "/fixture_files";
        ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
        const std::string write = std::string(ZYR_SCENE_TOOL) + " fixture-assets '" + files + "'";
        ASSERT_EQ(std::system(write.c_str()), 0) << write;
        const std::string pack = std::string(ZYR_ARCHIVE_TOOL) + " '" + files + "/scene_fixture.txt' --root '" +
                                 scratch.Path() + "' > /dev/null";
        ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
    }

    // The message of a failure's error record ("" for success).
    std::string Message(ErrCode code)
    {
        CBaseErr* record = code != kOk ? Record(code) : nullptr;
        return record != nullptr ? record->GetMessage() : "";
    }

    CGsNullPlatform m_null;
};

TEST_F(SceneArchiveTest, TheToolsFixtureLevelAndActorLoadFromTheArchiveAndLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(BuildArchive());
    CArchiveResource* archive = LoadArchive(kFixtureArchive);
    ASSERT_NE(archive, nullptr);
    const i64 live = m_null.LiveObjects();
    {
        CArchiveSelect select(&archive->archive);
        CGScene level;
        ASSERT_EQ(level.Load(Sym(kFixtureLevel), 1), kOk);
        const ErrCode activated = level.Activate();
        ASSERT_EQ(activated, kOk) << (Record(activated) != nullptr ? Record(activated)->GetMessage() : "");
        EXPECT_EQ(level.GetActivationState(), kSceneActive);
        EXPECT_EQ(level.GetMeshCount(), 2u) << "a plain and a skinned quad";
        EXPECT_EQ(level.GetMaterialCount(), 1u);
        ASSERT_EQ(level.GetLightCount(), 3u);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_EQ(level.GetLight(i).lightSlot, static_cast<i32>(i)) << i;
        // Only the directional light (flag bit 20) may be the main light.
        const CVector3 sun{0, 50, 0}, point{0, 2, 0};
        level.SelectMainLightSlot(nullptr, &sun);
        EXPECT_EQ(level.GetLightSlot(), 2);
        level.SelectMainLightSlot(nullptr, &point);
        EXPECT_EQ(level.GetLightSlot(), 7);
        // Two box probes bound from the probe asset.
        EXPECT_TRUE(level.GetProbeSet().IsBoundFromResource());
        EXPECT_EQ(level.GetProbeSet().GetBoxBuffer().count, 2u);
        // The light-map entry's slot 0 texture is loaded; cull cell 1 turns scene set 1 on in every viewport.
        ASSERT_EQ(level.GetLightMapTable().entries, 1u);
        EXPECT_TRUE(level.GetLightMapTable().textures[0].IsLoaded());
        ASSERT_GT(level.GetSceneSetMasks().Count(), 0u);
        for (u64 v = 0; v < level.GetSceneSetMasks().Count(); ++v)
            EXPECT_EQ(level.GetSceneSetMasks()[v].words[0], 2u) << v;
        // One decal in each list: only the texture decal names something the level has.
        ASSERT_EQ(level.GetDecalBindings().Count(), 1u);
        ASSERT_EQ(level.GetTextureDecalBindings().Count(), 1u);
        ASSERT_EQ(level.GetEffectDecalBindings().Count(), 1u);
        EXPECT_EQ(level.GetDecalBindings()[0].first, nullptr);
        EXPECT_NE(level.GetTextureDecalBindings()[0].first, nullptr);
        EXPECT_EQ(level.GetEffectDecalBindings()[0].first, nullptr);

        CGScene actor;
        actor.SetActor(true);
        ASSERT_EQ(actor.Load(Sym(kFixtureActor), 1), kOk);
        ASSERT_EQ(actor.Activate(), kOk);
        EXPECT_EQ(actor.GetLocalSphere().centre.z, 3.0f) << "the bounds shape's box at (1, 2, 3)";
        EXPECT_NEAR(actor.GetLocalSphere().radius, std::sqrt(0.25f + 2.25f + 6.25f), 1e-5f);
        EXPECT_EQ(actor.GetMeshCount(), 0u);

        for (CGScene* scene : {&actor, &level})
        {
            ASSERT_EQ(scene->Deactivate(), kOk);
            ASSERT_EQ(scene->Unload(1), kOk);
        }
    }
    EXPECT_EQ(m_null.LiveObjects(), live);
    Unload(archive);
}

// The program's default model archives as their description packs them (their physics assets, which this library
// does not read, left out): each model's scene loads with its companions and activates on the null device, and
// loads graphics-less, with the physics asset flag and a bounds box round the model's physics shape.
TEST_F(SceneArchiveTest, TheDefaultDataModelsLoadTheirScenesWithAndWithoutGraphics)
{
    const std::string data = std::string(ZYR_PROJECT_DIR) + "/data";
    std::istringstream lines(ReadFile(data + "/game_assets.txt"));
    std::string description, line;
    while (std::getline(lines, line))
        if (line.find("CPhysicsResource") == std::string::npos)
            description += line + "\n";
    std::string summary;
    ASSERT_EQ(RunArchiveScript(description, data, scratch.Path(), &summary), kOk) << summary;
    struct SCase
    {
        const char* model;
        CVector3 centre;
        CVector3 half;
    };
    const SCase cases[] = {{"t_arena", {0, 0.5f, 0}, {6, 0.5f, 6}},
                           {"t_arena_rim", {0, 0.5f, 0}, {6, 0.5f, 6}},
                           {"t_player", {0, 0, 0}, {0.5f, 0.5f, 0.5f}}};
    constexpr u32 kAssetFlagPhysics = 0x2;
    for (const SCase& c : cases)
    {
        CArchiveResource* archive = LoadArchive(c.model);
        ASSERT_NE(archive, nullptr) << c.model;
        const i64 live = m_null.LiveObjects();
        {
            CArchiveSelect select(&archive->archive);
            for (bool graphicsLess : {false, true})
            {
                CGModelScene scene;
                scene.SetGraphicsLess(graphicsLess);
                const ErrCode loaded = scene.Load(Sym(c.model), 1);
                EXPECT_EQ(loaded, kOk) << c.model << graphicsLess << " " << Message(loaded);
                const ErrCode activated = loaded == kOk ? scene.Init(0, 0, 0.0f) : loaded;
                EXPECT_EQ(activated, kOk) << c.model << graphicsLess << " " << Message(activated);
                if (activated != kOk)
                    continue;
                EXPECT_EQ(scene.GetAssetFlags(), kAssetFlagPhysics) << c.model;
                if (scene.GetBoxShape() == nullptr)
                    ADD_FAILURE() << c.model << ": no bounds box";
                else
                {
                    EXPECT_EQ(scene.GetBoxShape()->scale.x, c.half.x) << c.model;
                    EXPECT_EQ(scene.GetBoxShape()->scale.y, c.half.y) << c.model;
                }
                // The box as the model's local box: its top is the shape's centre plus its half height.
                EXPECT_EQ(scene.GetLocalBox().maximum.y, c.centre.y + c.half.y) << c.model;
                EXPECT_NEAR(scene.GetLocalSphere().radius, Length(c.half), 1e-5f) << c.model;
                EXPECT_EQ(scene.GetRenderModel() == nullptr, graphicsLess) << c.model;
                EXPECT_EQ(scene.Deactivate(), kOk);
                EXPECT_EQ(scene.Unload(1), kOk);
            }
        }
        EXPECT_EQ(m_null.LiveObjects(), live) << c.model;
        Unload(archive);
    }
}
} // namespace
} // namespace NZyrEngine
