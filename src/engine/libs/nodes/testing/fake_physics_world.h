/*
 * Implements the scene's physics interfaces in plain memory, with no simulation behind them.
 * Setters store their arguments in public fields and getters return those fields, so a test can
 * arrange what the scene will see and later read back what it did. The world owns the zones and
 * bodies, hands out handles made of a kind, an index and a serial, and turns those handles back
 * into objects. Velocities are just stored: within the body's own methods, only Teleport moves its
 * origin and particles.
 */
#pragma once

#include "nodes/physics_node_link.h"
#include "os/thread.h"

#include <deque>
#include <memory>
#include <vector>

namespace NZyrEngine
{
// Fakes of the physics world as the scene sees it: zones and bodies that
// note what the scene does to them, in a world made current while it lives.
inline constexpr CSymbol64 kFakeZoneKind = ZYR_SYM("CPhZone");
// The handle lookups compare these kinds first, so a body's handle gives null from GetZone even
// when its index fits a zone.
inline constexpr CSymbol64 kFakeBodyKind = ZYR_SYM("CPhBody");

class CFakeZone final : public IScenePhysicsZone
{
public:
    const SPhItemHandle& GetHandle() const override { return handle; }
    // The arguments are recorded before initResult is returned, so they can be read even when
    // initResult is set to an error.
    ErrCode Init(f32 p0, f32 p1, CAllocator* a) override
    {
        parameter0 = p0;
        parameter1 = p1;
        allocator = a;
        return initResult;
    }
    // Bits accumulate over calls: from flags 5, setting 2 gives 7, and clearing 1 then gives 6.
    void SetZoneFlags(u64 bits) override { flags |= bits; }
    void ClearZoneFlags(u64 bits) override { flags &= ~bits; }
    void ClearRequestFlags(u64 bits) override { requestFlags &= ~bits; }
    void SetCurrentTransform(const STransformRow& row) override { current = row; }
    void SetPreviousTransform(const STransformRow& row) override { previous = row; }
    SPhZoneThreadLock* GetThreadLock() override { return &lock; }

    SPhItemHandle handle;
    // Cleared by DestroyZone while the object itself stays in the world, so its recorded values
    // remain readable.
    bool alive = true;
    f32 parameter0 = 0.0f;
    f32 parameter1 = 0.0f;
    CAllocator* allocator = nullptr;
    ErrCode initResult = kOk;
    u64 flags = 0;
    // Bit 12 is set until the scene clears it.
    u64 requestFlags = IScenePhysicsZone::kRequestFlagCreated;
    STransformRow current = {};
    STransformRow previous = {};
    SPhZoneThreadLock lock;
};

class CFakeBody final : public IScenePhysicsBody
{
public:
    bool IsEnabled() const override { return enabled; }
    bool IsFixed() const override { return fixed; }
    bool IsAsleep() const override { return asleep; }
    bool IsVelocityDriven() const override { return velocityDriven; }
    IScenePhysicsZone* GetZone() override { return zone; }
    i32 GetAnchorParticle() const override { return anchor; }
    CVector3 GetAnchorOffset() const override { return anchorOffset; }
    void SetAnchorOffset(const CVector3& offset) override { anchorOffset = offset; }
    u32 GetParticleCount() const override { return static_cast<u32>(particles.size()); }
    // The index is not checked; i must be below GetParticleCount.
    CVector3 GetParticlePosition(u32 i) const override { return particles[i]; }
    CVector3 GetOrigin() const override { return origin; }
    void Touch() override { ++touches; }
    // Shifts the origin and the particles by the same offset, which keeps their relative
    // positions: origin (1, 0, 0) and particle (1, 2, 0) moved by (0, 0, 5) become (1, 0, 5) and
    // (1, 2, 5). The last argument is ignored.
    void Teleport(const CVector3& offset, u32 wake, u32 collapse, u32) override
    {
        // Notes whether the calling thread owned the zone's lock at this moment; false for a body
        // without a zone. Each call overwrites the previous answer.
        lockHeldAtTeleport = zone != nullptr && zone->lock.owner.load() == CSysThread::GetCurrentId();
        ++teleports;
        teleportWake = wake;
        teleportCollapse = collapse;
        origin = origin + offset;
        for (CVector3& p : particles)
            p = p + offset;
    }
    CVector4 GetOrientation() const override { return orientation; }
    // Counts as a touch as well, so touches is the sum of Touch and SetOrientation calls. The
    // particles are not rotated.
    void SetOrientation(const CVector4& q) override
    {
        ++touches;
        orientation = q;
    }
    CVector4 GetShapeFitRotation() const override { return shapeFit; }
    f32 GetShapeStiffness() const override { return stiffness; }
    f32 GetSecondStiffness() const override { return secondStiffness; }
    CVector3 GetLinearVelocity() const override { return linear; }
    CVector3 GetAngularVelocity() const override { return angular; }
    void SetLinearVelocity(const CVector3& v) override { linear = v; }
    void SetAngularVelocity(const CVector3& v) override { angular = v; }
    void AddLinearVelocity(const CVector3& d) override { linear = linear + d; }
    void AddAngularVelocity(const CVector3& d) override { angular = angular + d; }
    void SetTimeFactor(f32 factor) override { timeFactor = factor; }

