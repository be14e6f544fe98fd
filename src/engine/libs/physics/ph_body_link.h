#pragma once

#include "base/types.h"
#include "nodes/physics_node_link.h"

namespace NZyrEngine
{
class CPhWorld;
class CPhWorldLink;
struct CPhBody;

// The scene's view of one body of a world. Body records move when their zone's
// pool grows, so the view keeps the body's handle and resolves the record at
// every call; a call on a handle that no longer names a live body reads zeros
// and changes nothing.
//
// The scene's names map onto the record as follows: the anchor offset is the
// body's pending drive offset and the rotation correction its pending drive
// rotation (both consumed by the next prediction step), the orientation is the
// placement orientation, the shape-fit rotation the fitted orientation, the
// second stiffness the whole-body shape set's strength, the time factor the
// step's time scale and the sleep-hold word setupInProgress.
class CPhBodyLink final : public IScenePhysicsBody
{
public:
    CPhBodyLink() = default;
    // Points the view at the body of handle in world; link hands out the zone views.
    void Bind(CPhWorld* world, CPhWorldLink* link, const SPhItemHandle& handle);

    bool IsEnabled() const override;
    bool IsFixed() const override;
    bool IsAsleep() const override;
    // State flag 0x800: the body moves by its own velocities, which the scene may drive.
    bool IsVelocityDriven() const override;
    IScenePhysicsZone* GetZone() override;
    i32 GetAnchorParticle() const override;
    CVector3 GetAnchorOffset() const override;
    void SetAnchorOffset(const CVector3& offset) override;
    u32 GetParticleCount() const override;
    // Zero for an index at or past the particle count.
    CVector3 GetParticlePosition(u32 i) const override;
    CVector3 GetOrigin() const override;
    void Touch() override;
    // Teleports under the zone lock; flag non-zero also stops the body when the sweep collapses.
    void Teleport(const CVector3& offset, u32 wake, u32 collapseSweep, u32 flag) override;
    CVector4 GetOrientation() const override;
    void SetOrientation(const CVector4& q) override;
    CVector4 GetShapeFitRotation() const override;
    f32 GetShapeStiffness() const override;
    f32 GetSecondStiffness() const override;
    CVector3 GetLinearVelocity() const override;
    CVector3 GetAngularVelocity() const override;
    void SetLinearVelocity(const CVector3& velocity) override;
    void SetAngularVelocity(const CVector3& velocity) override;
    void AddLinearVelocity(const CVector3& delta) override;
    void AddAngularVelocity(const CVector3& delta) override;
    void SetTimeFactor(f32 factor) override;

private:
    // The live record of the handle, or null.
    CPhBody* Body() const;

    CPhWorld* m_world = nullptr;
    CPhWorldLink* m_link = nullptr;
    SPhItemHandle m_handle;
};
} // namespace NZyrEngine
