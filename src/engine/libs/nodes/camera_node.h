#pragma once

#include "base/types.h"
#include "nodes/node3d.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
// What the camera node needs of the renderer's viewports.
class ISceneViewports
{
public:
    // The canvas output size in pixels (0 while there is no output).
    virtual void GetOutputSize(u64* width, u64* height) const = 0;
    // The width over the height in pixels of viewport in the current layout, for an output of the given size.
    virtual f32 GetViewportAspect(u32 viewport, u64 width, u64 height) const = 0;
    // Installs the view and projection matrices with the clip planes as the camera of viewport; the renderer's
    // result.
    virtual ErrCode SetViewportCamera(u32 viewport, const CMatrix44& view, const CMatrix44& projection, f32 nearPlane,
                                      f32 farPlane) = 0;

protected:
    ~ISceneViewports() = default;
};

// The renderer's viewports, null while there is no renderer.
ISceneViewports* GetSceneViewports();
// Makes viewports (or null) the renderer's viewports.
void SetSceneViewports(ISceneViewports* viewports);

// The 3-D node that holds the lens of one viewport's camera. It makes a view
// matrix from its transform (and one level of its parent's) and an off-centre
// perspective projection from its lens, whose horizontal field of view is
// measured for a 16:9 frame so that every viewport keeps the same vertical
// field. Matrices take row vectors (p' = p * M); view space looks along +z.
// A camera node is never registered in a node table.
class CCameraNode : public CNode3D
{
    ZYR_PRESENCE_TYPE(CCameraNode, CNode3D, false, "CCameraNode")

    // The default horizontal field of view in radians: a 60 degree vertical field on a 16:9 frame.
    static constexpr f32 kDefaultFieldOfView = 1.5968513f;

    // A camera with the default lens: the 16:9 field of a 60 degree vertical field, planes 1 and 1000, no shift.
    explicit CCameraNode(const CPresenceInit& init = GetInit());
    // The 3-D node's destructor.
    ~CCameraNode() override;

    // Writes the view and projection matrices for viewport, whose aspect the renderer gives; an error code
    // (matrices untouched) without a renderer, for an aspect that is not positive and finite, or for a lens that
    // gives no frustum.
    ErrCode ComputeViewProjection(u32 viewport, CMatrix44* view, CMatrix44* projection) const;
    // Installs the camera as viewport's camera when the canvas output has a width and a height, returning the
    // renderer's result; 0 and nothing done otherwise.
    ErrCode ApplyToViewport(u32 viewport) const;

    // Sets the lens: horizontal field of view in radians for a 16:9 frame and the near and far plane distances.
    void SetLens(f32 fieldOfView, f32 nearPlane, f32 farPlane)
    {
        m_fieldOfView = fieldOfView;
        m_nearPlane = nearPlane;
        m_farPlane = farPlane;
    }
    // Sets the horizontal and vertical lens shift, as angles in radians.
    void SetLensShift(f32 horizontal, f32 vertical)
    {
        m_lensShift[0] = horizontal;
        m_lensShift[1] = vertical;
    }
    // Non-zero: the parent's transform is not applied to the camera.
    void SetIgnoreParent(u32 ignore) { m_ignoreParent = ignore; }
    // The lens values.
    f32 GetFieldOfView() const { return m_fieldOfView; }
    f32 GetNearPlane() const { return m_nearPlane; }
    f32 GetFarPlane() const { return m_farPlane; }
    f32 GetLensShiftX() const { return m_lensShift[0]; }
    f32 GetLensShiftY() const { return m_lensShift[1]; }
    u32 GetIgnoreParent() const { return m_ignoreParent; }

private:
    ErrCode ComputeForAspect(f32 aspect, CMatrix44* view, CMatrix44* projection) const;

    f32 m_fieldOfView = kDefaultFieldOfView;
    f32 m_nearPlane = 1.0f;
    f32 m_farPlane = 1000.0f;
    f32 m_lensShift[2] = {0.0f, 0.0f};
    u32 m_ignoreParent = 0;
};
} // namespace NZyrEngine