    bool enabled = true;
    bool fixed = false;
    bool asleep = false;
    bool velocityDriven = false;
    // Not owned; points into the world's zones, or is null for a body outside any zone.
    CFakeZone* zone = nullptr;
    i32 anchor = -1;
    CVector3 anchorOffset = {0.0f, 0.0f, 0.0f};
    std::vector<CVector3> particles;
    CVector3 origin = {0.0f, 0.0f, 0.0f};
    int touches = 0;
    int teleports = 0;
    u32 teleportWake = 0;
    u32 teleportCollapse = 0;
    bool lockHeldAtTeleport = false;
    CVector4 orientation = kQuatIdentity;
    CVector4 shapeFit = kQuatIdentity;
    f32 stiffness = 1.0f;
    f32 secondStiffness = 1.0f;
    CVector3 linear = {0.0f, 0.0f, 0.0f};
    CVector3 angular = {0.0f, 0.0f, 0.0f};
    // Starts negative so that a test can tell an untouched value from an ordinary factor.
    f32 timeFactor = -1.0f;
};

// A world of fake zones and bodies, made current while it exists.
class CFakeWorld : public IScenePhysicsWorld
{
public:
    // Keep one world alive at a time: a second replaces the first as current, and destroying
    // either one leaves none.
    CFakeWorld() { SetScenePhysicsWorld(this); }
    ~CFakeWorld() { SetScenePhysicsWorld(nullptr); }

    IScenePhysicsZone* CreateZone() override
    {
        if (refuse)
            return nullptr;
        // Taken before the zone is appended, so it is the new zone's position.
        const u32 index = static_cast<u32>(zones.size());
        zones.emplace_back();
        zones.back().handle = {kFakeZoneKind, index, kPhNoIndex, ++serial, kPhNoIndex};
        return &zones.back();
    }
    void DestroyZone(u32 index) override
    {
        if (index < zones.size())
            zones[index].alive = false;
    }
    // A handle resolves only while its zone is alive and the serial matches the one given at
    // creation.
    IScenePhysicsZone* GetZone(const SPhItemHandle& h) override
    {
        if (h.kind != kFakeZoneKind || h.index >= zones.size() || !zones[h.index].alive ||
            zones[h.index].handle.serial != h.serial)
            return nullptr;
        return &zones[h.index];
    }
    IScenePhysicsBody* GetBody(const SPhItemHandle& h) override
    {
        // The serial is not compared: no method here removes a body, so an index keeps naming the
        // same one.
        return h.kind == kFakeBodyKind && h.index < bodies.size() ? bodies[h.index].get() : nullptr;
    }
    // A new body in zone, and its handle.
    SPhItemHandle AddBody(CFakeZone* zone)
    {
        bodies.push_back(std::make_unique<CFakeBody>());
        bodies.back()->zone = zone;
        // The serial counter is shared with zones: a body added right after the first zone gets
        // index 0, zone index 0 and serial 2.
        return {kFakeBodyKind, static_cast<u32>(bodies.size() - 1), zone != nullptr ? zone->handle.index : kPhNoIndex,
                ++serial, 0};
    }
    CFakeBody& Body(const SPhItemHandle& h) { return *bodies[h.index]; }
    // Unlike GetZone, this checks nothing, so it also reaches a destroyed zone; the index must be
    // in range.
    CFakeZone& Zone(const SPhItemHandle& h) { return zones[h.index]; }

    // A deque, because appending leaves existing elements in place: pointers from CreateZone and
    // in CFakeBody::zone would dangle if a vector grew.
    std::deque<CFakeZone> zones;
    std::vector<std::unique_ptr<CFakeBody>> bodies;
    u32 serial = 0;
    // While true, CreateZone returns null, which lets a test drive the scene's failure path.
    bool refuse = false;
};

} // namespace NZyrEngine
