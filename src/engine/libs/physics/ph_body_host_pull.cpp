// The host-attachment pull: the particles of an attachment point's group are drawn toward the host's attachment
// frame, each by its member weight compounded over the phase's share of the frame. Orienting to the host places the
// whole body at once where the first live attachment's frame puts its rest shape.

#include "physics/ph_body.h"

#include <cmath>

namespace NZyrEngine
{
// Goes through the attachments in order and blends each group member from its current position
// toward its target. A particle listed by two attachments is pulled twice, the second time from
// where the first left it. The longest single move is kept in maxCorrection, which this call can
// raise but not lower.
void CPhBody::PullToHostAttachments(f32 phaseStep)
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr)
        return;
    f32 largest = 0.0f;
    for (u64 r = 0; r < attachments.iused; ++r)
    {
        const SPhAttachment& a = attachments[r];
        const CPhBody* host = PhGetBody(a.host);
        CMatrix34 hostFrame;
        if (host == nullptr || a.ownPoint >= mesh->attachmentPoints.count || a.record >= mesh->attachmentRecords.count ||
            !host->GetAttachmentWorldFrame(a.hostPoint, &hostFrame))
            continue;
        CMatrix34 T;
        CMatrix34::Multiply(&T, mesh->attachmentPoints.data[a.ownPoint].hostFrame, hostFrame);
        const u32 g = mesh->attachmentRecords.data[a.record].group;
        if (g >= mesh->groups.count)
            continue;
        const SPhParticleGroup& group = mesh->groups.data[g];
        // Summed in 64 bits so that first + count cannot wrap round and pass the two range checks
        // below.
        const u64 end = u64(group.first) + group.count;
        if (end > mesh->groupIndices.count || end > mesh->groupWeights.count)
            continue;
        for (u64 m = group.first; m < end; ++m)
        {
            const u32 p = mesh->groupIndices.data[m];
            if (p >= positions.iused || p >= mesh->restPositions.count)
                continue;
            const f32 w = mesh->groupWeights.data[m];
            // With w 0.5 and phaseStep 0.5 this is 1 - 0.707 = 0.293. At strength 1 two such
            // phases leave 0.707 * 0.707 = 0.5 of the gap to a still target, the same as one full
            // step. Weights above 1 must not reach pow, where a negative base with a fractional
            // exponent gives NaN.
            f32 k = w >= 1.0f ? 1.0f : 1.0f - std::pow(1.0f - w, phaseStep);
            k *= attachmentStrength;
            CVector3 target = mesh->restPositions.data[p];
            target.MulMatrix34(T);
            const CVector3 before = positions[p];
            positions[p] = before * (1.0f - k) + target * k;
            const CVector3 move = positions[p] - before;
            largest = std::fmax(largest, Dot(move, move));
        }
    }
    maxCorrection = std::fmax(maxCorrection, std::sqrt(largest));
}

// Stops at the first attachment that resolves, so later ones have no say. When it returns false no
// particle has moved.
bool CPhBody::OrientToHost()
{
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (mesh == nullptr || IsFixed() || IsKinematicWithRadius())
        return false;
    for (u64 r = 0; r < attachments.iused; ++r)
    {
        const SPhAttachment& a = attachments[r];
        const CPhBody* host = PhGetBody(a.host);
        CMatrix34 hostFrame;
        if (host == nullptr || a.ownPoint >= mesh->attachmentPoints.count ||
            !host->GetAttachmentWorldFrame(a.hostPoint, &hostFrame))
            continue;
        CMatrix34 T;
        CMatrix34::Multiply(&T, mesh->attachmentPoints.data[a.ownPoint].hostFrame, hostFrame);
        const u64 n = positions.iused < mesh->restPositions.count ? positions.iused : mesh->restPositions.count;
        for (u64 i = 0; i < n; ++i)
        {
            CVector3 p = mesh->restPositions.data[i];
            p.MulMatrix34(T);
            positions[i] = p;
            // The sweep start jumps along with the position, so the placement does not count as
            // travel between the two.
            if (i < sweepStart.iused)
                sweepStart[i] = p;
        }
        UpdateFrame();
        MarkTouched();
        return true;
    }
    return false;
}
} // namespace NZyrEngine
