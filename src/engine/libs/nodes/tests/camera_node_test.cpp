/*
 * Checks how a camera node turns its lens, its pose and the viewport's aspect into view and
 * projection matrices, and when it hands them to the renderer. The fixture installs a fake
 * renderer through a global setter; tests set its output size, aspect and result, and the camera
 * leaves its last install there for comparison. ComputeViewProjection is tested for the numbers,
 * ApplyToViewport for the decision to install. The expected entries follow the row-vector form,
 * where a point multiplies the matrix from the left.
 */
#include "nodes/camera_node.h"
#include "nodes/tests/node_kind_test_support.h"
#include "nodes/tests/node_type_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
// A renderer with one output size, an aspect per viewport, and a note of the last camera it was given.
class CFakeViewports : public ISceneViewports
{
public:
    void GetOutputSize(u64* width, u64* height) const override
    {
        *width = outputWidth;
        *height = outputHeight;
    }
    f32 GetViewportAspect(u32 viewport, u64 width, u64 height) const override
    {
        // The method is const, so the field is mutable; it lets a test prove that the camera asked
        // about the viewport it was given.
        lastAspectViewport = viewport;
        // Both sizes become floats before the division: 1024 by 768 gives 1.333, where an integer
        // division would give 1. NaN compares unequal to 0, so a NaN aspect is returned as it is.
        return aspect != 0.0f ? aspect : static_cast<f32>(width) / static_cast<f32>(height);
    }
    ErrCode SetViewportCamera(u32 viewport, const CMatrix44& v, const CMatrix44& p, f32 n, f32 f) override
    {
        ++installs;
        installedViewport = viewport;
        view = v;
        projection = p;
        nearPlane = n;
        farPlane = f;
        return result;
    }

    u64 outputWidth = 1920;
    u64 outputHeight = 1080;
    // 0: the output's own aspect.
    f32 aspect = 0.0f;
    mutable u32 lastAspectViewport = 99;
    int installs = 0;
    u32 installedViewport = 99;
    CMatrix44 view = {};
    CMatrix44 projection = {};
    f32 nearPlane = 0.0f;
    f32 farPlane = 0.0f;
    // Returned by SetViewportCamera after the values are recorded, so a failing install still
    // counts in installs.
    ErrCode result = kOk;
};

// The fake renderer installed for the test.
class CCameraNodeTest : public CNodeKindTest
{
protected:
    void SetUp() override
    {
        CNodeKindTest::SetUp();
        // The global now points into this fixture, so TearDown clears it before the member dies.
        SetSceneViewports(&m_viewports);
    }
    void TearDown() override
    {
        SetSceneViewports(nullptr);
        CNodeKindTest::TearDown();
    }

    CFakeViewports m_viewports;
};

f32 At(const CMatrix44& m, int row, int column)
{
    // Four entries make a row, so the translation of a view matrix sits in row 3, at entries 12 to
    // 14.
    return m.m[row * 4 + column];
}

CVector3 ToView(const CMatrix44& view, const CVector3& p)
{
    CVector3 out;
    CMatrix44::TransformPoint(&out, p, view);
    return out;
}

CVector4 QuarterTurnY()
{
    CVector4 q;
    QuatFromAxisAngle(&q, kPi * 0.5f, {0.0f, 1.0f, 0.0f});
    return q;
}

TEST_F(CCameraNodeTest, TypeAndDefaultLens)
{
    CCameraNode camera;
    ExpectDirect3DKind(camera, CCameraNode::kTypeSymbol);
    // The default field is the 16:9 horizontal field of a 60 degree vertical one.
    const f32 expected = static_cast<f32>(2.0 * std::atan(std::tan(kPi / 6.0) * 16.0 / 9.0));
    // tan(30 degrees) is 0.57735, times 16 / 9 is 1.0264, and twice its arctangent is about 1.597
    // radians, or 91.5 degrees.
    EXPECT_NEAR(camera.GetFieldOfView(), expected, 1e-6f);
    EXPECT_EQ(camera.GetNearPlane(), 1.0f);
    EXPECT_EQ(camera.GetFarPlane(), 1000.0f);
    EXPECT_EQ(camera.GetLensShiftX(), 0.0f);
    EXPECT_EQ(camera.GetIgnoreParent(), 0u);
    // Enabled and attached at the root, a camera still holds no table slot.
    camera.AttachToRoot();
    EXPECT_FALSE(camera.IsRegistered());
}

