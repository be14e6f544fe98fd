// Frames, normals and orientations at surface features and attachment points. A deformable body blends its
// per-particle deformation frames; the frame-less rigid cases take the body frame.

#include "numerics/shape_match.h"
#include "physics/ph_body.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Adds w * a to what out already holds, so the caller must zero out before the first call. The
// weights are used as given and not brought to a sum of one.
void Blend(CMatrix34* out, const CMatrix34& a, f32 w)
{
    for (u32 i = 0; i < 12; ++i)
        out->m[i] += w * a.m[i];
}

// The translation sits in entries 9 to 11, the last row, because points are row vectors multiplied
// from the left.
void AddTranslation(CMatrix34* m, const CVector3& d)
{
    m->m[9] += d.x;
    m->m[10] += d.y;
    m->m[11] += d.z;
}

CVector3 Normalised(const CVector3& n)
{
    const f32 l = Length(n);
    // Lengths up to kEps23 give the zero vector instead of a division by almost nothing. Normals
    // that cancel each other therefore come out as zero, which callers must expect.
    return l <= kEps23 ? CVector3{0, 0, 0} : n * (1.0f / l);
}

// The feature's particles and their weights (up to three); 0 for an invalid reference.
u32 FeatureParticles(const SPhMeshDesc& mesh, const SPhFeatureRef& ref, u32* p, f32* w)
{
    // The particle index is not checked against the mesh here; the callers in this group test it
    // before using it.
    if (ref.kind == SPhFeatureRef::kKindParticle)
    {
        p[0] = ref.index;
        w[0] = 1.0f;
        return 1;
    }
    if (ref.kind == SPhFeatureRef::kKindEdge && ref.index < mesh.edges.count)
    {
        p[0] = mesh.edges.data[ref.index].particle[0];
        p[1] = mesh.edges.data[ref.index].particle[1];
        // t is the weight of the second end: t = 0.25 gives 0.75 for particle[0] and 0.25 for
        // particle[1].
        w[0] = 1.0f - ref.t;
        w[1] = ref.t;
        return 2;
    }
    if (ref.kind == SPhFeatureRef::kKindTriangle && ref.index < mesh.triangles.count)
    {
        for (u32 k = 0; k < 3; ++k)
            p[k] = mesh.triangles.data[ref.index].vertex[k];
        // The three weights are taken as stored. A reference whose weights do not sum to one
        // scales the blended frame accordingly.
        w[0] = ref.t;
        w[1] = ref.w1;
        w[2] = ref.w2;
        return 3;
    }
    return 0;
}
} // namespace

bool CPhBody::IsFramelessRigid() const
{
    return IsFixedClustered() || IsKinematicWithRadius();
}

void CPhBody::GetBodyFrame(CMatrix34* out) const
{
    CMatrix33 R;
    QuatToMatrix33(&R, orientation);
    // The scale goes into the rotation rows, so the frame maps unscaled rest points and its axes
    // have length scale.
    for (u32 i = 0; i < 9; ++i)
        out->m[i] = R.m[i] * scale;
    // The translation is where rest-space zero lands, not the centre: GetOrigin takes off the
    // rotated centre of mass offset.
    const CVector3 o = GetOrigin();
    out->m[9] = o.x;
    out->m[10] = o.y;
    out->m[11] = o.z;
}

// Fills out in both cases. The result tells whether it is the particle's own deformation frame
// (true) or the body frame used as a fallback (false).
bool CPhBody::GetParticleFrame(u64 a, CMatrix34* out) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh != nullptr && !IsFramelessRigid() && a < ActiveParticleCount() && a < mesh->collisionParticleCount)
    {
        CMatrix34 F;
        std::memset(&F, 0, sizeof(F));
        AccumulateParticleFrame(a, &F);
        // With row vectors the rest frame on the left acts first and the deformation second. A
        // particle without a rest frame gets the bare deformation frame.
        if (a < mesh->particleRestFrames.count)
            CMatrix34::Multiply(out, mesh->particleRestFrames.data[a], F);
        else
            *out = F;
        return true;
    }
    GetBodyFrame(out);
    return false;
}

