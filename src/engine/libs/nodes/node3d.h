#pragma once

#include "base/types.h"
#include "nodes/node.h"
#include "nodes/scene_container.h"
#include "nodes/scene_node_tables.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A scene node with a place in 3-D space. Its local transform lives in a row
// of the scene container that was current when it was made (none when there
// was no container); while it and its chain are enabled and attached it also
// holds a slot in its kind's node table. Every class derived from it is filed
// under the category CNode3D.
class CNode3D : public CNode
{
    ZYR_PRESENCE_TYPE(CNode3D, CNode, true, "CNode3D")

    // Builds the node part, then takes an identity row from the current scene container when one exists.
    explicit CNode3D(const CPresenceInit& init = GetInit());
    // Releases the row and the slot, then the node part destroys or detaches the children.
    ~CNode3D() override;

    // Moves the node under parent, moves its row under the parent's row and registers or unregisters its subtree.
    void SetParent(CNode* parent) override;
    // Sets or clears the enabled bit and registers or unregisters the subtree to match.
    void SetEnabled(u32 flag) override;

    // The node's entry in its kind's table; the none slot for this class, the registered classes take theirs.
    virtual SSceneSlot AcquireSceneSlot();
    // Sets the row's translation (nothing without a row).
    virtual void SetPosition(const CVector3& position);
    // Sets the row's rotation quaternion (x, y, z, w) (nothing without a row).
    virtual void SetRotation(const CVector4& rotation);
    // Sets the row's per-axis scale (nothing without a row).
    virtual void SetScale(const CVector3& scale);
    // Adds offset to the row's translation (nothing without a row).
    virtual void Translate(const CVector3& offset);
    // Pushes the world transform down the subtree: world = parentWorld * local (scale 1), forced below a node
    // with kFlagTransformChanged, which is cleared; only nodes with kFlagPhysicsTransform take part.
    virtual void UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass);
    // Hands the pull down the subtree with the map from world space into each node's space; writes nothing here.
    virtual void PullTransformFromPhysics(const CTransform& toParent);
    // Sets the row to the identity (nothing without a row).
    virtual void ResetTransform();

    // Registers every enabled child's subtree, then the node itself when enabled and not yet registered.
    void RegisterSubtree();
    // Releases the slots of the whole subtree, children first.
    void UnregisterSubtree();
    // Links the node's row under the container's root row and registers the subtree, whatever its parent.
    void AttachToRoot();

    // The node as a 3-D node when its category is CNode3D, else null.
    static CNode3D* As3D(CNode* node)
    {
        return node != nullptr && node->GetCategory() == kTypeSymbol ? static_cast<CNode3D*>(node) : nullptr;
    }
    static const CNode3D* As3D(const CNode* node)
    {
        return node != nullptr && node->GetCategory() == kTypeSymbol ? static_cast<const CNode3D*>(node) : nullptr;
    }

    // The container the node's row belongs to, null when none existed at construction.
    CSceneContainer* GetContainer() const { return m_container; }
    // The node's row, kSceneRowNone when it has none.
    u16 GetRow() const { return m_row; }
    // The node's table entry, the none slot while unregistered.
    const SSceneSlot& GetSceneSlot() const { return m_sceneSlot; }
    // True while the node holds a slot.
    bool IsRegistered() const { return m_sceneSlot.kind < kSceneKindCount; }
    // The local transform (the row), null without a row.
    const CTransformRTS* GetLocalTransform() const;
    // The node's world matrix as the container last computed it, null without a row.
    const CMatrix34* GetContainerWorldMatrix() const;

    // World transforms along the chain of 3-D ancestors (the walk stops at the first node whose category is not
    // CNode3D). The uniform forms use the row's scale x; the matrix forms use the full scale.
    // W = identity, then W := T(n) * W for each node n from node upward.
    static CTransform GetWorldTransform(const CNode* node);
    // GetWorldTransform started at the node's parent.
    static CTransform GetParentWorldTransform(const CNode* node);
    // The walk applied to t in place of the identity.
    static CTransform LocalToWorld(const CNode* node, const CTransform& t);
    // The inverses of the three forms above.
    static CTransform GetInverseWorldTransform(const CNode* node);
    static CTransform GetInverseParentWorldTransform(const CNode* node);
    static CTransform InvertLocalToWorld(const CNode* node, const CTransform& t);
    // m := m * M(n) for each node n of the walk, in walk order.
    static void MulWorldMatrix(const CNode* node, CMatrix34* m);
    // MulWorldMatrix, then inverted.
    static void GetInverseWorldMatrix(const CNode* node, CMatrix34* m);

protected:
    // The local transform as a uniform-scale transform with the given scale.
    CTransform LocalAsTransform(f32 scale) const;
    // Releases the node's own slot in the node tables.
    void ReleaseSceneSlot();
    // Unregisters the subtrees of the children; those with kFlagOwnEnable are kept when keepOwnEnable is true.
    void UnregisterChildren(bool keepOwnEnable);
    // The row as a writable record, null without a row.
    STransformRow* WritableRow() const;

    CSceneContainer* m_container = nullptr;
    u16 m_row = kSceneRowNone;
    SSceneSlot m_sceneSlot;
};
} // namespace NZyrEngine