TEST_F(CCameraNodeTest, ProjectionKeepsTheVerticalFieldOnEveryAspect)
{
    // Half the vertical field is 30 degrees, so hh is 0.577 at distance 1. It is the same in the
    // three cases while hw follows the aspect: 0.577 * 4 / 3 = 0.770 for 1024 by 768.
    const f32 hh = std::tan(kPi / 6.0f);
    struct SCase
    {
        u64 width;
        u64 height;
        f32 hw;
    };
    const SCase cases[] = {{1920, 1080, 1.0264004f}, {1024, 768, hh * 4.0f / 3.0f}, {1080, 1080, hh}};
    CCameraNode camera;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.width);
        m_viewports.outputWidth = c.width;
        m_viewports.outputHeight = c.height;
        CMatrix44 view;
        CMatrix44 projection;
        ASSERT_EQ(camera.ComputeViewProjection(2, &view, &projection), kOk);
        EXPECT_EQ(m_viewports.lastAspectViewport, 2u);
        // (0, 0) = 2n / (l - r) = -1 / hw: the x axis is mirrored.
        EXPECT_NEAR(At(projection, 0, 0), -1.0f / c.hw, 1e-5f);
        EXPECT_NEAR(At(projection, 1, 1), 1.0f / hh, 1e-5f);
        EXPECT_EQ(At(projection, 2, 0), 0.0f);
        EXPECT_EQ(At(projection, 2, 1), 0.0f);
        // With near 1 and far 1000, depth is scaled by far / (far - near) and moved by -near * far
        // / (far - near). Entry (2, 3) copies the view z into w, so the division by w takes z = 1
        // to 0 and z = 1000 to 1.
        EXPECT_NEAR(At(projection, 2, 2), 1000.0f / 999.0f, 1e-6f);
        EXPECT_EQ(At(projection, 2, 3), 1.0f);
        EXPECT_NEAR(At(projection, 3, 2), -1000.0f / 999.0f, 1e-6f);
        // These nine entries and the seven checked above make up the whole matrix.
        for (int i : {1, 2, 3, 4, 6, 7, 12, 13, 15})
            EXPECT_EQ(projection.m[i], 0.0f) << "entry " << i;
    }
}

TEST_F(CCameraNodeTest, DepthRunsFromNearToFarAndTheLensShiftMovesTheFrustum)
{
    CCameraNode camera;
    // The field is still the default one, so the vertical half angle stays 30 degrees although the
    // aspect is 1.5: it follows from the fixed 16:9 ratio, not from the viewport.
    camera.SetLens(camera.GetFieldOfView(), 2.0f, 50.0f);
    camera.SetLensShift(0.1f, -0.2f);
    m_viewports.aspect = 1.5f;
    CMatrix44 view;
    CMatrix44 projection;
    ASSERT_EQ(camera.ComputeViewProjection(0, &view, &projection), kOk);
    const f32 n = 2.0f;
    const f32 hh = n * std::tan(kPi / 6.0f);
    const f32 hw = hh * 1.5f;
    // The shift is an angle. Its tangent times the near distance is the frustum's offset on the
    // near plane: 2 * tan(0.1) = 0.2007.
    const f32 sx = n * std::tan(0.1f);
    const f32 sy = n * std::tan(-0.2f);
    EXPECT_NEAR(At(projection, 2, 0), sx / hw, 1e-5f);
    EXPECT_NEAR(At(projection, 2, 1), sy / hh, 1e-5f);
    for (const CVector4& p : {CVector4{0.3f, 0.4f, 2.0f, 1.0f}, CVector4{-4.0f, 7.0f, 50.0f, 1.0f}})
    {
        CVector4 clip;
        CMatrix44::TransformVector4(&clip, p, projection);
        EXPECT_NEAR(clip.x, (-n * p.x + sx * p.z) / hw, 1e-4f);
        EXPECT_NEAR(clip.y, (n * p.y + sy * p.z) / hh, 1e-4f);
        EXPECT_NEAR(clip.w, p.z, 1e-6f);
        // For near 2 and far 50, z = 2 gives 2 * 50 / 48 - 100 / 48 = 0, and z = 50 gives 2500 /
        // 48 - 100 / 48 = 50, which is 1 after the division by w.
        EXPECT_NEAR(clip.z / clip.w, p.z == n ? 0.0f : 1.0f, 1e-5f);
    }
}

TEST_F(CCameraNodeTest, ViewIsTheInverseOfTheCameraPoseWithOneLevelOfItsParent)
{
    CNode3D grandparent;
    CNode3D parent;
    CCameraNode camera;
    grandparent.SetPosition({100.0f, 0.0f, 0.0f});
    parent.SetParent(&grandparent);
    parent.SetRotation(QuarterTurnY());
    parent.SetPosition({0.0f, 0.0f, 10.0f});
    parent.SetScale({3.0f, 3.0f, 3.0f});
    camera.SetParent(&parent);
    camera.SetPosition({0.0f, 1.0f, 0.0f});

    // The parent turns the camera's forward axis (+z) to +x; the grandparent and the scales are not used.
    CMatrix44 view;
    CMatrix44 projection;
    ASSERT_EQ(camera.ComputeViewProjection(0, &view, &projection), kOk);
    // The camera stands at (0, 1, 10) and looks along +x, so a point 5 units ahead lands on the
    // view's z axis. The parent's scale would have put the camera at y = 3, and the grandparent
    // would have moved it by 100 along x.
    const CVector3 ahead = ToView(view, {5.0f, 1.0f, 10.0f});
    EXPECT_NEAR(ahead.x, 0.0f, 1e-5f);
    EXPECT_NEAR(ahead.y, 0.0f, 1e-5f);
    EXPECT_NEAR(ahead.z, 5.0f, 1e-5f);
    EXPECT_EQ(view.m[3], 0.0f);
    EXPECT_EQ(view.m[15], 1.0f);

    camera.SetIgnoreParent(1);
    ASSERT_EQ(camera.ComputeViewProjection(0, &view, &projection), kOk);
    // Without the parent the camera is unturned at (0, 1, 0), so only the 1 in y is taken off.
    const CVector3 own = ToView(view, {5.0f, 1.0f, 0.0f});
    EXPECT_NEAR(own.x, 5.0f, 1e-5f);
    EXPECT_NEAR(own.y, 0.0f, 1e-5f);
    EXPECT_NEAR(own.z, 0.0f, 1e-5f);
    // The nodes are locals, so the links are undone while both ends are still alive.
    camera.SetParent(nullptr);
    parent.SetParent(nullptr);
}