bool CPhBody::GetFeatureFrame(const SPhFeatureRef& ref, CMatrix34* out) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh != nullptr && !IsFramelessRigid())
    {
        u32 p[3];
        f32 w[3];
        const u32 n = FeatureParticles(*mesh, ref, p, w);
        // A single particle needs no blend, and its own result is passed on, so false again means
        // that the body frame was written.
        if (n == 1)
            return GetParticleFrame(p[0], out);
        if (n > 1)
        {
            CMatrix34 sum;
            std::memset(&sum, 0, sizeof(sum));
            // One corner without a frame of its own rejects the blend. Otherwise the body frame it
            // fell back to would be mixed with the deformation frames of the other corners.
            bool all = true;
            for (u32 k = 0; k < n && all; ++k)
            {
                CMatrix34 F;
                all = GetParticleFrame(p[k], &F);
                Blend(&sum, F, w[k]);
            }
            if (all)
            {
                *out = sum;
                return true;
            }
        }
    }
    GetBodyFrame(out);
    return false;
}

void CPhBody::GetParticleNormal(CVector3* out, u64 a) const
{
    *out = {0, 0, 0};
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr || a >= mesh->particleTriangleRanges.count)
        return;
    const SPhIndexRange r = mesh->particleTriangleRanges.data[a];
    // The end of the range is added up in 64 bits, so a large first cannot wrap round and pass the
    // test.
    if (u64(r.first) + r.count > mesh->adjacencyList.count)
        return;
    CVector3 n = {0, 0, 0};
    for (u32 k = 0; k < r.count; ++k)
    {
        const u32 t = mesh->adjacencyList.data[r.first + k];
        if (t >= mesh->triangles.count)
            continue;
        const u32* v = mesh->triangles.data[t].vertex;
        if (v[0] >= positions.iused || v[1] >= positions.iused || v[2] >= positions.iused)
            continue;
        // The cross product is left at its full length, twice the triangle's area, so large
        // triangles pull the normal more than small ones and a degenerate one adds nothing.
        n.Add(Cross(positions[v[1]] - positions[v[0]], positions[v[2]] - positions[v[0]]));
    }
    *out = Normalised(n);
}

void CPhBody::GetFeatureNormal(CVector3* out, const SPhFeatureRef& ref) const
{
    *out = {0, 0, 0};
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
        return;
    if (IsFixedClustered())
    {
        // Here the normal is that of one whole triangle: the index tables name it for a particle
        // or an edge, and a triangle reference names itself. Nothing is blended.
        u32 triangle = kPhNoIndex;
        if (ref.kind == SPhFeatureRef::kKindParticle && ref.index < mesh->particleIndexTable.count)
            triangle = mesh->particleIndexTable.data[ref.index];
        else if (ref.kind == SPhFeatureRef::kKindEdge && ref.index < mesh->edgeIndexTable.count)
            triangle = mesh->edgeIndexTable.data[ref.index];
        else if (ref.kind == SPhFeatureRef::kKindTriangle && ref.index < mesh->triangles.count)
            triangle = ref.index;
        if (triangle < mesh->triangles.count)
            *out = GetTriangleNormal(triangle);
        return;
    }
    if (IsKinematicWithRadius())
        return;
    u32 p[3];
    f32 w[3];
    const u32 n = FeatureParticles(*mesh, ref, p, w);
    if (n == 1)
    {
        GetParticleNormal(out, p[0]);
        return;
    }
    // For an invalid reference n is 0, the loop does not run and the result stays zero.
    CVector3 sum = {0, 0, 0};
    for (u32 k = 0; k < n; ++k)
    {
        CVector3 pn;
        GetParticleNormal(&pn, p[k]);
        // The particle normals are already unit length here, so only the feature weights count and
        // not the areas around each particle.
        sum.Add(pn * w[k]);
    }
    *out = Normalised(sum);
}

bool CPhBody::GetFeatureOrientation(const SPhFeatureRef& ref, CVector4* out, CMatrix44d* state) const
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    u32 p[3];
    f32 w[3];
    const u32 n = mesh == nullptr || IsFramelessRigid() ? 0 : FeatureParticles(*mesh, ref, p, w);
    bool valid = n != 0;
    // The rotation needs both the current and the rest position of each particle; one out of range
    // sends the whole feature to the body orientation.
    for (u32 k = 0; k < n; ++k)
        valid = valid && p[k] < positions.iused && p[k] < mesh->restPositions.count;
    if (!valid)
    {
        *out = orientation;
        return false;
    }
    CMatrix34 sum;
    std::memset(&sum, 0, sizeof(sum));
    // The weighted terms go into one matrix and a single rotation is taken from the sum, which
    // avoids averaging quaternions.
    for (u32 k = 0; k < n; ++k)
        AccumulateParticleRotation(p[k], &sum, w[k]);
    QuatFromMatrix34Eigen(out, sum, state);
    return true;
}

