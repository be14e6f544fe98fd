#pragma once

#include "animation/anim_controller.h"
#include "base/types.h"
#include "containers/array.h"
#include "nodes/model_feature.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"

namespace NZyrEngine
{
class CAnimPose;
struct SValidityMask;

// The model feature that animates a model: it binds an animation controller
// to the skeleton asset of the model's asset symbol, advances it by the frame
// time in the model's simulation step and, in the scene's after-simulation
// job, lets it evaluate the pose once when it asks for it. The evaluation's
// final callback keeps the joints' model-space matrices and turns the
// evaluation into event bits: 0x04 the joints moved (attachments follow),
// 0x08 animated physics parameters (the skinning feature's output), 0x10 the
// bounds (a bounding box riding on one joint). One job at a time works on a
// feature; the events run on that job's thread.
class CAnimationFeature : public CModelFeature
{
public:
    // Event bits of an evaluation.
    static constexpr u32 kEventJoints = 0x04;
    static constexpr u32 kEventPhysicsParameters = 0x08;
    static constexpr u32 kEventBounds = 0x10;
    // The event mask every evaluation is asked with.
    static constexpr u32 kEventMask = 31;
    // The evaluation mode: primary and secondary trees.
    static constexpr u32 kEvaluationMode = 3;
    // Box joint of a model without a bounding box shape.
    static constexpr u32 kNoJoint = 0xFFFFFFFFu;

    CAnimationFeature() = default;
    ~CAnimationFeature() override = default;

    // Binds the controller to the model's asset with the scene's binding data and the options' animation start
    // state, then takes the bounding box shape; completes in one call. 0 or an error code.
    ErrCode Load(const CModelLoadOptions& options) override;
    // Forgets the box joint and unbinds the controller; the unbind's error code or 0.
    ErrCode Unload() override;
    // Advances the controller by dt seconds in whole microseconds (truncated; NaN advances nothing) unless
    // suspended.
    void Simulation(f32 dt) override;
    // With the model's allocator current: the first player's update and root motion, then the pose's evaluation
    // with the event callback when the controller asks for one.
    void SimulationAfter() override;
    // The bounding box on its joint into the scene's local box and sphere; nothing without a box joint.
    void UpdateBounds() override;
    // The joints' model-space matrices of the last evaluation, null before the load.
    const CMatrix44* GetJointMatrices() const override;
    // Joints of the bound skeleton, 0 before the load.
    u32 GetJointCount() const override { return static_cast<u32>(m_jointMatrices.Count()); }

    // Reacts to an evaluation's event bits: 0x04 the attachments' update, 0x08 the skinning feature's physics
    // parameters (nothing until a skinning feature exists), 0x10 the bounds.
    void OnAnimationEvent(u32 events);
    // Joint's model-space rotation and position from the pose, with the transform's scale (the largest of the
    // three for a per-axis-scale skeleton) as uniform scale; false (out untouched) for a joint outside the pose.
    bool GetPoseJointTransform(u32 joint, CTransform* out) const;

    // For each of count bones: the 3x4 matrix of bindInverse[i] followed by pose[i], written as 12 floats in the
    // transposed layout (three rows holding the matrix columns, each followed by the translation component).
    static void ComposeBoneMatrices(const CTransform* bindInverse, const CTransform* pose, f32* out, u64 count);
    // The same for per-axis-scale transforms.
    static void ComposeBoneMatricesNU(const CTransformRTS* bindInverse, const CTransformRTS* pose, f32* out,
                                      u64 count);

    // The controller, the evaluated pose (null before the load) and the box joint.
    CAnimController& GetController() { return m_controller; }
    const CAnimController& GetController() const { return m_controller; }
    const CAnimPose* GetPose() const { return m_pose; }
    u32 GetBoxJoint() const { return m_boxJoint; }

private:
    // The evaluation's final callback: keeps the joint matrices and dispatches the events within extra's mask.
    static void EvaluationCallback(CAnimPose& pose, const SValidityMask* masks, void* user, u64 extra);
    // Refreshes the joint matrices from pose (model space).
    void StoreJointMatrices(const CAnimPose& pose);

    CAnimController m_controller;
    const CAnimPose* m_pose = nullptr;
    CTransformRTS m_box;
    u32 m_boxJoint = kNoJoint;
    CArray<CMatrix44> m_jointMatrices;
};
} // namespace NZyrEngine
