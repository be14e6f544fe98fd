/*
 * Gives each test an engine environment of its own. SetUp swaps in a private factory registry and
 * asset selection, resets the render settings and starts the graphics system; TearDown shuts it
 * down and puts the earlier registry and selection back. Both are process-wide state, so a derived
 * fixture must call these two methods, its own set-up after the base's and its own clean-up before
 * it.
 */
#pragma once

// A fixture on the offscreen OpenGL device whose asset table holds the engine's own pass assets (as our tool
// writes them) and an offscreen canvas; skipped without an OpenGL 4.5 device.
#include "gs_asset_test_support.h"

#include "gs/tests/gl_canvas_support.h"
#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
class CGlEngineAssetsTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_previousRegistry = GetFactoryRegistry();
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        InstallGraphicsResourceClasses();
        m_previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &m_table});
        AddEnginePassAssets(&m_table);
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            // GTEST_SKIP returns at once, so the error has to be released first.
            ReleaseError(&code);
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_started = true;
    }
    void TearDown() override
    {
        SafeRelease(&m_white);
        if (m_started)
        {
            EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
            // Canvas and assets go while the graphics system still runs.
            m_table.ReleaseAll();
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        // After a skip the block above did not run, so this call empties the table.
        m_table.ReleaseAll();
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        SetCurrentAssetSelection(m_previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(m_previousRegistry);
        m_registry.reset();
        CErrorDbTest::TearDown();
    }

    CTestAssetTable m_table;
    CFactoryRegistry* m_previousRegistry = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
    SAssetSelection m_previousSelection;
    COffscreenCanvas m_canvas;
    IGsView* m_white = nullptr;
    bool m_started = false;
};
} // namespace NZyrEngine
