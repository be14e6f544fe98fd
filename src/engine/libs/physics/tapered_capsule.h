#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A sphere: centre and radius (units).
struct SPhSphere
{
    CVector3 centre = {0, 0, 0};
    f32 radius = 0.0f;
};

// Two spheres joined by the cone that touches both: mode 0 tapered, 1 one
// sphere inside the other (only the large one counts), 2 a cylinder with caps
// (radii within 0.001). Both radii are grown by 0.02 when derived. Update
// derives the ordered spheres, axis, apex and half angle from sphereA and
// sphereB; PushOut then moves a point inside the volume onto its surface.
struct SPhTaperedCapsule
{
    static constexpr u32 kModeTapered = 0;
    static constexpr u32 kModeNested = 1;
    static constexpr u32 kModeCylinder = 2;

    SPhSphere sphereA;
    SPhSphere sphereB;
    u32 mode = kModeTapered;
    SPhSphere small;
    SPhSphere large;
    CVector3 axis = {0, 0, 0};
    CVector3 apex = {0, 0, 0};
    f32 tanHalfAngle = 0.0f;
    f32 cosHalfAngle = 1.0f;
    f32 sinHalfAngle = 0.0f;
    f32 startAlongAxis = 0.0f;
    f32 endAlongAxis = 0.0f;
    f32 slantStart = 0.0f;
    f32 slantEnd = 0.0f;

    // Derives the volume from the two spheres.
    void Update();
    // 1 when p lay inside and was moved onto the surface, else 0 with p unchanged.
    int PushOut(CVector3* p) const;
};

// 1 when p lay inside the sphere (and not at its centre) and was moved onto its surface, else 0.
int PhPushOutOfSphere(CVector3* p, const SPhSphere& sphere);
} // namespace NZyrEngine
