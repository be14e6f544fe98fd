// Pieces the animation benchmarks share: loaded fixture assets, the error
// database the loaders raise into, and Cal3D's copy of the same skeleton and
// two cycles when Cal3D is installed.
#pragma once

#include "animation/anim_set_resource.h"
#include "animation/skeleton_resource.h"
#include "containers/error_db.h"
#include "io/mem_stream.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if ZYR_HAVE_CAL3D
#include <cal3d/cal3d.h>
#include <cal3d/corekeyframe.h>
#include <cal3d/coretrack.h>
#endif

namespace NZyrEngine::NAnimBench
{
// A loaded skeleton and animation set with the memory they borrow.
struct SLoaded
{
    // The byte strings come first because members are destroyed in reverse order: the resources
    // and streams go before the bytes they borrow. The strings must not be changed after loading.
    std::string skeletonBytes;
    std::string setBytes;
    CMemStream skeletonStream;
    CMemStream setStream;
    CSkeletonResource skeleton;
    CAnimSetResource set;

    SLoaded(const NAnimWriter::SSkeleton& s, const NAnimWriter::SAnimSet& a)
        : skeletonBytes(NAnimWriter::WriteSkeleton(s)), setBytes(NAnimWriter::WriteAnimSet(a))
    {
        skeletonStream.Bind(skeletonBytes.data(), skeletonBytes.size(), true);
        setStream.Bind(setBytes.data(), setBytes.size(), true);
        // The loaders raise into the error database, so EnsureErrorDb has to run before an SLoaded
        // is built. A benchmark has nothing to measure without its assets, hence the abort.
        if (skeleton.LoadImage(&skeletonStream) != kOk || set.LoadImage(&setStream) != kOk)
            std::abort();
    }
};

// Makes the error database the loaders raise into, once.
inline void EnsureErrorDb()
{
    // A function-local static is initialised once, at the first call; later calls do nothing.
    static CErrorDb* db = CreateThreadErrorDb();
    (void)db;
}

#if ZYR_HAVE_CAL3D
// Cal3D's model of MakeSkeleton(joints, 7) with the raw clips of seeds 1 and 2 (frames keys at 30 per second) as
// two cycles.
struct SCal3DPeer
{
    // A CalModel built on this core refers to it, so the peer must outlive its models.
    CalCoreModel core{"bench"};
    int cycles[2] = {};

    SCal3DPeer(u32 joints, u32 frames)
    {
        CalCoreSkeleton* skeleton = new CalCoreSkeleton();
        core.setCoreSkeleton(skeleton);
        const NAnimWriter::SSkeleton source = NAnimWriter::MakeSkeleton(joints, 7, false);
        for (u32 i = 0; i < joints; ++i)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "b%u", i);
            CalCoreBone* bone = new CalCoreBone(name);
            // Skeleton transforms hold the rotation in floats 0 to 3 and the translation in 4 to
            // 6, the reverse of the clip keys read below.
            const auto& t = source.transforms[i];
            bone->setParentId(source.joints[i].parent);
            bone->setTranslation(CalVector(t[4], t[5], t[6]));
            bone->setRotation(CalQuaternion(t[0], t[1], t[2], t[3]));
            bone->setTranslationBoneSpace(CalVector(0, 0, 0));
            bone->setRotationBoneSpace(CalQuaternion(0, 0, 0, 1));
            bone->setCoreSkeleton(skeleton);
            const int id = skeleton->addCoreBone(bone);
            // The parent is looked up by index, so it must have been added already: joints have to
            // come parents first. A negative parent marks a root.
            if (source.joints[i].parent >= 0)
                skeleton->getCoreBone(source.joints[i].parent)->addChildId(id);
        }
        skeleton->calculateState();
        for (int a = 0; a < 2; ++a)
        {
            // Seeds 1 and 2, the same as the clips the characters benchmark plays, so both sides
            // sample equal keyframes.
            const NAnimWriter::SClip clip = NAnimWriter::MakeBenchSet(joints, frames, 0, 1 + a).clips[0];
            CalCoreAnimation* animation = new CalCoreAnimation();
            // With 30 frames the duration is 1 second and the last key sits at 29/30, one step
            // before the end.
            animation->setDuration(static_cast<f32>(frames) / 30.0f);
            for (u32 j = 0; j < joints; ++j)
            {
                CalCoreTrack* track = new CalCoreTrack();
                track->create();
                track->setCoreBoneId(static_cast<int>(j));
                for (u32 k = 0; k < frames; ++k)
                {
                    f32 v[8];
                    // Each joint takes 8 floats, 32 bytes, in a frame: joint 3 of frame 2 starts
                    // at 2 * frameSize + 96. Copying avoids reading floats straight out of a byte
                    // buffer.
                    std::memcpy(v, clip.data.data() + k * clip.frameSize + 32 * j, 32);
                    CalCoreKeyframe* key = new CalCoreKeyframe();
                    key->create();
                    key->setTime(static_cast<f32>(k) / 30.0f);
                    key->setTranslation(CalVector(v[0], v[1], v[2]));
                    key->setRotation(CalQuaternion(v[3], v[4], v[5], v[6]));
                    track->addCoreKeyframe(key);
                }
                animation->addCoreTrack(track);
            }
            cycles[a] = core.addCoreAnimation(animation);
        }
    }
};
#endif
} // namespace NZyrEngine::NAnimBench
