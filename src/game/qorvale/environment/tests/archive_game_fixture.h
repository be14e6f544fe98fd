// A running game without graphics (a synthetic run) whose data root is a scratch copy of the game's own data, for
// tests that load physics archives through the engine's archive loader: write archives into DataRoot() with
// WritePhysicsArchive and send assets to them with SetAssetTable. The test program defines ZYR_SOURCE_DB_DIR.
#pragma once

#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_scene_link.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "json/json.h"
#include "nodes/model_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace NZyrQorTest
{
class CQorArchiveGameTest : public CQorGameSuiteTest
{
protected:
    void SetUp() override
    {
        CQorGameSuiteTest::SetUp();
        SetSourceDbRoot(ZYR_SOURCE_DB_DIR);
        // The game's own data (its engine archive) in a scratch data root.
        const std::string root = DataRoot();
        std::filesystem::create_directories(root);
        std::string engineData = m_pathDb->roots[NZyrEngine::kRootDataBuild];
        std::replace(engineData.begin(), engineData.end(), '\\', '/');
        std::filesystem::copy(engineData, root, std::filesystem::copy_options::recursive);
        NZyrEngine::CopyString512(m_pathDb->roots[NZyrEngine::kRootDataBuild], root.c_str());
        NZyrEngine::CopyString512(m_pathDb->roots[NZyrEngine::kRootDataWin7], (root + "/win7").c_str());
        NZyrEngine::ResetEntityHooks();
        m_game.GetMainArgs().Parse("qorclient -synthetic_test");
        ASSERT_EQ(NZyrEngine::CQorvale::Initialize(&m_game, 0, 0, 1), NZyrEngine::kOk)
            << CLogCapture::All(NZyrEngine::kLogError);
    }
    void TearDown() override
    {
        NZyrEngine::SetQorSceneLink(nullptr);
        NZyrEngine::SetModelSceneFactory(nullptr);
        NZyrEngine::GetQorGameState().graphics = 0;
        NZyrEngine::GetQorGameState().assetTable = nullptr;
        m_assetTable.reset();
        EXPECT_EQ(m_game.Shutdown(), NZyrEngine::kOk);
        NZyrEngine::ResetEntityHooks();
        CQorGameSuiteTest::TearDown();
    }
    // The scratch data root the archives go to.
    std::string DataRoot() const { return m_scratch / "data"; }
    // Makes the game's asset table the JSON text (the table lives in the game's memory: it goes before the game).
    void SetAssetTable(const char* text)
    {
        m_assetTable.emplace();
        ASSERT_EQ(m_assetTable->ParseText(text, std::strlen(text)), NZyrEngine::kOk);
        NZyrEngine::GetQorGameState().assetTable = &*m_assetTable;
    }

    NZyrEngine::CQorvale m_game;
    std::optional<NZyrEngine::CJson> m_assetTable;
};
} // namespace NZyrQorTest