TEST_F(CCameraNodeTest, ApplyInstallsTheCameraOnlyWhileTheOutputHasASize)
{
    CCameraNode camera;
    camera.SetLens(1.2f, 0.5f, 300.0f);
    camera.SetPosition({1.0f, 2.0f, 3.0f});
    // One side of zero length is enough to skip the install, and the skip counts as success.
    for (const auto& size : {std::pair<u64, u64>{0, 1080}, std::pair<u64, u64>{1920, 0}})
    {
        m_viewports.outputWidth = size.first;
        m_viewports.outputHeight = size.second;
        EXPECT_EQ(camera.ApplyToViewport(1), kOk);
    }
    EXPECT_EQ(m_viewports.installs, 0);

    m_viewports.outputWidth = 1280;
    m_viewports.outputHeight = 720;
    m_viewports.result = 5;
    EXPECT_EQ(camera.ApplyToViewport(1), 5) << "the renderer's result is handed back";
    ASSERT_EQ(m_viewports.installs, 1);
    EXPECT_EQ(m_viewports.installedViewport, 1u);
    EXPECT_EQ(m_viewports.nearPlane, 0.5f);
    EXPECT_EQ(m_viewports.farPlane, 300.0f);
    CMatrix44 view;
    CMatrix44 projection;
    ASSERT_EQ(camera.ComputeViewProjection(1, &view, &projection), kOk);
    // ApplyToViewport must install the same matrices that ComputeViewProjection returns for this
    // viewport.
    EXPECT_FALSE(CMatrix44::NotEqual(view, m_viewports.view));
    EXPECT_FALSE(CMatrix44::NotEqual(projection, m_viewports.projection));

    SetSceneViewports(nullptr);
    // Without a renderer the two calls differ: applying quietly succeeds, while computing reports
    // an error.
    EXPECT_EQ(camera.ApplyToViewport(1), kOk);
    EXPECT_TRUE(IsError(camera.ComputeViewProjection(1, &view, &projection), kCodeError, "no renderer"));
}

TEST_F(CCameraNodeTest, ALensOrViewportWithoutFrustumIsRefused)
{
    struct SCase
    {
        f32 fov;
        f32 nearPlane;
        f32 farPlane;
        f32 shift;
        f32 aspect;
        const char* fragment;
    };
    // A row spoils one value and keeps the others valid, so the fragment tells which check refused
    // it.
    const SCase cases[] = {
        {1.0f, 0.0f, 100.0f, 0.0f, 1.0f, "clip planes"},    {1.0f, -1.0f, 100.0f, 0.0f, 1.0f, "clip planes"},
        {1.0f, 5.0f, 5.0f, 0.0f, 1.0f, "clip planes"},      {1.0f, 1.0f, NAN, 0.0f, 1.0f, "clip planes"},
        {0.0f, 1.0f, 100.0f, 0.0f, 1.0f, "field of view"},  {kPi, 1.0f, 100.0f, 0.0f, 1.0f, "field of view"},
        {1.0f, 1.0f, 100.0f, INFINITY, 1.0f, "lens shift"}, {1.0f, 1.0f, 100.0f, 0.0f, 0.0f, "aspect"},
        {1.0f, 1.0f, 100.0f, 0.0f, NAN, "aspect"},
    };
    m_viewports.outputWidth = 800;
    m_viewports.outputHeight = 600;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.fragment);
        CCameraNode camera;
        camera.SetLens(c.fov, c.nearPlane, c.farPlane);
        camera.SetLensShift(c.shift, 0.0f);
        // The fake takes 0 as a request for the output's own aspect, so the row with aspect 0 is
        // run with -1 instead.
        m_viewports.aspect = c.aspect != 0.0f ? c.aspect : -1.0f;
        CMatrix44 view = {};
        CMatrix44 projection = {};
        EXPECT_TRUE(IsError(camera.ComputeViewProjection(0, &view, &projection), kDataError, c.fragment));
        // A finished projection holds 1 in this entry, so 0 shows that the refusal came before it
        // was written.
        EXPECT_EQ(projection.m[11], 0.0f) << "the matrices are left as they were";
        EXPECT_TRUE(IsError(camera.ApplyToViewport(0), kDataError, c.fragment));
    }
    EXPECT_EQ(m_viewports.installs, 0);
}
} // namespace
