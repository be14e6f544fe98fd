#pragma once

#include "physics/ph_records.h"
#include "physics/skeleton.h"
#include "physics/tests/body_test_support.h"
#include "physics/tests/skeleton_desc_support.h"

#include <cstring>
#include <deque>
#include <vector>

namespace NZyrEngine
{
// A world with one zone and boxes laid out in skeleton rest space: box k is the unit cube at corner[k] (its mesh's
// rest positions sit there, so rest layout and skeleton rest space agree). Boxes take part in plain skeletons
// (feature flag 0x40, pin response 1).
class CSkeletonTest : public CBodyTest
{
protected:
    // A box with its corner at corner; state flags as given.
    SPhItemHandle AddBox(const CVector3& corner, u32 stateFlags = 0)
    {
        STestMesh& mesh = meshes.emplace_back();
        MakeUnitCube(&mesh);
        for (CVector3& p : mesh.rest)
            p.Add(corner);
        mesh.Finish();
        const SPhItemHandle h = MakeBody(mesh, stateFlags);
        CPhBody* b = Body(h);
        b->params.featureFlags |= 0x40;
        b->params.pinResponse = 1.0f;
        b->params.dominance = 1.0f;
        handles.Add(h);
        return h;
    }
    // A skeleton set up from desc over the boxes made so far, at placement.
    CPhSkeleton* MakeSkeleton(const SPhSkeletonDesc& desc, const CTransform& placement = CTransform())
    {
        const u32 index = Zone()->CreateSkeleton();
        CPhSkeleton* s = Zone()->skeletons.At(index);
        s->Setup(desc, handles, placement);
        skeletonHandle = s->self;
        return s;
    }
    CPhSkeleton* Skeleton() { return PhGetSkeleton(skeletonHandle); }

    // A chain of n boxes hanging along -y: box i spans y in [-(i + 1), -i]; joint i sits at the top centre of box
    // i, holds it through attachment i and hangs from joint i - 1 (joint 0 from the skeleton's frame).
    void BuildChain(u32 n, SPhSkeletonDesc* desc)
    {
        for (u32 i = 0; i < n; ++i)
        {
            AddBox({0.0f, -static_cast<f32>(i + 1), 0.0f});
            desc->attachments.Add(MakeAttachment(i, {0.5f, -static_cast<f32>(i) - 0.5f, 0.5f}));
            desc->joints.Add(MakeJointDesc(i == 0 ? SPhJointDesc::kJointParentFrame : i - 1, i, 1,
                                           {0.5f, -static_cast<f32>(i), 0.5f}));
            desc->order.Add(i);
        }
    }

    std::deque<STestMesh> meshes;
    CArray<SPhItemHandle> handles{32};
    SPhItemHandle skeletonHandle = kPhNullHandle;
};
} // namespace NZyrEngine
