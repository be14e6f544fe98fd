// Deformation frames, feature frames and normals, and the skinning output of a body.

#include "physics/physics_resource.h"
#include "physics/tests/body_test_support.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A corner tetrahedron (origin and the three unit axes) with its six edges, optionally its four triangles, and
// per-particle adjacency built here from the edge and triangle lists.
struct STetra
{
    STestMesh mesh;
    // These vectors are the storage behind the pointers Finish puts in mesh.desc, so an STetra
    // must outlive the bodies made from it. Writing an element in place is seen by an existing
    // body, which the out-of-range test relies on. Anything that resizes a vector needs Finish
    // again, because the old data pointer and count are then stale.
    std::vector<SPhIndexRange> edgeRanges;
    std::vector<SPhIndexRange> triangleRanges;
    std::vector<u32> adjacency;
    // Empty unless a test fills it. Finish then publishes a count of zero, and the frame code
    // applies no rest frame.
    std::vector<CMatrix34> restFrames;

    explicit STetra(bool withTriangles)
    {
        mesh.rest = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const u32 e[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        // Neither side of an edge names a triangle, even when triangles are added below. The link
        // from a particle to its triangles comes only from the ranges Finish builds.
        for (const auto& x : e)
            mesh.edges.push_back({{x[0], x[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        if (withTriangles)
        {
            // Each winding gives an outward normal from (v1 - v0) x (v2 - v0): -z, -y and -x for
            // the three faces at the origin, and (1, 1, 1) for the slanted one. Tests refer to
            // these triangles by index and depend on the vertex order, so reordering them changes
            // the expected normals and weights.
            mesh.AddTriangle(0, 2, 1);
            mesh.AddTriangle(0, 1, 3);
            mesh.AddTriangle(0, 3, 2);
            mesh.AddTriangle(1, 2, 3);
        }
        Finish(0);
    }
    // Builds the adjacency and points the descriptor at it.
    void Finish(u32 surfaceFlags)
    {
        mesh.Finish(surfaceFlags);
        edgeRanges.clear();
        triangleRanges.clear();
        adjacency.clear();
        for (u32 p = 0; p < mesh.rest.size(); ++p)
        {
            // Edges and triangles share one flat list, with each particle's edge entries directly
            // followed by its triangle entries. With triangles, particle 0 gets edge range {0, 3}
            // and triangle range {3, 3}, particle 1 then starts at 6, and the whole list holds 4 x
            // (3 + 3) = 24 entries. Without triangles the triangle ranges have count 0.
            SPhIndexRange r = {static_cast<u32>(adjacency.size()), 0};
            for (u32 i = 0; i < mesh.edges.size(); ++i)
                if (mesh.edges[i].particle[0] == p || mesh.edges[i].particle[1] == p)
                    adjacency.push_back(i), ++r.count;
            edgeRanges.push_back(r);
            r = {static_cast<u32>(adjacency.size()), 0};
            for (u32 i = 0; i < mesh.triangles.size(); ++i)
                for (u32 k = 0; k < 3; ++k)
                    if (mesh.triangles[i].vertex[k] == p)
                        adjacency.push_back(i), ++r.count;
            triangleRanges.push_back(r);
        }
        // The pointers are taken only after the loop, since push_back may move the storage while
        // the lists grow.
        mesh.desc.particleEdgeRanges = {edgeRanges.data(), static_cast<u32>(edgeRanges.size()), 0};
        mesh.desc.particleTriangleRanges = {triangleRanges.data(), static_cast<u32>(triangleRanges.size()), 0};
        mesh.desc.adjacencyList = {adjacency.data(), static_cast<u32>(adjacency.size()), 0};
        mesh.desc.particleRestFrames = {restFrames.data(), static_cast<u32>(restFrames.size()), 0};
    }
};

// The layout is nine entries for the images of the x, y and z axes, three per axis, followed by
// the translation in m[9] to m[11]. A point is multiplied from the left as a row, so in
// Multiply(&out, A, B) A acts first.
const CMatrix34 kIdentity34 = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

CMatrix34 Zero34()
{
    CMatrix34 m;
    std::memset(&m, 0, sizeof(m));
    return m;
}

CVector4 TestRotation()
{
    CVector4 q;
    // The axis is scaled to unit length before use. Its three components differ in size and one is
    // negative, so a swapped axis, a lost sign or a transposed matrix changes the result.
    QuatFromAxisAngle(&q, 0.7f, CVector3{1.0f, 2.0f, -0.5f} * (1.0f / Length(CVector3{1.0f, 2.0f, -0.5f})));
    return q;
}

void ExpectNear34(const CMatrix34& a, const CMatrix34& b, f32 tol, const char* what)
{
    for (u32 i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tol) << what << " entry " << i;
}

bool AllFinite(const CMatrix34& m)
{
    for (f32 x : m.m)
        if (!std::isfinite(x))
            return false;
    return true;
}

// p through a transposed 3x4 entry.
CVector3 ApplyEntry(const f32* e, const CVector3& p)
{
    // Each output coordinate reads four consecutive floats: three factors and then the
    // translation. This is the buffer layout WriteEntry produces, not the layout of CMatrix34.
    return {e[0] * p.x + e[1] * p.y + e[2] * p.z + e[3], e[4] * p.x + e[5] * p.y + e[6] * p.z + e[7],
            e[8] * p.x + e[9] * p.y + e[10] * p.z + e[11]};
}

// The entry of a matrix in the transposed layout.
void WriteEntry(f32* e, const CMatrix34& M)
{
    for (u32 j = 0; j < 3; ++j)
    {
        // Row j gathers component j of the three axis images and then of the translation. The
        // identity moved by (10, 0, 0) has m[9] = 10 and becomes 1, 0, 0, 10 in the first four
        // floats.
        e[4 * j] = M.m[j];
        e[4 * j + 1] = M.m[3 + j];
        e[4 * j + 2] = M.m[6 + j];
        e[4 * j + 3] = M.m[9 + j];
    }
}
} // namespace

class CBodyFramesTest : public CBodyTest
{
protected:
    CPhBody* Make(STetra& t, u32 stateFlags = 0)
    {
        // The handle is kept in the fixture and the next Make overwrites it. A test that needs an
        // earlier body after making another must save its handle first and look the body up again,
        // as the half-weight test does.
        handle = MakeBody(t.mesh, stateFlags);
        return Body(handle);
    }
    // Moves every particle of body by rotation q then offset.
    static void MoveRigidly(CPhBody* body, const STetra& t, const CVector4& q, const CVector3& offset)
    {
        // Positions are computed from the rest shape and not from where the particles are, so a
        // second call replaces the first motion, and any offset given to MakeBody is lost.
        // Velocities and sweep starts are left as they were.
        for (u32 i = 0; i < t.mesh.rest.size(); ++i)
        {
            CVector3 r;
            QuatRotateVector(&r, t.mesh.rest[i], q);
            body->positions[i] = r + offset;
        }
    }
    SPhItemHandle handle;
};

// The corner particle's edges are the three unit axes, so its frame is exactly the map of the axes.
TEST_F(CBodyFramesTest, CornerFrameMapsRestAxesOntoCurrentEdges)
{
    // No triangles, so no normal contributes and the 3x3 part comes from the three edges alone.
    STetra t(false);
    CMatrix33 R;
    QuatToMatrix33(&R, TestRotation());
    struct SCase
    {
        const char* name;
        f32 scale;
        CVector3 axisImages[3];
        f32 expected[9];
    };
    // The rows of the expected 3x3 are the images of the rest axes. In the shear case x goes to
    // (1, 0.5, 0), which fills the first row and leaves the others as the identity. In the scale 2
    // case the frame keeps the factor 2 rather than dividing it out.
    const SCase cases[] = {
        {"rest", 1.0f, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"stretch x", 1.0f, {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {2, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"shear", 1.0f, {{1, 0.5f, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 0.5f, 0, 0, 1, 0, 0, 0, 1}},
        {"rotation", 1.0f,
         {{R.m[0], R.m[1], R.m[2]}, {R.m[3], R.m[4], R.m[5]}, {R.m[6], R.m[7], R.m[8]}},
         {R.m[0], R.m[1], R.m[2], R.m[3], R.m[4], R.m[5], R.m[6], R.m[7], R.m[8]}},
        // A body at scale 2 whose particles sit at twice the rest shape is undeformed at that scale.
        {"scale 2", 2.0f, {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, {2, 0, 0, 0, 2, 0, 0, 0, 2}},
        // A zero scale leaves the edge terms out instead of dividing by zero.
        {"scale 0", 0.0f, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const SCase& c : cases)
    {
        CPhBody* body = Make(t);
        body->scale = c.scale;
        const CVector3 origin = {3, -1, 2};
        body->positions[0] = origin;
        for (u32 k = 0; k < 3; ++k)
            body->positions[k + 1] = origin + c.axisImages[k];
        // The frame call accumulates into the matrix it is given, so the matrix has to start at
        // zero. Leftover values would be added to the result.
        CMatrix34 F = Zero34();
        body->AccumulateParticleFrame(0, &F);
        for (u32 i = 0; i < 9; ++i)
            EXPECT_NEAR(F.m[i], c.expected[i], 1e-5f) << c.name << " entry " << i;
        // Compared without tolerance because the translation is the particle's own position, not a
        // weighted sum. It is set in the zero scale case too, where the 3x3 part stays zero.
        EXPECT_EQ(F.m[9], origin.x) << c.name;
        EXPECT_EQ(F.m[10], origin.y) << c.name;
        EXPECT_EQ(F.m[11], origin.z) << c.name;
    }
}

TEST_F(CBodyFramesTest, CoincidentRestParticlesGiveFiniteFrames)
{
    STetra t(true);
    // Edge 0-1 now has rest length zero, and triangles 0 and 1, which contain both particles, have
    // no rest area. Finish is run again for the changed rest shape. The current positions are
    // pulled apart below, so a division by the squared rest length would give an infinity or a NaN
    // instead of a harmless 0.
    t.mesh.rest[1] = t.mesh.rest[0];
    t.Finish(0);
    CPhBody* body = Make(t);
    body->positions[1] = {0.5f, 0, 0};
    for (u32 p = 0; p < 4; ++p)
    {
        CMatrix34 F = Zero34();
        body->AccumulateParticleFrame(p, &F);
        EXPECT_TRUE(AllFinite(F)) << p;
        CMatrix34 S = Zero34();
        body->AccumulateParticleRotation(p, &S, 1.0f);
        EXPECT_TRUE(AllFinite(S)) << p;
    }
    std::vector<CMatrix34> frames(4, Zero34());
    // The batch form takes two calls in this order: the edge pass adds each edge to both of its
    // particles, then the finishing pass completes the frames. It needs one zeroed matrix per
    // particle.
    body->AccumulateEdgeFrames(frames.data());
    body->FinishParticleFrames(frames.data());
    for (const CMatrix34& F : frames)
        EXPECT_TRUE(AllFinite(F));
}

// The all-particle form (edges added to both ends, normals summed per corner) agrees with the per-particle form,
// and applies each particle's rest frame first.
TEST_F(CBodyFramesTest, AllParticleFramesMatchPerParticleFrames)
{
    STetra t(true);
    CPhBody* body = Make(t);
    // The pose is neither rigid nor symmetric, so an edge added to the wrong end or a normal given
    // to the wrong corner makes the two forms differ.
    const CVector3 moved[4] = {{0.1f, 0, 0.2f}, {1.3f, 0.2f, 0}, {-0.1f, 0.8f, 0.3f}, {0.2f, 0.1f, 1.4f}};
    for (u32 i = 0; i < 4; ++i)
        body->positions[i] = moved[i];
    std::vector<CMatrix34> batch(4, Zero34());
    body->AccumulateEdgeFrames(batch.data());
    body->FinishParticleFrames(batch.data());
    for (u32 i = 0; i < 4; ++i)
    {
        CMatrix34 single = Zero34();
        body->AccumulateParticleFrame(i, &single);
        ExpectNear34(batch[i], single, 1e-5f, "no rest frames");
    }

    // A quarter turn about z, taking x to y and y to -x, with a translation. It does not commute
    // with the deformed frames, so multiplying in the wrong order fails the comparison.
    const CMatrix34 restFrame = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0.5f, -0.25f, 2}};
    t.restFrames.assign(4, restFrame);
    // Needed because assign gave restFrames new storage and a count of 4. The batch above was
    // taken while the mesh had no rest frames, so it serves as the right-hand factor of the
    // expected product.
    t.Finish(0);
    CPhBody* framed = Make(t);
    for (u32 i = 0; i < 4; ++i)
        framed->positions[i] = moved[i];
    std::vector<CMatrix34> withRest(4, Zero34());
    framed->AccumulateEdgeFrames(withRest.data());
    framed->FinishParticleFrames(withRest.data());
    for (u32 i = 0; i < 4; ++i)
    {
        CMatrix34 expected;
        // The rest frame comes first, so a point goes through it before the deformation.
        // GetParticleFrame has to return the same product, with the rest frame included.
        CMatrix34::Multiply(&expected, restFrame, batch[i]);
        ExpectNear34(withRest[i], expected, 1e-5f, "rest frames");
        CMatrix34 viaQuery;
        EXPECT_TRUE(framed->GetParticleFrame(i, &viaQuery));
        ExpectNear34(viaQuery, expected, 1e-5f, "particle frame query");
    }
}

// Asset data naming ranges, edges, triangles or vertices outside their arrays is skipped, never read past.
TEST_F(CBodyFramesTest, OutOfRangeAdjacencyIsSkipped)
{
    STetra t(true);
    CPhBody* body = Make(t);
    CMatrix34 reference = Zero34();
    body->AccumulateParticleFrame(0, &reference);
    struct SCase
    {
        const char* name;
        u32 particle;
        SPhIndexRange edgeRange;
        SPhIndexRange triangleRange;
    };
    const u32 listSize = static_cast<u32>(t.adjacency.size());
    // The list has 24 entries. The first case starts at 23 and would end at 28. The second starts
    // one past the end. In the third, 0xFFFFFFF0 + 0x20 wraps to 16 in 32 bits, which is below 24,
    // so a bounds check on the wrapped sum would accept it; the triangle range likewise wraps to
    // 0.
    const SCase cases[] = {
        {"edge range past the list", 0, {listSize - 1, 5}, {0, 0}},
        {"triangle range past the list", 0, {0, 0}, {listSize, 1}},
        {"range start overflowing", 0, {0xFFFFFFF0u, 0x20}, {0xFFFFFFFFu, 1}},
    };
    for (const SCase& c : cases)
    {
        const SPhIndexRange savedEdges = t.edgeRanges[c.particle];
        const SPhIndexRange savedTriangles = t.triangleRanges[c.particle];
        // Written in place, so the descriptor's pointers stay valid and the existing body reads
        // the changed range without another Finish. Both ranges are restored at the end of the
        // pass because the cases share one mesh.
        t.edgeRanges[c.particle] = c.edgeRange;
        t.triangleRanges[c.particle] = c.triangleRange;
        CMatrix34 F = Zero34();
        body->AccumulateParticleFrame(c.particle, &F);
        EXPECT_TRUE(AllFinite(F)) << c.name;
        for (u32 i = 0; i < 9; ++i)
            EXPECT_EQ(F.m[i], 0.0f) << c.name;
        CVector3 n;
        // With no usable triangle the normal is the zero vector, not a NaN from normalising a zero
        // sum.
        body->GetParticleNormal(&n, c.particle);
        EXPECT_EQ(LengthSquared(n), 0.0f) << c.name;
        t.edgeRanges[c.particle] = savedEdges;
        t.triangleRanges[c.particle] = savedTriangles;
    }
    // Entries of the list naming edges or triangles that do not exist, and a triangle with a vertex past the
    // particles, add nothing.
    const std::vector<u32> saved = t.adjacency;
    // The ranges are valid again, but the entries now run from 100 to 105, while the mesh has 6
    // edges and 4 triangles. This exercises the check on the entry's value rather than the one on
    // the range.
    for (u32& x : t.adjacency)
        x += 100;
    CMatrix34 F = Zero34();
    body->AccumulateParticleFrame(0, &F);
    for (u32 i = 0; i < 9; ++i)
        EXPECT_EQ(F.m[i], 0.0f);
    t.adjacency = saved;
    // Vertex 40 lies past the four particles. Particle 0 still has triangles 1 and 2, so its
    // normal need not be zero, and only finiteness is checked.
    t.mesh.triangles[0].vertex[1] = 40;
    std::vector<CMatrix34> frames(4, Zero34());
    body->AccumulateEdgeFrames(frames.data());
    body->FinishParticleFrames(frames.data());
    for (const CMatrix34& m : frames)
        EXPECT_TRUE(AllFinite(m));
    CVector3 n;
    body->GetParticleNormal(&n, 0);
    EXPECT_TRUE(std::isfinite(n.x));
}

TEST_F(CBodyFramesTest, FeatureFramesBlendParticleFrames)
{
    STetra t(true);
    CPhBody* body = Make(t);
    body->positions[2] = {0.2f, 1.5f, 0.1f};
    CMatrix34 F[4];
    for (u32 i = 0; i < 4; ++i)
        ASSERT_TRUE(body->GetParticleFrame(i, &F[i]));

    SPhFeatureRef tri;
    tri.kind = SPhFeatureRef::kKindTriangle;
    tri.index = 3; // vertices 1, 2, 3
    // For a triangle, t is the weight of the first vertex, with w1 and w2 for the other two. For
    // the edge below, t is the share of the second particle instead.
    tri.t = 1.0f;
    CMatrix34 out;
    ASSERT_TRUE(body->GetFeatureFrame(tri, &out));
    // The byte comparison is stricter than comparing values, since it also tells 0 from -0. A
    // blend that lets the zero-weight vertices touch the result can fail here.
    EXPECT_EQ(std::memcmp(&out, &F[1], sizeof(out)), 0) << "weights (1, 0, 0) give the first vertex's frame exactly";

    SPhFeatureRef edge;
    edge.kind = SPhFeatureRef::kKindEdge;
    edge.index = 3; // particles 1 and 2
    // At t = 0.25 particle 1 has weight 0.75 and particle 2 has 0.25. The twelve entries are
    // blended one by one, with no step that makes the 3x3 orthonormal again.
    edge.t = 0.25f;
    ASSERT_TRUE(body->GetFeatureFrame(edge, &out));
    for (u32 i = 0; i < 12; ++i)
        EXPECT_NEAR(out.m[i], 0.75f * F[1].m[i] + 0.25f * F[2].m[i], 1e-6f);

    SPhFeatureRef bad;
    bad.kind = SPhFeatureRef::kKindTriangle;
    bad.index = 99;
    CMatrix34 bodyFrame;
    body->GetBodyFrame(&bodyFrame);
    // A failed lookup returns false but still fills the output with the body frame, so a caller
    // that ignores the result gets a usable matrix. The mesh has triangles 0 to 3 only.
    EXPECT_FALSE(body->GetFeatureFrame(bad, &out));
    EXPECT_EQ(std::memcmp(&out, &bodyFrame, sizeof(out)), 0);
    CVector4 q;
    EXPECT_FALSE(body->GetFeatureOrientation(bad, &q, &body->fitState));
}

TEST_F(CBodyFramesTest, FeatureOrientationFollowsARigidTurn)
{
    STetra t(true);
    CPhBody* body = Make(t);
    const CVector4 q = TestRotation();
    // After a rigid motion the particle frames share the same turn, so any blend of them has
    // orientation q. That is why one expected value serves a particle, an edge and a triangle with
    // unequal weights.
    MoveRigidly(body, t, q, {1, 2, 3});
    struct SCase
    {
        u32 kind, index;
        f32 t, w1, w2;
    };
    const SCase cases[] = {{SPhFeatureRef::kKindParticle, 2, 0, 0, 0},
                           {SPhFeatureRef::kKindEdge, 4, 0.3f, 0, 0},
                           {SPhFeatureRef::kKindTriangle, 1, 0.2f, 0.3f, 0.5f}};
    for (const SCase& c : cases)
    {
        SPhFeatureRef ref;
        ref.kind = c.kind;
        ref.index = c.index;
        ref.t = c.t;
        ref.w1 = c.w1;
        ref.w2 = c.w2;
        // Each case gets its own state, starting at the identity, so no case begins from what an
        // earlier one left behind.
        CMatrix44d state = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        CVector4 out;
        ASSERT_TRUE(body->GetFeatureOrientation(ref, &out, &state)) << c.kind;
        // A quaternion and its negative describe the same turn, and the result may have either
        // sign. The sign is matched to q before comparing components.
        const f32 sign = Dot4(out, q) < 0.0f ? -1.0f : 1.0f;
        EXPECT_NEAR(sign * out.x, q.x, 1e-4f) << c.kind;
        EXPECT_NEAR(sign * out.y, q.y, 1e-4f) << c.kind;
        EXPECT_NEAR(sign * out.z, q.z, 1e-4f) << c.kind;
        EXPECT_NEAR(sign * out.w, q.w, 1e-4f) << c.kind;
    }
}

TEST_F(CBodyFramesTest, NormalsOfFansEdgesAndTriangles)
{
    STetra t(true);
    CPhBody* body = Make(t);
    CVector3 n;
    // The three faces at the origin have normals -z, -y and -x. Their sum is (-1, -1, -1), which
    // has length sqrt(3), so each component becomes about -0.577.
    body->GetParticleNormal(&n, 0);
    const f32 k = 1.0f / std::sqrt(3.0f);
    EXPECT_NEAR(n.x, -k, 1e-6f);
    EXPECT_NEAR(n.y, -k, 1e-6f);
    EXPECT_NEAR(n.z, -k, 1e-6f);

    SPhFeatureRef tri;
    tri.kind = SPhFeatureRef::kKindTriangle;
    tri.index = 0;
    tri.t = 1.0f;
    body->GetFeatureNormal(&n, tri);
    // The flat normal of triangle 0 is (0, 0, -1). Getting -k in each component shows that the
    // feature normal blends the vertex normals and does not use the face itself.
    EXPECT_NEAR(n.x, -k, 1e-6f) << "the vertex normal of weight 1";

    // Without triangles a particle has no normal.
    STetra bare(false);
    CPhBody* plain = Make(bare);
    plain->GetParticleNormal(&n, 0);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
}

// A fixed body with clusters takes the body frame for every feature and an unnormalised triangle normal.
TEST_F(CBodyFramesTest, FixedClusteredBodyUsesItsBodyFrame)
{
    STetra t(true);
    t.mesh.clusters.push_back(SPhMeshCluster{0, 4, 0, 6, 0, 4, {}});
    std::vector<u32> owners = {0, 0, 0, 1};
    t.Finish(0);
    t.mesh.desc.particleIndexTable = {owners.data(), 4, 0};
    CPhBody* body = Make(t, CPhBody::kStateFixed);
    ASSERT_TRUE(body->IsFixedClustered());
    // Doubling the positions deforms the body, so a frame built from the particles would differ
    // from the body frame. The query must give the body frame and return false, as it does for a
    // feature that does not exist.
    for (u32 i = 0; i < 4; ++i)
        body->positions[i] = t.mesh.rest[i] * 2.0f;
    CMatrix34 bodyFrame, out;
    body->GetBodyFrame(&bodyFrame);
    SPhFeatureRef ref;
    ref.kind = SPhFeatureRef::kKindParticle;
    ref.index = 1;
    EXPECT_FALSE(body->GetFeatureFrame(ref, &out));
    EXPECT_EQ(std::memcmp(&out, &bodyFrame, sizeof(out)), 0);
    CVector3 n;
    body->GetFeatureNormal(&n, ref);
    const CVector3 expected = body->GetTriangleNormal(0);
    EXPECT_EQ(n.x, expected.x);
    EXPECT_EQ(n.y, expected.y);
    EXPECT_EQ(n.z, expected.z);
    // Triangle 0 has edges (0, 2, 0) and (2, 0, 0) after the doubling, so their cross product is
    // (0, 0, -4), twice the triangle's area of 2. Callers that need a unit vector must normalise
    // it themselves.
    EXPECT_NEAR(Length(n), 4.0f, 1e-5f) << "not normalised";
    // Index 7 is past the four particles, and the normal comes back as zero.
    ref.index = 7;
    body->GetFeatureNormal(&n, ref);
    EXPECT_EQ(LengthSquared(n), 0.0f);
}

TEST_F(CBodyFramesTest, NoLiveAttachmentsGiveZeroedMeanFrame)
{
    STetra t(true);
    CPhBody* body = Make(t);
    CMatrix34 out;
    // Filling the outputs with 7 first shows that the call clears them itself when it returns
    // false, rather than leaving the caller's old values.
    for (f32& x : out.m)
        x = 7.0f;
    CVector3 offset = {7, 7, 7};
    EXPECT_FALSE(body->GetMeanHostAttachmentFrame(&out, &offset));
    const CMatrix34 zero = Zero34();
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
    EXPECT_EQ(offset.x, 0.0f);
    // A record whose host is gone counts as not live.
    SPhAttachment gone = {};
    // The attachment stays in the body's list, but its host handle no longer leads to a body. The
    // mean must skip it and behave as with an empty list.
    gone.host = kPhNullHandle;
    body->attachments.Add(gone);
    EXPECT_FALSE(body->GetMeanHostAttachmentFrame(&out, &offset));
    EXPECT_FALSE(body->GetAttachmentFrame(0, &out)) << "no attachment points";
}

TEST_F(CBodyFramesTest, AttachmentFramesOfAnUndeformedBody)
{
    STetra t(true);
    std::vector<SPhAttachmentPoint> points(1);
    std::memset(points.data(), 0, sizeof(SPhAttachmentPoint));
    points[0].triangle = 3;
    points[0].weights[0] = points[0].weights[1] = points[0].weights[2] = 1.0f / 3.0f;
    points[0].restFrame = kIdentity34;
    points[0].restFrame.m[9] = 0.5f; // off the triangle's centre (1/3, 1/3, 1/3)
    points[0].restFrame.m[10] = 0.5f;
    points[0].restFrame.m[11] = 0.5f;
    t.Finish(0);
    t.mesh.desc.attachmentPoints = {points.data(), 1, 0};
    CPhBody* body = Make(t);
    CMatrix34 out;
    ASSERT_TRUE(body->GetAttachmentFrame(0, &out));
    // With the feature frame's 3x3 keeping the offset's length, the rest frame stays as it is.
    CMatrix34 F;
    SPhFeatureRef ref;
    ref.kind = SPhFeatureRef::kKindTriangle;
    ref.index = 3;
    ref.t = ref.w1 = ref.w2 = 1.0f / 3.0f;
    ASSERT_TRUE(body->GetFeatureFrame(ref, &F));
    const CVector3 v = CVector3{0.5f, 0.5f, 0.5f} - CVector3{1.0f / 3, 1.0f / 3, 1.0f / 3};
    // The offset v, here 1/6 on each axis, taken as a row through the feature frame's 3x3. The
    // translation is left out because v is a difference of points.
    const CVector3 vF = {v.x * F.m[0] + v.y * F.m[3] + v.z * F.m[6], v.x * F.m[1] + v.y * F.m[4] + v.z * F.m[7],
                         v.x * F.m[2] + v.y * F.m[5] + v.z * F.m[8]};
    // The attachment point moves along v until its offset, once mapped by the feature frame, has
    // its rest length again. If the frame doubles v, the factor is 1/2 - 1 = -1/2, so the point
    // goes half way back to the triangle's centre. A stretched surface therefore does not push the
    // attachment away from it.
    const CVector3 shift = v * (Length(v) / Length(vF) - 1.0f);
    EXPECT_NEAR(out.m[9], 0.5f + shift.x, 1e-5f);
    EXPECT_NEAR(out.m[11], 0.5f + shift.z, 1e-5f);
    CMatrix34 world;
    ASSERT_TRUE(body->GetAttachmentWorldFrame(0, &world));
    EXPECT_TRUE(AllFinite(world));
    EXPECT_FALSE(body->GetAttachmentFrame(1, &out));
}

// The pull moves a member of weight 1 exactly onto its target, and a member of weight g by 1 - (1 - g)^step times
// the attachment strength.
TEST_F(CBodyFramesTest, HostPullMovesGroupMembersTowardTheHostFrame)
{
    STetra hostMesh(true);
    std::vector<SPhAttachmentPoint> hostPoints(1);
    std::memset(hostPoints.data(), 0, sizeof(SPhAttachmentPoint));
    hostPoints[0].triangle = 3;
    hostPoints[0].weights[0] = 1.0f;
    hostPoints[0].restFrame = kIdentity34;
    hostPoints[0].restFrame.m[9] = 1.0f; // the rest position of vertex 1: no stretch correction
    hostMesh.Finish(0);
    hostMesh.mesh.desc.attachmentPoints = {hostPoints.data(), 1, 0};

    STetra own(true);
    // The members are particles 0 and 2, with weights 1 and 0.5 in the same order. Particles 1 and
    // 3 belong to no group and must not move.
    own.mesh.groupIndices = {0, 2};
    own.mesh.groupWeights = {1.0f, 0.5f};
    own.mesh.groups.push_back(SPhParticleGroup{CSymbol64(), 0, 2, 0, -1, {0, 0, 0}, 1.0f});
    std::vector<SPhAttachmentPoint> ownPoints(1);
    std::memset(ownPoints.data(), 0, sizeof(SPhAttachmentPoint));
    ownPoints[0].hostFrame = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0.5f, 0, 0}};
    std::vector<SPhAttachmentRecord> records(1);
    std::memset(records.data(), 0, sizeof(SPhAttachmentRecord));
    records[0].group = 0;
    own.Finish(0);
    own.mesh.desc.attachmentPoints = {ownPoints.data(), 1, 0};
    own.mesh.desc.attachmentRecords = {records.data(), 1, 0};

    const SPhItemHandle host = MakeBody(hostMesh.mesh, 0, {5, 0, 0});
    const SPhItemHandle bodyHandle = MakeBody(own.mesh, 0, {0, 3, 0});
    // Looked up only after both bodies exist, so creating the second cannot affect this pointer.
    CPhBody* body = Body(bodyHandle);
    SPhAttachment a = {};
    a.host = host;
    body->attachments.Add(a);
    body->attachmentStrength = 0.5f;
    const CVector3 start0 = body->positions[0];
    const CVector3 start2 = body->positions[2];

    CMatrix34 hostFrame, T;
    ASSERT_TRUE(Body(host)->GetAttachmentWorldFrame(0, &hostFrame));
    // The target of a member is its rest position taken first through the attachment's hostFrame
    // and then through the host's world frame.
    CMatrix34::Multiply(&T, ownPoints[0].hostFrame, hostFrame);
    // Cleared so that the value checked below comes from this pull alone. It then holds the
    // largest distance a member was moved.
    body->maxCorrection = 0.0f;
    body->PullToHostAttachments(0.5f);

    CVector3 target0 = own.mesh.rest[0];
    target0.MulMatrix34(T);
    // Weight 1 gives 1 - (1 - 1)^0.5 = 1, and the strength 0.5 leaves a factor of 0.5. The
    // comparison is exact, so the pull must round like start x (1 - k) + target x k. The form
    // start + (target - start) x k can differ in the last bit.
    const CVector3 exact0 = start0 * 0.5f + target0 * 0.5f;
    EXPECT_EQ(body->positions[0].x, exact0.x);
    EXPECT_EQ(body->positions[0].y, exact0.y);
    EXPECT_EQ(body->positions[0].z, exact0.z);
    CVector3 target2 = own.mesh.rest[2];
    target2.MulMatrix34(T);
    // 1 - 0.5^0.5 is about 0.293, and times the strength 0.5 it is about 0.146. The step is an
    // exponent, so two half steps at full strength leave the same remainder as one whole step.
    const f32 k = (1.0f - std::sqrt(0.5f)) * 0.5f;
    EXPECT_NEAR(body->positions[2].x, start2.x * (1 - k) + target2.x * k, 1e-5f);
    EXPECT_NEAR(body->positions[2].y, start2.y * (1 - k) + target2.y * k, 1e-5f);
    EXPECT_EQ(body->positions[1].x, own.mesh.rest[1].x) << "not a member";
    EXPECT_NEAR(body->maxCorrection, std::fmax(Length(exact0 - start0), Length(body->positions[2] - start2)), 1e-5f);

    body->attachmentStrength = 1.0f;
    body->PullToHostAttachments(0.5f);
    // At factor 1 the blend is start x 0 + target x 1, which is the target to the bit wherever the
    // first pull left the particle. The target is unchanged because pulling this body does not
    // move its host.
    EXPECT_EQ(body->positions[0].x, target0.x) << "weight 1 lands exactly on its target";
    EXPECT_EQ(body->positions[0].y, target0.y);
    EXPECT_EQ(body->positions[0].z, target0.z);
}

// A chain A on B on C: B's pull moves the particles that A's pull reads, so the zone's phase pulls B first however
// the list is ordered; bodies that host one another in a cycle are pulled one after the other in list order.
TEST_F(CBodyFramesTest, HostChainsArePulledHostsFirst)
{
    STetra t(true);
    t.mesh.groupIndices = {0, 2};
    t.mesh.groupWeights = {1.0f, 0.5f};
    t.mesh.groups.push_back(SPhParticleGroup{CSymbol64(), 0, 2, 0, -1, {0, 0, 0}, 1.0f});
    // One point record serves both roles: the host's point on triangle 3 and the attached body's frame.
    std::vector<SPhAttachmentPoint> points(1);
    std::memset(points.data(), 0, sizeof(SPhAttachmentPoint));
    points[0].triangle = 3;
    points[0].weights[0] = 1.0f;
    points[0].restFrame = kIdentity34;
    points[0].restFrame.m[9] = 1.0f;
    points[0].hostFrame = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0.5f, 0, 0}};
    std::vector<SPhAttachmentRecord> records(1);
    std::memset(records.data(), 0, sizeof(SPhAttachmentRecord));
    t.Finish(0);
    t.mesh.desc.attachmentPoints = {points.data(), 1, 0};
    t.mesh.desc.attachmentRecords = {records.data(), 1, 0};

    const SPhItemHandle c = MakeBody(t.mesh, 0, {5, 0, 0});
    const SPhItemHandle b = MakeBody(t.mesh, 0, {0, 3, 0});
    const SPhItemHandle a = MakeBody(t.mesh, 0, {0, -3, 0});
    auto attach = [&](const SPhItemHandle& body, const SPhItemHandle& host)
    {
        SPhAttachment record = {};
        record.host = host;
        Body(body)->attachments.Add(record);
    };
    attach(b, c);
    attach(a, b);
    using SSnapshot = std::vector<CVector3>;
    auto take = [&](const SPhItemHandle& h) { return SSnapshot(Body(h)->positions.begin(), Body(h)->positions.end()); };
    auto put = [&](const SPhItemHandle& h, const SSnapshot& s)
    {
        for (u32 i = 0; i < s.size(); ++i)
            Body(h)->positions[i] = s[i];
    };
    auto expectSame = [&](const SPhItemHandle& h, const SSnapshot& s, const char* what)
    {
        for (u32 i = 0; i < s.size(); ++i)
        {
            EXPECT_EQ(Body(h)->positions[i].x, s[i].x) << what << " " << i;
            EXPECT_EQ(Body(h)->positions[i].y, s[i].y) << what << " " << i;
            EXPECT_EQ(Body(h)->positions[i].z, s[i].z) << what << " " << i;
        }
    };
    const SSnapshot startA = take(a);
    const SSnapshot startB = take(b);
    auto pullInOrder = [&](std::initializer_list<SPhItemHandle> order)
    {
        // Both bodies return to their starting positions before each run, so the orders can be
        // compared. C has no host, is not pulled and needs no reset.
        put(a, startA);
        put(b, startB);
        for (const SPhItemHandle& h : order)
            Body(h)->PullToHostAttachments(0.5f);
        return std::make_pair(take(a), take(b));
    };
    auto pullByZone = [&]()
    {
        put(a, startA);
        put(b, startB);
        Zone()->hostAttachedBodies.Clear();
        // The list holds zone indices, not handles, and A is put before its host B on purpose.
        // Pulled in plain list order, A would read B's particles before B has moved.
        Zone()->hostAttachedBodies.Add(a.index);
        Zone()->hostAttachedBodies.Add(b.index);
        Zone()->PullHostAttachedBodies(0.5f);
    };
    const auto hostsFirst = pullInOrder({b, a});
    const auto listOrder = pullInOrder({a, b});
    // Without a difference between the two orders, the comparisons below would pass whatever order
    // the zone used.
    ASSERT_NE(hostsFirst.first[0].x, listOrder.first[0].x) << "the order matters in this scene";
    pullByZone();
    expectSame(a, hostsFirst.first, "A after its host");
    expectSame(b, hostsFirst.second, "B");

    // B on A as well: a cycle, pulled in list order.
    attach(b, a);
    const auto cycle = pullInOrder({a, b});
    pullByZone();
    expectSame(a, cycle.first, "cycle A");
    expectSame(b, cycle.second, "cycle B");
}

// --- Skinning output ---

class CBodySkinningTest : public CBodyFramesTest
{
protected:
    static constexpr u32 kEntries = 16;
    // A buffer of kEntries + 2 entries; the two beyond the count hold NaN so a read outside shows.
    void ResetBuffer(f32 fill = 0.0f)
    {
        buffer.assign(12 * (kEntries + 2), fill);
        // The tail is inside the vector, so a slot just past the count lands in memory the test
        // owns. Writing a number there removes the NaN, and reading from it spreads the NaN into
        // the result.
        for (u32 i = 12 * kEntries; i < buffer.size(); ++i)
            buffer[i] = std::nanf("");
    }
    f32* EntryAt(u32 e) { return buffer.data() + 12 * e; }
    void ExpectTailUntouched()
    {
        for (u32 i = 12 * kEntries; i < buffer.size(); ++i)
            EXPECT_TRUE(std::isnan(buffer[i])) << "entry " << i / 12 << " outside the count was written";
    }
    std::vector<f32> buffer;
};

TEST_F(CBodySkinningTest, ParticleEntriesArePhysicsFramesTimesTransform)
{
    STetra t(true);
    CPhBody* body = Make(t);
    // Slot 3 plus four particles means entries 3 to 6. Entries 2 and 7 are the neighbours checked
    // below for an offset that is wrong by one.
    body->params.skinSlot = 3;
    body->params.rootSlot = kPhNoIndex;
    body->positions[1] = {1.2f, 0.1f, 0};
    CMatrix34 transform = kIdentity34;
    transform.m[9] = 10.0f;
    ResetBuffer();
    body->WriteSkinningMatrices(buffer.data(), kEntries, transform);
    for (u32 i = 0; i < 4; ++i)
    {
        CMatrix34 F, M;
        ASSERT_TRUE(body->GetParticleFrame(i, &F));
        // The physics frame acts first and the caller's transform second. The result is then
        // stored in the transposed layout.
        CMatrix34::Multiply(&M, F, transform);
        f32 expected[12];
        WriteEntry(expected, M);
        for (u32 c = 0; c < 12; ++c)
            EXPECT_NEAR(EntryAt(3 + i)[c], expected[c], 1e-5f) << i << "," << c;
    }
    EXPECT_EQ(EntryAt(2)[0], 0.0f);
    EXPECT_EQ(EntryAt(7)[0], 0.0f);
    ExpectTailUntouched();
}

// Slots and entry indices from asset data that lie outside the buffer are skipped.
TEST_F(CBodySkinningTest, EntriesOutsideTheBufferAreSkipped)
{
    STetra t(true);
    std::vector<u64> bindings(4);
    for (u64& b : bindings)
    {
        // The first four bytes are entry indices and the last four are their weights out of 255.
        // The copy keeps the bytes in memory order, whatever the byte order of the machine.
        const u8 bytes[8] = {200, 0, 0, 0, 255, 0, 0, 0}; // entry 200, outside the buffer
        std::memcpy(&b, bytes, 8);
    }
    std::vector<SPhTriangleFrameRecord> records(1);
    std::memset(records.data(), 0, sizeof(SPhTriangleFrameRecord));
    records[0].entry = kEntries; // one past the end
    records[0].triangle = 0;
    t.mesh.groups.push_back(SPhParticleGroup{CSymbol64(), 0, 0, 0, static_cast<i32>(kEntries + 1), {0, 0, 0}, 1.0f});
    t.Finish(SPhMeshDesc::kFlagSkinData);
    t.mesh.desc.skinBindings = {bindings.data(), 4, 0};
    t.mesh.desc.triangleFrames = {records.data(), 1, 0};
    CPhBody* body = Make(t);
    // Particles 0 and 1 get entries 14 and 15, while 2 and 3 would get 16 and 17. The root and
    // group slots are 17 and the triangle frame is 16, so each bad write would hit the NaN tail.
    body->params.skinSlot = kEntries - 2; // particles 2 and 3 have no entry
    body->params.rootSlot = kEntries + 1;
    body->params.stateFlags |= CPhBody::kStateSkinDriven;
    // With the skin-driven flag, a level between 0 and 1 mixes in the animated matrices, so the
    // bindings are read. At entry 200 that read would start at float 2400 of a buffer of 216.
    body->simulationLevel = 0.5f;
    ResetBuffer();
    body->WriteSkinningMatrices(buffer.data(), kEntries, kIdentity34);
    ExpectTailUntouched();
    for (u32 c = 0; c < 24; ++c)
        EXPECT_TRUE(std::isfinite(EntryAt(kEntries - 2)[c])) << "a source outside the buffer was read";
}

// The asset's skinning bone count is one past the highest entry a body writes: its collision particles from the
// skin slot on, the root slot, group slots and (with a skin slot) triangle-frame entries; entries from the cap on
// are not counted. A buffer of exactly that count receives every entry a larger one does.
TEST_F(CBodySkinningTest, TheSkinningBoneCountCoversEveryEntryTheBodiesWrite)
{
    constexpr u32 kNone = 0xFFFFFFFFu;
    constexpr u64 kCap = CPhysicsResource::kMaxSkinningBones;
    const struct
    {
        u32 skinSlot, rootSlot;
        i32 groupSlot;
        u16 frameEntry;
        u64 expected;
    } cases[] = {
        {kNone, kNone, -1, SPhTriangleFrameRecord::kNoEntry, 0},
        {3, kNone, -1, SPhTriangleFrameRecord::kNoEntry, 7},
        {kNone, 9, -1, SPhTriangleFrameRecord::kNoEntry, 10},
        {kNone, kNone, 12, SPhTriangleFrameRecord::kNoEntry, 13},
        {3, kNone, -1, 20, 21},
        {kNone, kNone, -1, 20, 0}, // frames are written only with a skin slot
        {3, 9, 12, 20, 21},
        {kNone - 1, kNone, -1, SPhTriangleFrameRecord::kNoEntry, 0},
        {static_cast<u32>(kCap - 2), kNone, -1, SPhTriangleFrameRecord::kNoEntry, kCap},
    };
    for (const auto& c : cases)
    {
        STetra t(true);
        std::vector<SPhTriangleFrameRecord> records(1);
        std::memset(records.data(), 0, sizeof(SPhTriangleFrameRecord));
        records[0].entry = c.frameEntry;
        records[0].weights[0] = 1.0f;
        if (c.groupSlot >= 0)
            t.mesh.groups.push_back(SPhParticleGroup{CSymbol64(), 0, 0, 0, c.groupSlot, {0, 0, 0}, 1.0f});
        t.Finish(0);
        t.mesh.desc.triangleFrames = {records.data(), 1, 0};
        SPhResourceData data;
        SPhBodyDescriptor descriptor{};
        descriptor.params.meshDescriptor = &t.mesh.desc;
        descriptor.params.skinSlot = c.skinSlot;
        descriptor.params.rootSlot = c.rootSlot;
        ASSERT_NE(data.bodies.Add(&descriptor), nullptr);
        // A second body that skins nothing changes nothing.
        SPhBodyDescriptor bare{};
        bare.params.skinSlot = kNone;
        bare.params.rootSlot = kNone;
        ASSERT_NE(data.bodies.Add(&bare), nullptr);
        const u64 count = CPhysicsResource::CountSkinningBones(data);
        EXPECT_EQ(count, c.expected) << c.skinSlot << " " << c.rootSlot << " " << c.groupSlot << " " << c.frameEntry;
        // data holds pointers to the two descriptors, which are declared after it and so destroyed
        // before it. Dropping the pointers here keeps data from outliving what they point at.
        data.bodies.Clear();
        // A count of 0 has no last entry to look at, and one above 64 does not fit the larger
        // buffer.
        if (count == 0 || count > 64)
            continue;

        CPhBody* body = Make(t);
        body->params.skinSlot = c.skinSlot;
        body->params.rootSlot = c.rootSlot;
        body->positions[1] = {1.2f, 0.1f, 0};
        std::vector<f32> exact(12 * (count + 4), -7.0f), larger(12 * 64, -7.0f);
        body->WriteSkinningMatrices(exact.data(), count, kIdentity34);
        body->WriteSkinningMatrices(larger.data(), 64, kIdentity34);
        // Entries that neither call writes hold -7 in both buffers, so they compare equal too.
        // Together with the two checks below, this shows that the count is large enough and no
        // larger than needed.
        for (u64 i = 0; i < 12 * count; ++i)
            ASSERT_EQ(exact[i], larger[i]) << "entry " << i / 12;
        for (u64 i = 12 * count; i < larger.size(); ++i)
            ASSERT_EQ(larger[i], -7.0f) << "entry " << i / 12 << " is past the count";
        EXPECT_NE(exact[12 * (count - 1)], -7.0f) << "the last counted entry is written";
    }
}

TEST_F(CBodySkinningTest, HalfWeightAveragesAnimatedAndPhysicsMatrices)
{
    STetra t(true);
    std::vector<u64> bindings(4);
    for (u64& b : bindings)
    {
        // 153 / 255 is 0.6 and 102 / 255 is 0.4. The third byte names entry 9 with weight 0, so
        // that entry must not be read at all: even 0 x NaN is NaN.
        const u8 bytes[8] = {0, 1, 9, 0, 153, 102, 0, 0}; // entries 0 and 1 at 0.6 and 0.4; entry 9 weight 0
        std::memcpy(&b, bytes, 8);
    }
    t.Finish(SPhMeshDesc::kFlagSkinData);
    t.mesh.desc.skinBindings = {bindings.data(), 4, 0};
    CPhBody* body = Make(t);
    const SPhItemHandle skinned = handle;
    // The particles write entries 4 to 7, clear of the source entries 0 and 1. An overlap would
    // overwrite the animated matrices while later particles still need them.
    body->params.skinSlot = 4;
    body->params.rootSlot = kPhNoIndex;
    body->positions[3] = {0.1f, 0.1f, 1.3f};
    const CMatrix34 boneA = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3}};
    const CMatrix34 boneB = {{0, 1, 0, -1, 0, 0, 0, 0, 1, -1, 0, 5}};

    // The physics matrices alone: the same body without skin data.
    STetra plain(true);
    CPhBody* reference = Make(plain);
    reference->params.skinSlot = 4;
    reference->params.rootSlot = kPhNoIndex;
    reference->positions[3] = {0.1f, 0.1f, 1.3f};
    ResetBuffer();
    reference->WriteParticleSkinning(buffer.data(), kEntries, kIdentity34);
    // Copied because the buffer is reset and reused for the blended run.
    const std::vector<f32> physics = buffer;

    body = Body(skinned);
    body->params.stateFlags |= CPhBody::kStateSkinDriven;
    body->simulationLevel = 0.5f;
    ASSERT_EQ(body->GetSimulationWeight(), 0.5f);
    ResetBuffer();
    WriteEntry(EntryAt(0), boneA);
    WriteEntry(EntryAt(1), boneB);
    for (u32 c = 0; c < 12; ++c)
        EntryAt(9)[c] = std::nanf(""); // weight 0: never read
    body->params.skinSlot = 4;
    body->WriteParticleSkinning(buffer.data(), kEntries, kIdentity34);
    for (u32 i = 0; i < 4; ++i)
        for (u32 c = 0; c < 12; ++c)
        {
            // The matrices are mixed entry by entry. The x translations of 1 and -1 give 0.6 x 1 +
            // 0.4 x (-1) = 0.2 for the animated part, which is then averaged with the physics
            // matrix.
            const f32 animated = 0.6f * EntryAt(0)[c] + 0.4f * EntryAt(1)[c];
            EXPECT_NEAR(EntryAt(4 + i)[c], 0.5f * animated + 0.5f * physics[12 * (4 + i) + c], 1e-5f) << i << "," << c;
        }
}

// Triangle frames fit the skinned vertices: with every particle entry the same rigid motion, the frame entry is
// that motion too.
TEST_F(CBodySkinningTest, TriangleFrameFollowsRigidParticleEntries)
{
    STetra t(true);
    std::vector<SPhTriangleFrameRecord> records(2);
    std::memset(records.data(), 0, sizeof(SPhTriangleFrameRecord) * 2);
    const u32 v[3] = {1, 2, 3};
    CVector3 c = {0, 0, 0};
    for (u32 k = 0; k < 3; ++k)
        c.Add(t.mesh.rest[v[k]] * (1.0f / 3.0f));
    for (SPhTriangleFrameRecord& r : records)
    {
        r.triangle = 3;
        r.local = {0.2f, 0.3f, 0.4f};
        for (u32 k = 0; k < 3; ++k)
        {
            r.weights[k] = 1.0f / 3.0f;
            // The reference points are the triangle's rest vertices measured from their weighted
            // centre (1/3, 1/3, 1/3). Vertex 1 becomes (2/3, -1/3, -1/3).
            r.reference[k] = t.mesh.rest[v[k]] - c;
        }
    }
    records[0].entry = 12;
    records[1].entry = SPhTriangleFrameRecord::kNoEntry;
    t.Finish(0);
    t.mesh.desc.triangleFrames = {records.data(), 2, 0};
    CPhBody* body = Make(t);
    body->params.skinSlot = 0;
    CMatrix33 R;
    QuatToMatrix33(&R, TestRotation());
    const CMatrix34 motion = {{R.m[0], R.m[1], R.m[2], R.m[3], R.m[4], R.m[5], R.m[6], R.m[7], R.m[8], 1, -2, 0.5f}};
    ResetBuffer();
    // The body's positions stay at rest, and only the buffer entries carry the motion.
    // WriteTriangleFrames takes its input from those entries, so the particle entries must be
    // written before it runs.
    for (u32 i = 0; i < 4; ++i)
        WriteEntry(EntryAt(i), motion);
    body->WriteTriangleFrames(buffer.data(), kEntries);
    const CVector3 probes[] = {{0, 0, 0}, {0.2f, 0.3f, 0.4f}, {1, -1, 2}};
    for (const CVector3& p : probes)
    {
        const CVector3 got = ApplyEntry(EntryAt(12), p);
        const CVector3 want = ApplyEntry(EntryAt(0), p);
        EXPECT_NEAR(got.x, want.x, 1e-4f);
        EXPECT_NEAR(got.y, want.y, 1e-4f);
        EXPECT_NEAR(got.z, want.z, 1e-4f);
    }
    EXPECT_EQ(EntryAt(13)[0], 0.0f);

    // With no skin slot nothing is written.
    body->params.skinSlot = kPhNoIndex;
    ResetBuffer();
    body->WriteTriangleFrames(buffer.data(), kEntries);
    EXPECT_EQ(EntryAt(12)[0], 0.0f);
}

// Without a skin slot the particle entries stay untouched while the group and root entries are written; the group
// frame fits its members, and a disabled body writes the identity.
TEST_F(CBodySkinningTest, GroupAndRootFramesWithoutASkinSlot)
{
    STetra t(true);
    t.mesh.groupIndices = {1, 2, 3};
    t.mesh.groupWeights = {1, 1, 1};
    std::vector<CVector3> groupRest;
    CVector3 c = {0, 0, 0};
    for (u32 k = 1; k < 4; ++k)
        c.Add(t.mesh.rest[k] * (1.0f / 3.0f));
    for (u32 k = 1; k < 4; ++k)
        groupRest.push_back(t.mesh.rest[k] - c);
    // A point equal to this offset lands on the fitted centre of the group, since the offset is
    // subtracted before the turn. The second group has slot -1 and gets no entry.
    const CVector3 offset = {0.1f, 0.2f, 0.3f};
    t.mesh.groups.push_back(SPhParticleGroup{CSymbol64(), 0, 3, 0, 5, offset, 1.0f});
    t.mesh.groups.push_back(SPhParticleGroup{CSymbol64(), 0, 3, 0, -1, offset, 1.0f});
    t.Finish(0);
    t.mesh.desc.groupRestPoints = {groupRest.data(), 3, 0};
    CPhBody* body = Make(t);
    ASSERT_TRUE(body->IsSimulated());
    body->params.skinSlot = kPhNoIndex;
    body->params.rootSlot = 6;
    const CVector4 q = TestRotation();
    const CVector3 move = {2, 0, -1};
    MoveRigidly(body, t, q, move);
    // The fill of -3 marks the entries that must stay untouched: 0 to 4 and 7 still hold it
    // afterwards, while group entry 5 and root entry 6 do not.
    ResetBuffer(-3.0f);
    body->WriteSkinningMatrices(buffer.data(), kEntries, kIdentity34);
    for (u32 e : {0u, 1u, 2u, 3u, 4u, 7u})
        EXPECT_EQ(EntryAt(e)[0], -3.0f) << "entry " << e;
    // Group entry: p -> q(p - offset) + centre, the centre being the moved rest centre.
    CVector3 movedCentre;
    QuatRotateVector(&movedCentre, c, q);
    movedCentre = movedCentre + move;
    const CVector3 probes[] = {{0, 0, 0}, {1, 2, 3}};
    for (const CVector3& p : probes)
    {
        CVector3 want;
        QuatRotateVector(&want, p - offset, q);
        want = want + movedCentre;
        const CVector3 got = ApplyEntry(EntryAt(5), p);
        EXPECT_NEAR(got.x, want.x, 1e-4f);
        EXPECT_NEAR(got.y, want.y, 1e-4f);
        EXPECT_NEAR(got.z, want.z, 1e-4f);
    }
    CMatrix34 bodyFrame;
    body->GetBodyFrame(&bodyFrame);
    f32 root[12];
    WriteEntry(root, bodyFrame);
    for (u32 k = 0; k < 12; ++k)
        EXPECT_NEAR(EntryAt(6)[k], root[k], 1e-6f);

    body->params.behaviourFlags |= CPhBody::kBehaviourDisabled;
    // The buffer goes back to zeros, so the ones on the diagonal can only come from this call. A
    // disabled body still writes its group and root entries, which keeps older matrices from
    // remaining in those slots.
    ResetBuffer();
    body->WriteSkinningMatrices(buffer.data(), kEntries, kIdentity34);
    f32 identity[12];
    WriteEntry(identity, kIdentity34);
    for (u32 k = 0; k < 12; ++k)
    {
        EXPECT_EQ(EntryAt(5)[k], identity[k]);
        EXPECT_EQ(EntryAt(6)[k], identity[k]);
    }
}
} // namespace NZyrEngine
