// The canvas's scene services on the offscreen OpenGL device: made with the canvas's resources, driven by its
// frame (blend shapes before the views, light clusters in the prepass, dynamic instances uploaded and culled,
// exposure measured) and released with it.
#include "dyn_instance_fixture.h"
#include "gl_engine_assets_fixture.h"
#include "lighting_test_lights.h"

#include "gs/renderer.h"
#include "gs/scene_render_services.h"
#include "gs/scene_services.h"

#include <vector>

namespace NZyrEngine
{
namespace
{
// These tests take the scene services through creation, a frame, a resize and release, reading
// counters and handles on the managers rather than pixels. The fixture fills the render settings
// and the asset table first; each test then creates the canvas's resources itself, since the
// services report their parts only between CreateResources and ReleaseResources. Work for a frame
// goes to the managers before Present, and the counters are read after it. The symbols below name
// the group and mesh under which the dynamic box is stored.
const CSymbol64 kPropGroup = AssetSym("props");
const CSymbol64 kBoxAsset = AssetSym("dyn/box");

class GlSceneServicesTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // The base fixture can leave the device unstarted, in which case nothing here is set up.
        if (!m_started)
            return;
        // Set before any test creates the canvas; the frame test expects the prepass to make the
        // light clusters.
        GetRenderSettings().preset.prepass = 1;
        AddDynInstanceShaderSet(m_table);
        // Transparent: drawn without a prepass binding.
        AddDynInstanceMesh(m_table, "dyn/box", 2);
    }

    // A camera at the origin looking down +z.
    void SetCamera()
    {
        CMatrix33 look{};
        // Elements 0, 4 and 8 are the diagonal of the 3x3 matrix, so the camera has no rotation.
        look.m[0] = look.m[4] = look.m[8] = 1.0f;
        CMatrix44 view;
        MakeViewMatrix(&view, look, CVector3{0.0f, 0.0f, 0.0f});
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, 1.0f, 1.0f, 101.0f);
        // The near and far distances repeat those of the projection above and must change with
        // them. The box at depth 10 lies between 1 and 101.
        m_canvas.GetRenderer().SetMonoView(0, view, projection, 1.0f, 101.0f);
    }
};

TEST_F(GlSceneServicesTest, TheCanvasMakesItsServicesAndDrivesThemThroughAFrame)
{
    SCanvasSettings settings;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    CGSceneServices& services = m_canvas.GetSceneServices();
    EXPECT_EQ(GetCurrentSceneServices(), &services);
    EXPECT_TRUE(services.HasLighting());
    EXPECT_TRUE(services.HasWeightedMasks());
    EXPECT_TRUE(services.HasBlendShapes());
    EXPECT_TRUE(services.HasExposure());
    ASSERT_TRUE(services.HasDynInstances());
    CGDynInstanceManager& instances = services.GetDynInstanceManager();
    EXPECT_TRUE(instances.IsCreated());

    // A box ten units ahead, a point light beside it, a changed blend-shape set.
    ASSERT_EQ(instances.AddSlot(kPropGroup, kBoxAsset, 8), kOk);
    // The slot for this group and mesh is added first, then the instance is allocated from the
    // same pair.
    const SDynInstanceHandle box = instances.AllocateInstance(kPropGroup, kBoxAsset);
    SDynInstanceTransform transform;
    transform.position[2] = 10.0f;
    instances.SetInstanceTransform(box, transform);

    // 65 vertices of 10 floats give 650 floats, matching 65 elements of 40 bytes. Both buffers
    // start from the same zeros, as only the dispatch is checked and not the shape.
    std::vector<f32> vertices(65 * 10, 0.0f);
    CGBuffer base;
    CGBuffer offsets;
    base.CreateStructuredBuffer(40, 65, 0, 0, 0, 0, 0, vertices.data(), "test base vertices");
    offsets.CreateStructuredBuffer(40, 65, 0, 0, 0, 0, 0, vertices.data(), "test offsets");
    CGBlendShapeSet set;
    set.Init(65, 1, &base, &offsets);
    services.GetBlendShapes().Add(&set);
    const f32 weight = 0.5f;
    // Writing a weight is the change that makes the first frame dispatch the set once and clear
    // its dirty mark.
    set.WriteWeights(&weight, 1);

    SetCamera();
    m_canvas.BeginFrame();
    // The light joins between BeginFrame and Present and counts for this frame only: the second
    // frame adds none and expects zero cluster draws.
    auto light = MakeTestLight(kLightFlagClustered, 0, {1.0f, 0.0f, 10.0f}, 4.0f);
    services.GetLightingManager().AddLight(&light->instance, 1);
    m_canvas.Present();

    EXPECT_EQ(services.GetBlendShapes().GetLastDispatchCount(), 1u);
    EXPECT_FALSE(set.IsDirty());
    EXPECT_GT(services.GetLightingManager().GetLastClusterDraws().draws, 0u) << "the prepass made no clusters";
    ASSERT_FALSE(instances.GetUploadedCounts().empty());
    EXPECT_EQ(instances.GetUploadedCounts()[0], 1u);
    EXPECT_GT(instances.GetLastDispatchCount(), 0u) << "the shadow pass culled no dynamic instances";
    EXPECT_EQ(services.GetExposure().GetFrameCounter(0), 1u);

    // A second frame: the set is left alone, the exposure counts on.
    SetCamera();
    m_canvas.BeginFrame();
    m_canvas.Present();
    // No weight was written since the first frame, so there is nothing to dispatch.
    EXPECT_EQ(services.GetBlendShapes().GetLastDispatchCount(), 0u);
    EXPECT_EQ(services.GetLightingManager().GetLastClusterDraws().draws, 0u) << "the lists were not emptied";
    EXPECT_EQ(services.GetExposure().GetFrameCounter(0), 2u);

    // The manager holds the address of this local set, so the set leaves the list before it is
    // released, and the buffers it was initialised with go after it.
    services.GetBlendShapes().Remove(&set);
    set.Release();
    base.Release();
    offsets.Release();
    EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
    EXPECT_EQ(GetCurrentSceneServices(), nullptr);
    EXPECT_FALSE(services.HasLighting());
    EXPECT_FALSE(services.HasDynInstances());
    EXPECT_FALSE(instances.IsCreated());
}