// The feature frame F of attachment point i, v = its rest position minus the rest feature point, and m = |v F|.
static bool AttachmentTerms(const CPhBody& body, u64 i, const SPhAttachmentPoint** point, CMatrix34* F, CVector3* v,
                            CVector3* vF)
{
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    if (mesh == nullptr || i >= mesh->attachmentPoints.count)
        return false;
    *point = &mesh->attachmentPoints.data[i];
    SPhFeatureRef ref;
    ref.index = (*point)->triangle;
    ref.kind = SPhFeatureRef::kKindTriangle;
    ref.t = (*point)->weights[0];
    ref.w1 = (*point)->weights[1];
    ref.w2 = (*point)->weights[2];
    // The result can be ignored, since F is filled either way; without a blended frame the
    // attachment follows the body frame.
    body.GetFeatureFrame(ref, F);
    const CVector3 P = body.GetRestFeaturePoint(ref);
    // Entries 9 to 11 of the rest frame are its position. Below, v is turned by the 3x3 part of F
    // alone, because an offset must not pick up the translation.
    const f32* T = (*point)->restFrame.m + 9;
    *v = CVector3{T[0], T[1], T[2]} - P;
    *vF = {v->x * F->m[0] + v->y * F->m[3] + v->z * F->m[6], v->x * F->m[1] + v->y * F->m[4] + v->z * F->m[7],
           v->x * F->m[2] + v->y * F->m[5] + v->z * F->m[8]};
    return true;
}

bool CPhBody::GetAttachmentFrame(u64 i, CMatrix34* out) const
{
    const SPhAttachmentPoint* point = nullptr;
    CMatrix34 F;
    CVector3 v, vF;
    if (!AttachmentTerms(*this, i, &point, &F, &v, &vF))
        return false;
    *out = point->restFrame;
    const f32 m = Length(vF);
    // Changes the offset so that F carries it to its rest length. With |v| = 2 and |vF| = 4 the
    // shift is -0.5 v, leaving 0.5 v, which F stretches back to length 2. A zero offset has no
    // direction to correct.
    if (m > kEps23)
        AddTranslation(out, v * (Length(v) / m - 1.0f));
    return true;
}

bool CPhBody::GetAttachmentWorldFrame(u64 i, CMatrix34* out) const
{
    const SPhAttachmentPoint* point = nullptr;
    CMatrix34 F;
    CVector3 v, vF;
    if (!AttachmentTerms(*this, i, &point, &F, &v, &vF))
        return false;
    const f32 m = Length(vF);
    // The same length correction as in GetAttachmentFrame, applied after F: for lengths 2 and 4, F
    // moves by -0.5 vF. The axes of F keep their stretch; the position alone is corrected.
    if (m > kEps23)
        AddTranslation(&F, vF * ((Length(v) - m) / m));
    CMatrix34::Multiply(out, point->restFrame, F);
    return true;
}

bool CPhBody::GetMeanHostAttachmentFrame(CMatrix34* out, CVector3* offset) const
{
    std::memset(out, 0, sizeof(*out));
    *offset = {0, 0, 0};
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
        return false;
    u32 count = 0;
    for (u64 k = 0; k < attachments.iused; ++k)
    {
        const SPhAttachment& a = attachments[k];
        const CPhBody* host = PhGetBody(a.host);
        CMatrix34 H;
        // An attachment whose host is gone or whose point is out of range is left out of the sum
        // and the count, so it does not pull the mean towards zero.
        if (host == nullptr || a.ownPoint >= mesh->attachmentPoints.count || !host->GetAttachmentFrame(a.hostPoint, &H))
            continue;
        CMatrix34 product;
        // H is in the host's rest space, as GetAttachmentFrame returns it, and not in the world.
        CMatrix34::Multiply(&product, mesh->attachmentPoints.data[a.ownPoint].hostFrame, H);
        Blend(out, product, 1.0f);
        offset->Add(CVector3{H.m[9], H.m[10], H.m[11]});
        ++count;
    }
    // Nothing was added in this case, so the caller gets false with a zero frame and a zero
    // offset.
    if (count == 0)
        return false;
    // The mean is taken entry by entry, so hosts with different rotations give a matrix that is
    // not a pure rotation.
    const f32 inv = 1.0f / static_cast<f32>(count);
    for (f32& x : out->m)
        x *= inv;
    *offset = *offset * inv;
    return true;
}
} // namespace NZyrEngine
