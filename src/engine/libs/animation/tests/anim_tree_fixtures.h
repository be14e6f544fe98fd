#pragma once

#include "animation/anim_tree.h"
#include "containers/presence_tagged.h"

#include <functional>

namespace NZyrEngine
{
// An evaluator root that records its calls.
class CRecordingInstance : public CAnimTreeInstance
{
public:
    i32 Advance(i64 microseconds, u64&) override
    {
        advanced += microseconds;
        ++advances;
        return result;
    }
    i32 ComputeRootMotion(i32 joint) override
    {
        rootJoint = joint;
        return 0;
    }
    void Evaluate(SAnimEvalContext& context) override
    {
        ++evaluations;
        if (onEvaluate)
            onEvaluate(context);
    }

    i64 advanced = 0;
    int advances = 0;
    int evaluations = 0;
    i32 rootJoint = -2;
    i32 result = 0;
    std::function<void(SAnimEvalContext&)> onEvaluate;
};

// A tree that is a tagged presence, so a group can name it as its main tree, with its instance built in its
// own storage (ReleaseAnimTree destroys the instance before the tree); it counts its destruction.
class CTestTree : public CAnimTree, public CPresenceTagged
{
public:
    explicit CTestTree(int* destroyed) : root(*new (m_rootStorage) CRecordingInstance()), m_destroyed(destroyed)
    {
        instance = &root;
    }
    ~CTestTree() override { ++*m_destroyed; }
    CRecordingInstance& root;

private:
    alignas(CRecordingInstance) u8 m_rootStorage[sizeof(CRecordingInstance)];
    int* m_destroyed;
};

} // namespace NZyrEngine
