/*
 * Turns a camera node's pose and lens into a view and a projection matrix and installs them
 * through the renderer's viewports, which are reached by one process-wide pointer.
 * ComputeViewProjection and ApplyToViewport both ask the viewports for the aspect and leave the
 * mathematics to ComputeForAspect. Without a renderer the first fails, while the second has
 * nothing to do and succeeds.
 */
#include "nodes/camera_node.h"

#include "containers/error.h"

#include <atomic>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Not owned. The release store pairs with the acquire load, so a thread that sees the pointer also
// sees the set-up done before it was stored.
std::atomic<ISceneViewports*> g_viewports{nullptr};
// The vertical over the horizontal extent of the frame the field of view is measured for (9 / 16).
constexpr f64 kReferenceAspectInverse = 0.5625;
} // namespace

ISceneViewports* GetSceneViewports()
{
    return g_viewports.load(std::memory_order_acquire);
}

void SetSceneViewports(ISceneViewports* viewports)
{
    g_viewports.store(viewports, std::memory_order_release);
}

CCameraNode::CCameraNode(const CPresenceInit& init) : CNode3D(init) {}

CCameraNode::~CCameraNode() = default;

ErrCode CCameraNode::ComputeForAspect(f32 aspect, CMatrix44* view, CMatrix44* projection) const
{
    // All checks come before the first write, so a failing call leaves both output matrices as
    // they were.
    const f32 n = m_nearPlane;
    const f32 f = m_farPlane;
    if (!(std::isfinite(aspect) && aspect > 0.0f))
        return ZYR_RAISE(kDataError, "A camera cannot project onto a viewport of aspect %g", static_cast<f64>(aspect));
    if (!(std::isfinite(n) && std::isfinite(f) && n > 0.0f && f > n))
        return ZYR_RAISE(kDataError,
                         "A camera's clip planes %g and %g give no frustum: the near plane must be above 0 "
                         "and below the far plane",
                         static_cast<f64>(n), static_cast<f64>(f));
    // The range test is written as a negation so that a NaN field of view fails it too.
    if (!(m_fieldOfView > 0.0f && m_fieldOfView < kPi) || !std::isfinite(m_lensShift[0]) ||
        !std::isfinite(m_lensShift[1]))
        return ZYR_RAISE(kDataError,
                         "A camera's field of view %g must lie between 0 and pi, and its lens shift must "
                         "be finite",
                         static_cast<f64>(m_fieldOfView));

    // Camera pose: the row, with one level of the parent's row applied unless the parent is ignored.
    CVector3 p = {0.0f, 0.0f, 0.0f};
    CVector4 q = kQuatIdentity;
    if (const CTransformRTS* row = GetLocalTransform())
    {
        p = row->translation;
        q = row->rotation;
    }
    if (m_ignoreParent == 0)
    {
        const CNode3D* parent = As3D(m_parent);
        if (const CTransformRTS* parentRow = parent != nullptr ? parent->GetLocalTransform() : nullptr)
        {
            CVector3 rotated;
            // The offset is turned by the parent's rotation and then moved; the parent's scale is
            // left out. With an unrotated parent at (10, 0, 0), a camera at (0, 0, 5) ends up at
            // (10, 0, 5).
            QuatRotateVector(&rotated, p, parentRow->rotation);
            p = parentRow->translation + rotated;
            // A copy, so that the multiplication does not read the quaternion it is writing.
            const CVector4 own = q;
            QuatMultiply(&q, parentRow->rotation, own);
        }
    }
    CMatrix33 rotation;
    QuatToMatrix33(&rotation, q);

    // Half extents at the near plane; the vertical field follows from the 16:9 horizontal one.
    const f64 inner = std::tan(static_cast<f64>(m_fieldOfView * 0.5f));
    const f32 vertical = static_cast<f32>(2.0 * std::atan(kReferenceAspectInverse * inner));
    const f32 hh = n * std::tan(vertical * 0.5f);
    const f32 hw = hh * aspect;
    // The shift angles become distances on the near plane. They slide the window without resizing
    // it: a positive x shift lowers both horizontal bounds, a positive y shift raises both
    // vertical ones.
    const f32 sx = n * std::tan(m_lensShift[0]);
    const f32 sy = n * std::tan(m_lensShift[1]);
    MakeViewMatrix(view, rotation, p);
    MakePerspectiveOffCenter(projection, -sx - hw, -sx + hw, sy - hh, sy + hh, n, f);
    return kOk;
}

ErrCode CCameraNode::ComputeViewProjection(u32 viewport, CMatrix44* view, CMatrix44* projection) const
{
    const ISceneViewports* viewports = GetSceneViewports();
    if (viewports == nullptr)
        return ZYR_RAISE(kCodeError, "A camera cannot compute its projection: no renderer gives viewport %u", viewport);
    u64 width = 0;
    u64 height = 0;
    viewports->GetOutputSize(&width, &height);
    return ComputeForAspect(viewports->GetViewportAspect(viewport, width, height), view, projection);
}

ErrCode CCameraNode::ApplyToViewport(u32 viewport) const
{
    ISceneViewports* viewports = GetSceneViewports();
    if (viewports == nullptr)
        return kOk;
    u64 width = 0;
    u64 height = 0;
    viewports->GetOutputSize(&width, &height);
    // Without an output area there is no usable aspect, so the viewport keeps the camera it has.
    if (width == 0 || height == 0)
        return kOk;
    CMatrix44 view;
    CMatrix44 projection;
    if (const ErrCode error =
            ComputeForAspect(viewports->GetViewportAspect(viewport, width, height), &view, &projection);
        error != kOk)
        return error;
    return viewports->SetViewportCamera(viewport, view, projection, m_nearPlane, m_farPlane);
}

ZYR_PRESENCE_TYPE_DEFINE(CCameraNode)
} // namespace NZyrEngine
