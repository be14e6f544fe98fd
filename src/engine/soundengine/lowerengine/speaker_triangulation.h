#pragma once

#include "engine/soundengine/core/au_array.h"

namespace NZyrEngine
{
// Vector-base amplitude panning over triangles of speakers, for layouts panned in three dimensions. Build takes
// the layout's speaker directions and adds a virtual speaker straight below (the last index); it keeps the
// Delaunay triangles of the speakers in two angle maps, (azimuth, elevation) and (atan2(z, -x), asin(-y)), so
// that every direction falls inside some triangle of one map. ComputeGains picks the triangle whose speaker
// vectors combine to the direction with non-negative gains; a triangle with the virtual speaker pans between its
// two real speakers in the horizontal plane. The lists come from the default pool and are rebuilt when the layout
// changes.
class CAuSpeakerTriangulation
{
public:
    static constexpr u32 kMaxSpeakers = 32;

    struct Triangle
    {
        u32 i, j, k;
        f32 minU, minV, maxU, maxV;
    };

    CAuSpeakerTriangulation() = default;
    ~CAuSpeakerTriangulation() { Term(); }
    CAuSpeakerTriangulation(const CAuSpeakerTriangulation&) = delete;
    CAuSpeakerTriangulation& operator=(const CAuSpeakerTriangulation&) = delete;

    // Builds the triangles of count speakers at azimuths and elevations (radians; azimuth positive to the left,
    // wrapped into [-pi, pi], elevation into [-pi/2, pi/2]) plus the virtual one: 1; 31 for no speakers or more
    // than kMaxSpeakers - 1; 52 when the lists can't grow (they are left empty).
    AuResult Build(const f32* azimuths, const f32* elevations, u32 count);
    // Speaker gains for the direction (radians) into gains[0..outputs): zeros, then the chosen triangle's
    // normalised gains for the speakers below outputs.
    void ComputeGains(f32 azimuth, f32 elevation, u32 outputs, f32* gains) const;
    // Frees the lists.
    void Term();

    u32 SpeakerCount() const { return m_count; }
    // The triangles built in map 0 or 1.
    const CAuArray<Triangle>& Triangles(u32 map) const { return m_triangles[map]; }

private:
    struct Point
    {
        f32 u, v;
    };
    AuResult BuildMap(u32 map);
    bool Solve(const Triangle& t, f32 x, f32 y, f32 z, f32* g) const;

    u32 m_count = 0;
    f32 m_vectors[kMaxSpeakers][3]{};
    Point m_maps[2][kMaxSpeakers]{};
    CAuArray<Triangle> m_triangles[2]{CAuArray<Triangle>(4), CAuArray<Triangle>(4)};
};
} // namespace NZyrEngine
