#pragma once

#include "containers/error.h"
#include "containers/logging.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_resources.h"
#include "gs/tests/asset_table.h"
#include "gs_test_support.h"
#include "io/mem_stream.h"
#include "os/asset_selection.h"
#include "os/path_db.h"
#include "resource/factory_registry.h"
#include "resource/resource_loader.h"
#include "resource/resource_table.h"
#include "tools/gfx_writer/gfx_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NZyrEngine
{
// Lines logged while a test runs (every level).
inline std::vector<std::pair<u32, std::string>>& CapturedLog()
{
    static std::vector<std::pair<u32, std::string>> lines;
    return lines;
}

// Graphics started on the null device with the graphics classes installed, a path database whose data root is a
// fresh temporary folder, and a test asset table selected on the thread. Textures load whole; by default a
// missing mip is fatal, as before the game changes it.
class CGraphicsAssetTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        char folder[] = "/tmp/zyr_gs_assets_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_root = folder;
        m_previousDb = GetPathDb();
        m_db.InitRoots("");
        std::snprintf(m_db.roots[kRootDataWin7], kPathCapacity, "%s/", folder);
        SetPathDb(&m_db);
        m_previousRegistry = GetFactoryRegistry();
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        InstallGraphicsResourceClasses();
        m_previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &m_table});
        SetTextureStreaming(0, 1);
        CapturedLog().clear();
        m_log = AttachLoggingData(0, nullptr);
        if (m_log != nullptr)
            m_log->AddSink(&Capture, 0xF);
        StartWithOneOutput();
    }
    void TearDown() override
    {
        m_table.ReleaseAll();
        if (m_log != nullptr)
            ReleaseLoggingData();
        SetCurrentAssetSelection(m_previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(m_previousRegistry);
        m_registry.reset();
        SetPathDb(m_previousDb);
        SetTextureStreaming(0, 1);
        std::system(("rm -rf '" + m_root + "'").c_str());
        CNullGraphicsTest::TearDown();
    }
    static void Capture(u32 level, u64, const char* text) { CapturedLog().emplace_back(level, text); }
    // True when a line logged at level holds fragment.
    static bool Logged(u32 level, const char* fragment)
    {
        for (const auto& line : CapturedLog())
            if (line.first == level && line.second.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    CTestAssetTable m_table;
    CPathDb m_db;
    CPathDb* m_previousDb = nullptr;
    CFactoryRegistry* m_previousRegistry = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
    SAssetSelection m_previousSelection;
    CLoggingData* m_log = nullptr;
    std::string m_root;
};

// A resource of class T loaded directly from bytes the helper keeps.
template <class T> struct SLoadedAsset
{
    CGfxBytes primary;
    CGfxBytes gpu;
    CMemStream streams[kAssetVariantCount];
    T resource;

    ErrCode Load(CSymbol64 asset = CSymbol64(0x1234))
    {
        resource.SetAssetSymbol(asset);
        if (!primary.empty())
            streams[0].Bind(primary.data(), primary.size(), true);
        if (!gpu.empty())
            streams[1].Bind(gpu.data(), gpu.size(), true);
        return resource.Load(streams);
    }
};

// An irradiance volume: a cube of the given half size at x, with its type and first texture index.
inline SGfxIrradianceVolume VolumeBox(f32 x, f32 half, u32 type, u64 first)
{
    SGfxIrradianceVolume v;
    v.position[0] = x;
    v.halfExtents[0] = v.halfExtents[1] = v.halfExtents[2] = half;
    v.type = type;
    v.firstTexture = first;
    return v;
}
} // namespace NZyrEngine
