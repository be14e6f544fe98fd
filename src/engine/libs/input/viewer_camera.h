#pragma once

#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The output a viewer camera renders to: its size in pixels, its window's frame and its viewports' aspects.
class IViewerOutput
{
public:
    virtual ~IViewerOutput() = default;
    virtual u32 GetWidth() const = 0;
    virtual u32 GetHeight() const = 0;
    // The window's frame rectangle (left, top, right, bottom) in screen pixels; false when there is none.
    virtual bool GetRect(f32 rect[4]) const = 0;
    // Width over height of a viewport of the output.
    virtual f32 GetViewportAspect(i32 viewport) const = 0;
};

// Axis-aligned box {min x, y, z; max x, y, z}.
struct SViewerBox
{
    CVector3 min;
    CVector3 max;
};

// A camera's transform.
struct SViewerTransform
{
    CVector4 rotation;
    CVector3 position;
    CVector3 scale;
};

// A free camera for one viewport of an output: a transform and a perspective projection.
class CViewerCamera
{
public:
    // A camera of the viewport number at (0, 0, -50), 54 degrees vertical field, near 1, far 1000, aspect 4:3.
    explicit CViewerCamera(i32 viewport);
    virtual ~CViewerCamera() = default;
    CViewerCamera(const CViewerCamera&) = delete;
    CViewerCamera& operator=(const CViewerCamera&) = delete;

    // Per-frame update (nothing in the base); enabled: whether it may react to input.
    virtual void Update(bool enabled);
    // Frames a box (nothing in the base).
    virtual void Frame(const SViewerBox& box);
    // The current rotation, position and scale.
    virtual void GetTransform(SViewerTransform* out) const;

    // The output (null: none); it must outlive the camera's use of it.
    void SetOutput(IViewerOutput* output) { m_output = output; }
    IViewerOutput* GetOutput() const { return m_output; }
    const CMatrix44& GetProjection() const { return m_projection; }
    f32 GetNear() const { return m_near; }
    f32 GetFar() const { return m_far; }
    f32 GetAspect() const { return m_aspect; }
    i32 GetViewport() const { return m_viewport; }

protected:
    // Rebuilds the projection from field of view, aspect, near and far.
    void BuildProjection();

    IViewerOutput* m_output = nullptr;
    CMatrix44 m_projection{};
    CVector4 m_rotation{0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 m_position{0.0f, 0.0f, -50.0f};
    CVector3 m_scale{1.0f, 1.0f, 1.0f};
    f32 m_near = 1.0f;
    f32 m_far = 1000.0f;
    f32 m_fovY = 0.9424778f;
    f32 m_aspect = 1.3333334f;
    i32 m_viewport;
};

// A camera that orbits a target point at a distance. Inputs gathered between updates (yaw and pitch in pixels,
// pan and dolly in screen halves) are applied by Update: rotate, pan, dolly, then the transform and projection.
class CViewerTrackballCam : public CViewerCamera
{
public:
    explicit CViewerTrackballCam(i32 viewport);

    void Update(bool enabled) override;
    // Centres on the box at 1.618 times its diagonal (at least near); an empty, inverted or degenerate box resets.
    void Frame(const SViewerBox& box) override;
    // Distance 5, target at the origin, tilted 10 degrees about x; the transform follows.
    void Reset();

    // Bounds the orbit distance (the lowest and largest floats by default).
    void SetMinDistance(f32 distance) { m_minDistance = distance; }
    void SetMaxDistance(f32 distance) { m_maxDistance = distance; }
    f32 GetDistance() const { return m_distance; }
    const CVector3& GetTarget() const { return m_target; }
    const CVector4& GetOrientation() const { return m_orientation; }

    // Inputs waiting for the next update.
    void AddRotation(f32 yawPixels, f32 pitchPixels);
    f32 GetYawInput() const { return m_yaw; }
    f32 GetPitchInput() const { return m_pitch; }
    f32 GetPanInputX() const { return m_panX; }
    f32 GetPanInputY() const { return m_panY; }
    f32 GetDollyInputX() const { return m_dollyX; }
    f32 GetDollyInputY() const { return m_dollyY; }

protected:
    // Adds a pan or dolly of a screen movement in pixels; nothing while the output is below 2 × 2 pixels.
    void PanPixels(f32 dx, f32 dy);
    void DollyPixels(f32 dx, f32 dy);
    // Position, rotation, aspect and projection from target, orientation and distance.
    void Apply();

private:
    void Rotate();
    void Pan();
    void Dolly();
    // The target moved to the screen point (x, y) at its own depth.
    CVector3 Unproject(f32 x, f32 y) const;
    bool OutputSize(f32* halfWidth, f32* halfHeight) const;

    CVector3 m_target{0.0f, 0.0f, 0.0f};
    CVector4 m_orientation{0.0f, 0.0f, 0.0f, 1.0f};
    f32 m_distance = 5.0f;
    f32 m_minDistance = -3.4028235e38f;
    f32 m_maxDistance = 3.4028235e38f;
    f32 m_yaw = 0.0f;
    f32 m_pitch = 0.0f;
    f32 m_panX = 0.0f;
    f32 m_panY = 0.0f;
    f32 m_dollyX = 0.0f;
    f32 m_dollyY = 0.0f;
};
} // namespace NZyrEngine
