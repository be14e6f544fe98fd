#pragma once

#include "base/types.h"
#include "nodes/node3d.h"
#include "nodes/physics_node_link.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CAllocator;

// The 3-D node that links the scene to the physics world. A zone node owns a
// physics zone (kFlagInheritedZone clear) and places it in the scene: the zone's bodies
// live in the node's own space, and every physics node below it inherits the
// zone (kFlagInheritedZone set). A body node is bound to one body: the pull gives it the
// body's pose and the push moves the body when the scene moves the node.
// Push and pull walk the tree with one task-kernel job per batch of ten
// siblings, the waiting thread helping with the work.
class CPhysicsNode : public CNode3D
{
    ZYR_PRESENCE_TYPE(CPhysicsNode, CNode3D, false, "CPhysicsNode")

    // Children handed to one job of the push or the pull.
    static constexpr u32 kJobBatch = 10;
    // The colour word of the push and pull jobs.
    static constexpr u32 kJobColour = 0x80ff0000u;
    // The zone parameters a created zone is set up with.
    static constexpr f32 kZoneParameter0 = 12.0f;
    static constexpr f32 kZoneParameter1 = 2.0f;
    // Bounds of the time factor of a body in unscaled time.
    static constexpr f32 kMinTimeFactor = 0.001f;
    static constexpr f32 kMaxTimeFactor = 1000.0f;

    // A node with no zone and no body, zero velocities and identity push and pull transforms.
    explicit CPhysicsNode(const CPresenceInit& init = GetInit());
    // The 3-D node's destructor; the zone and the body are not released here.
    ~CPhysicsNode() override;

    // Moves the node, keeps kFlagPhysicsTransform on the old and the new chain and takes the zone of the nearest
    // physics ancestor unless the node owns a zone of its own.
    void SetParent(CNode* parent) override;
    // As the 3-D node, and sets kFlagTransformChanged when position differs from the row's translation.
    void SetPosition(const CVector3& position) override;
    // As the 3-D node, and sets kFlagTransformChanged when rotation differs from the row's rotation.
    void SetRotation(const CVector4& rotation) override;
    // The push: moves the bound body and the owned zone to the node's world place when forced, then hands the
    // push to the children (only when kFlagPhysicsTransform is set).
    void UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass) override;
    // The pull: takes the bound body's pose and velocities into the row (toParent maps world space into the
    // parent's space), then hands the pull to the children (only when kFlagPhysicsTransform is set).
    void PullTransformFromPhysics(const CTransform& toParent) override;

    // Creates a zone in the current physics world, set up from allocator, and makes the node its owner; an error
    // code (nothing created) without a world, when the world refuses or when the node already owns a live zone.
    ErrCode CreateZone(CAllocator* allocator);
    // Destroys the zone the node owns and clears the zone index; an inherited zone is only forgotten.
    void DestroyZone();
    // Binds the body of handle: marks the chain above for the push and pull and forces the next push.
    void BindBody(const SPhItemHandle& handle);
    // Starts a pull at this node from the identity or, for a node in an inherited zone, from the inverse of its
    // parent's world transform.
    void SyncFromPhysics();
    // The frame's push from a root with the identity transform, force 0 and pass 1; nothing without a root.
    static void PushFromRoot(CPhysicsNode* root);

    // The zone handle (owned when kFlagInheritedZone is clear, inherited when set).
    const SPhItemHandle& GetZoneHandle() const { return m_zone; }
    // The bound body's handle.
    const SPhItemHandle& GetBodyHandle() const { return m_body; }
    // The body's velocities in the parent's space as the last pull left them, or as set to drive the body.
    const CVector3& GetLinearVelocity() const { return m_linearVelocity; }
    const CVector3& GetAngularVelocity() const { return m_angularVelocity; }
    // Sets the velocities that a push hands to a velocity-driven body (parent space, per second).
    void SetLinearVelocity(const CVector3& velocity) { m_linearVelocity = velocity; }
    void SetAngularVelocity(const CVector3& velocity) { m_angularVelocity = velocity; }
    // The world-to-local transform the last pull handed to the children.
    const CTransform& GetPullTransform() const { return m_pullTransform; }
    // The world transform the last push handed to the children.
    const CTransform& GetPushTransform() const { return m_pushTransform; }
    // The time factor a body in unscaled time gets for a clock's time scale: 1 / scale within [0.001, 1000].
    static f32 UnscaledTimeFactor(f32 timeScale);

    // The node as a physics node, else null.
    static CPhysicsNode* AsPhysics(CNode* node)
    {
        return node != nullptr && node->IsKindOf(CNode3D::kTypeSymbol, kTypeSymbol) ? static_cast<CPhysicsNode*>(node)
                                                                                    : nullptr;
    }

private:
    struct SPullJob;
    struct SPushJob;
    static void RunPullBatch(const SPullJob& job);
    static void RunPushBatch(const SPushJob& job);
    // Writes the bound body's pose and velocities into the node.
    void PullBody(IScenePhysicsBody* body, const CTransform& toParent);
    // Moves the bound body to the node's world place.
    void PushBody(IScenePhysicsBody* body, const CTransform& parentWorld);

    SPhItemHandle m_zone;
    SPhItemHandle m_body;
    CVector3 m_linearVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 m_angularVelocity = {0.0f, 0.0f, 0.0f};
    CTransform m_pullTransform;
    CTransform m_pushTransform;
};
} // namespace NZyrEngine