TEST_F(GlSceneServicesTest, TheRenderBuildsMainLightIsTheLightingManagersPrimaryLight)
{
    CGSceneRenderServices build;
    // The build is never handed a canvas: it has to find the lighting itself, and gives null both
    // before the canvas has resources and after they are released.
    EXPECT_EQ(build.SelectMainDirectionalLight(), nullptr) << "no canvas, no lighting";
    SCanvasSettings settings;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    CGLightingManager& manager = m_canvas.GetSceneServices().GetLightingManager();
    ASSERT_TRUE(m_canvas.GetSceneServices().HasLighting());
    // A sun without the clustered flag, then a clustered one: the manager prefers the clustered candidate.
    auto plain = MakeTestLight(0, kLightDirectional, {0.0f, 50.0f, 0.0f}, 1.0f);
    auto clustered = MakeTestLight(kLightFlagClustered, kLightDirectional, {0.0f, 50.0f, 0.0f}, 1.0f);
    // The plain sun goes in first, so picking the clustered one cannot come from taking the first
    // candidate.
    manager.AddPrimaryLightCandidate(&plain->instance);
    manager.AddPrimaryLightCandidate(&clustered->instance);
    EXPECT_EQ(build.SelectMainDirectionalLight(), &clustered->instance);
    // The next frame's candidates keep the previous choice while it is still one of them.
    manager.AddPrimaryLightCandidate(&plain->instance);
    manager.AddPrimaryLightCandidate(&clustered->instance);
    EXPECT_EQ(build.SelectMainDirectionalLight(), &clustered->instance);
    // Selecting uses up the candidates, which is why they were added again before the second call
    // and why this third one finds none.
    EXPECT_EQ(build.SelectMainDirectionalLight(), nullptr) << "a frame without candidates has no main light";
    EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
    EXPECT_EQ(build.SelectMainDirectionalLight(), nullptr);
}

TEST_F(GlSceneServicesTest, AResizeRemakesTheSizeDependentParts)
{
    SCanvasSettings settings;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    CGSceneServices& services = m_canvas.GetSceneServices();
    ASSERT_TRUE(services.HasLighting());
    // Read before the resize for comparison; the doubling expected at width 128 rests on the
    // default output size in the settings.
    const u32 tiles = services.GetLightingManager().GetTilesX();
    ASSERT_EQ(m_canvas.SetOutputSize(128, 64, kDisplayWindowed), kOk);
    EXPECT_EQ(services.GetLightingManager().GetTilesX(), 2 * tiles);
    ASSERT_GT(services.GetExposure().GetTargetCount(), 0u);
    EXPECT_EQ(services.GetExposure().GetTarget(0).width, 8u) << "128 pixels in blocks of 16";
}

TEST_F(GlSceneServicesTest, MeshesGetTheirBlendShapeSetsFromTheCanvas)
{
    SCanvasSettings settings;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    CGBlendShapeManager& manager = m_canvas.GetSceneServices().GetBlendShapes();
    CGBuffer morph;
    CGBuffer index;
    // 70 vertices of 10 floats for 2 shapes give 1400 floats, or 140 elements of 40 bytes.
    std::vector<f32> data(70 * 10 * 2, 0.0f);
    morph.CreateStructuredBuffer(40, 140, 0, 0, 0, 0, 0, data.data(), "test morph");
    index.CreateStructuredBuffer(40, 140, 0, 0, 0, 0, 0, data.data(), "test morph index");
    {
        CGMesh mesh;
        mesh.CreateBlendShapes(70, 2, morph, index);
        ASSERT_NE(mesh.GetBlendShapes(), nullptr);
        // The test never calls Add here: creating the mesh's blend shapes is what registers the
        // set with the manager.
        ASSERT_EQ(manager.GetSets().size(), 1u);
        EXPECT_NE(*mesh.GetBlendShapes()->GetOutputView(), nullptr);
        // Only shape 1's weight is active.
        const f32 weight = 0.25f;
        const u32 shape = 1;
        // Weights and shape indices are parallel arrays of the given length: one pair, 0.25 for
        // shape 1, leaves one active shape out of two.
        mesh.GetBlendShapes()->UploadWeights(&weight, &shape, 1);
        const CGBlendShapeSet* set = manager.GetSets()[0];
        EXPECT_TRUE(set->IsDirty());
        EXPECT_EQ(set->GetActiveCount(), 1u);
        // Released with the mesh, it leaves the pass's list.
        ASSERT_EQ(mesh.Release(), kOk);
    }
    EXPECT_TRUE(manager.GetSets().empty());
    morph.Release();
    index.Release();
    // Without the canvas's blend shapes, meshes make none.
    ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    CGMesh mesh;
    CGBuffer none;
    mesh.CreateBlendShapes(70, 2, none, none);
    // Creation returns no error to check here; a mesh without blend shapes shows it by a null
    // pointer, which callers must allow for.
    EXPECT_EQ(mesh.GetBlendShapes(), nullptr);
}
} // namespace
} // namespace NZyrEngine
