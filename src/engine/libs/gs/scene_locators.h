#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "gs/scene_section_walk.h"
#include "io/stream.h"
#include "numerics/geometry.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A spline of the scene. Its stored image (232 bytes: four 56-byte array headers, then degree at 224 and form at
// 228) carries no knots, points, samples or derivatives, so the four arrays stay empty.
struct SSceneSpline
{
    CArray<f32> knots;
    CArray<CVector3> controlpoints;
    CArray<CVector3> samples;
    CArray<CVector3> derivatives;
    u32 degree = 0;
    u32 form = 0;
};

// One list of placed shapes with its two lookup tables (by node identifier, by name symbol).
template <class T> struct SSceneLocatorList
{
    CSortedTable<SSceneLookupEntry> nodeidlookup;
    CSortedTable<SSceneLookupEntry> namelookup;
    CArray<T> list;
};

// The scene's locator section: points, transforms, spheres, oriented boxes and splines. Stored form, for each list
// in that order: the node-identifier table, the name table (each u32 count, count × 16 bytes, u32 status), then
// u32 count and count stored elements (12, 32, 16, 40 and 232 bytes). The tables borrow the stream's memory (it
// must lend memory); the lists keep copies of the stored element values.
struct SGSceneLocators
{
    SSceneLocatorList<CVector3> pointlist;
    SSceneLocatorList<CTransform> transformlist;
    SSceneLocatorList<CSphere> spherelist;
    SSceneLocatorList<COrientedBox> boxlist;
    SSceneLocatorList<SSceneSpline> splinelist;

    // Reads the section at the stream's position, replacing what an earlier read left; the first stream error
    // ends the read (what was read so far stays).
    static ErrCode Read(SGSceneLocators& section, CStream& stream);
};
} // namespace NZyrEngine
