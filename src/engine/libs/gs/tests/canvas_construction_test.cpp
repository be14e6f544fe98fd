// What a canvas holds before graphics start: no GPU object, no pass, the render-target pool's reserved room, the
// GPU particle renderer's named shader tables and empty bounds; destroyed unused, it releases nothing on the device.
#include "gs/canvas.h"
#include "gs/gpu_particle_renderer.h"
#include "gs_test_support.h"

#include <cmath>
#include <memory>
#include <string>

namespace NZyrEngine
{
namespace
{
class CanvasConstructionTest : public CNullGraphicsTest
{
};

TEST_F(CanvasConstructionTest, ANewCanvasHoldsNoGpuObjectAndNoPass)
{
    StartWithOneOutput();
    const i64 live = m_null.LiveObjects();
    m_null.ClearCalls();
    auto canvas = std::make_unique<CCanvasDisplay>();
    EXPECT_EQ(m_null.LiveObjects(), live);
    EXPECT_TRUE(m_null.Calls().empty()) << "construction called the device";
    EXPECT_EQ(canvas->GetOwnedPassCount(), 0u);
    EXPECT_FALSE(canvas->HasResources());
    EXPECT_EQ(canvas->GetShadowSystem().GetSlotCount(), 0u);
    EXPECT_EQ(canvas->GetRenderer().GetPassCount(), 0u);
    // Room for 128 entries in the pool's two growing tables, without any growth.
    EXPECT_GE(canvas->GetTargetPool().GetOwnedCapacity(), 128u);
    EXPECT_GE(canvas->GetTargetPool().GetViewSlotCapacity(), 128u);
    // Destroyed without ever having an output: nothing reaches the device.
    canvas.reset();
    EXPECT_TRUE(m_null.Calls().empty()) << "destruction called the device";
    EXPECT_EQ(m_null.LiveObjects(), live);
}

TEST(GpuParticleRendererTest, ShaderTablesHoldTheirNamesInSlotOrder)
{
    u32 total = 0;
    for (u32 t = 0; t < kGpuParticleShaderTables; ++t)
        total += kGpuParticleShaderCounts[t];
    EXPECT_EQ(total, 65u);
    EXPECT_EQ(std::string(GetGpuParticleShaderNames(0)[0]), "clearparticleblocks_cs");
    EXPECT_EQ(std::string(GetGpuParticleShaderNames(0)[42]), "binparticleforces_cs");
    EXPECT_EQ(std::string(GetGpuParticleShaderNames(1)[7]), "renderribbon_vs");
    EXPECT_EQ(std::string(GetGpuParticleShaderNames(2)[1]), "renderbillboardsprites_tess_flowmap_hs");
    EXPECT_EQ(std::string(GetGpuParticleShaderNames(3)[0]), "renderbillboardsprites_tess_ds");
    EXPECT_EQ(std::string(GetGpuParticleShaderNames(4)[9]), "renderribbon_ps");
    EXPECT_EQ(GetGpuParticleShaderNames(5), nullptr);
    // Every name ends in its stage's suffix.
    const char* const suffixes[kGpuParticleShaderTables] = {"_cs", "_vs", "_hs", "_ds", "_ps"};
    for (u32 t = 0; t < kGpuParticleShaderTables; ++t)
        for (u32 i = 0; i < kGpuParticleShaderCounts[t]; ++i)
        {
            const std::string name = GetGpuParticleShaderNames(t)[i];
            EXPECT_EQ(name.substr(name.size() - 3), suffixes[t]) << name;
        }
}

TEST(GpuParticleRendererTest, TheBoundsStartEmptyAndOnePointMakesBothEnds)
{
    CGGPUParticleRenderer renderer;
    EXPECT_TRUE(std::isinf(renderer.GetBoundsMin().x) && renderer.GetBoundsMin().x > 0.0f);
    EXPECT_TRUE(std::isinf(renderer.GetBoundsMax().z) && renderer.GetBoundsMax().z < 0.0f);
    renderer.AddPoint({1.0f, -2.0f, 3.0f});
    EXPECT_EQ(renderer.GetBoundsMin().x, 1.0f);
    EXPECT_EQ(renderer.GetBoundsMin().y, -2.0f);
    EXPECT_EQ(renderer.GetBoundsMax().z, 3.0f);
    EXPECT_EQ(renderer.GetBoundsMax().x, 1.0f);
    EXPECT_EQ(renderer.GetLoadedShaderCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
