#pragma once

#include "base/types.h"
#include "numerics/vector.h"

// Rotations, triangles and screen projection shared by the game's rules, client, HUD and viewers. Quaternions are
// {x, y, z, w}; angles in radians.
namespace NZyrEngine
{
class CCameraNode;
class CEngine;
class CNode3D;
class CRandom;

// Lengths below single-precision epsilon (2^-23) count as zero.
constexpr f32 kQorTinyLength = 1.1920929e-7f;

// The rotation of Euler angles (x, y, z): qx = cz·cy·sx − sz·cx·sy, qy = cz·cx·sy + sz·cy·sx,
// qz = sz·cy·cx − cz·sy·sx, qw = cz·cy·cx + sz·sy·sx with s, c the sine and cosine of half of each angle.
CVector4 QuatFromEulerXYZ(const CVector3& angles);
// The rotation by yaw about Y times the rotation by pitch about X.
CVector4 QuatFromPitchYaw(f32 pitch, f32 yaw);
// The rotation whose forward axis is from − to: the identity when the points (nearly) coincide, the shortest arc
// from Z when the direction is (nearly) vertical, else the frame side = Y × d, up = d × side, forward = d.
CVector4 LookRotation(const CVector3& from, const CVector3& to);

// Writes n = (b − a) × (c − a), normalised when it is not tiny; returns |n| (twice the area) when the unit normal
// faces u by at least the cosine minCosine, else 0.
f32 TriangleNormalIfFacing(const CVector3& a, const CVector3& b, const CVector3& c, const CVector3& u, f32 minCosine,
                           CVector3* normal);
// Barycentric weights of a uniformly distributed point of a triangle, each in [0, 1], summing to 1.
void RandomTrianglePoint(CRandom* random, f32* u, f32* v, f32* w);

// A point's normalised device position under a 4 x 4 view-projection (row vectors: p·M): (x/w·0.5 + 0.5,
// y/w·0.5 + 0.5, z/w).
CVector3 ProjectToViewport(const f32 (&viewProjection)[16], const CVector3& point);
// The screen position of a projected point on a viewport of width x height: false unless 0 < z < 1.
bool ViewportToScreen(const CVector3& projected, f32 width, f32 height, f32* x, f32* y);
// ViewportToScreen in whole pixels with y growing downwards: x rounded up, y = height − (y rounded up).
bool ViewportToScreenPixel(const CVector3& projected, f32 width, f32 height, f32* x, f32* y);
// The horizontal field of view of a 16:9 picture whose vertical one is fov: 2·atan(tan(fov/2)·16/9).
f32 HorizontalFov16x9(f32 fov);
// Places a camera: the follower (when given) and then the camera node take the position and rotation; the lens
// gets the 16:9 horizontal field of the vertical field fov and the two plane distances, and the camera is applied
// to the viewport. Nothing for a null camera.
void SetCameraNode(CCameraNode* camera, const CVector3& position, const CVector4& rotation, f32 fov, f32 nearPlane,
                   f32 farPlane, u32 viewport, CNode3D* follower);
// SetCameraNode with the engine's camera node of the viewport; a viewport without one is left alone (the follower
// still moves).
void SetViewportCamera(CEngine* engine, const CVector3& position, const CVector4& rotation, f32 fov, f32 nearPlane,
                       f32 farPlane, u32 viewport, CNode3D* follower);
} // namespace NZyrEngine
