/*
 * Takes physics resource instances from a written asset to live zone items and back. A test
 * describes an asset with the writer's records; the fixture writes it to bytes, loads the
 * resource, binds the instance and activates it, and the checks reach the items through the
 * handles in the instance's lists. Going back runs the other way: deactivate, unload the instance,
 * unload the resource. Tests that activate several assets in turn repeat those steps themselves,
 * and TearDown does them for whatever is left. Further tests drive the compounds, welds and
 * skeletons directly or build compounds by hand.
 */
#include "physics/physics_resource_instance.h"

#include "physics/compound.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"

#include "containers/testing/test_support.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "physics/ph_records.h"
#include "tools/physics_writer/physics_fixtures.h"
#include "tools/physics_writer/physics_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;
namespace W = NZyrEngine::NPhysicsWriter;

namespace
{
// An instance bound straight to a resource (no loader).
class CBoundInstance : public CPhysicsResourceInstance
{
public:
    // Takes the instance's reference on the resource before handing it over, then finishes the
    // load at once. A failed ASSERT leaves only this method; the caller runs on.
    void Bind(CPhysicsResource* resource)
    {
        resource->AddReference();
        SetResource(resource);
        ASSERT_EQ(FinishLoad(), kOk);
    }
};

// A body of four particles around its origin (centroid 0), placed at (x, 0, 0) in the asset.
W::SBody TetraBody(f32 x)
{
    return W::TetraBody({x, 0.0f, 0.0f});
}

// Holds one world with one zone, and one resource with the instance bound to it. The tests share
// these members between rounds, so a round that activates again must first have deactivated and
// unloaded.
class CResourceInstanceTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        // The world is made current before the zone and its items exist.
        SetCurrentPhWorld(world);
        world->CreateZone(&slot);
        ASSERT_EQ(Zone()->Init(4.0f, 2.0f, GetCurrentAllocator()), kOk);
    }
    // Takes things down in the reverse of their dependence: the instance needs the zone to release
    // its items and holds the resource, so the world goes last.
    void TearDown() override
    {
        // Cleared first: with a test's hook still set, the Deactivate below would queue its
        // releases instead of carrying them out.
        SetPhysicsDeferredReleaseHook(nullptr);
        // Many tests end with the instance still active and rely on this branch.
        if (instance.IsActivated())
        {
            EXPECT_EQ(instance.Deactivate(), kOk);
        }
        EXPECT_EQ(instance.Unload(0), kOk);
        resource.Unload();
        // The current world is reset before the delete, so that the global never points at a freed
        // world.
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }

    // Loads asset into the resource, binds the instance to it and places it in the zone.
    void Activate(const W::SAsset& asset)
    {
        // Bodies get their place during activation, so a test must set rotation, position, scale
        // and the owner values before calling this.
        image = W::WriteAsset(asset);
        CMemStream streams[kAssetVariantCount];
        // The stream is given a pointer into image, which must therefore not change while the
        // resource loads.
        streams[kAssetVariantPrimary].Bind(image.data(), image.size(), true);
        ASSERT_EQ(resource.Load(streams), kOk);
        instance.Bind(&resource);
        // Activation makes its items in this zone, so the handle has to be set before the call.
        instance.zone = Zone()->self;
        ASSERT_EQ(instance.Activate(), kOk);
    }

    CPhWorld* world = nullptr;
    u32 slot = 0;
    std::string image;
    CPhysicsResource resource;
    CBoundInstance instance;
};

TEST_F(CResourceInstanceTest, BodiesArePlacedByTheInstanceTransformInDescriptorOrder)
{
    // The same instance serves all three rounds with a falling count, so an entry left from an
    // earlier round would show in Count(). The last round covers an asset without bodies.
    for (u32 n : {6u, 3u, 0u})
    {
        SCOPED_TRACE(n);
        W::SAsset asset;
        for (u32 i = 0; i < n; ++i)
            asset.bodies.push_back(TetraBody(static_cast<f32>(i)));
        // With these values body i goes from (i, 0, 0) to (0, i, 0) by the turn, to (0, 2i, 0) by
        // the scale and to (100, 2i, 0) by the shift; body 3 ends at (100, 6, 0).
        instance.rotation = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}; // a quarter turn about z
        instance.position = {100, 0, 0};
        instance.scale = 2.0f;
        instance.ownerValue = 77;
        instance.ownerWord = 5;
        Activate(asset);
        ASSERT_EQ(instance.bodies.Count(), n);
        EXPECT_EQ(instance.bodyCount, n);
        for (u32 i = 0; i < n; ++i)
        {
            const CPhBody* body = PhGetBody(instance.bodies[i]);
            ASSERT_NE(body, nullptr);
            EXPECT_NEAR(body->centre.x, 100.0f, 1e-4f) << i;
            EXPECT_NEAR(body->centre.y, 2.0f * static_cast<f32>(i), 1e-4f) << i;
            EXPECT_EQ(body->ownerValue, 77u);
            EXPECT_EQ(body->ownerWord, 5u);
        }
        ASSERT_EQ(instance.Deactivate(), kOk);
        // No release hook is set, so the bodies are gone as soon as Deactivate returns.
        EXPECT_EQ(Zone()->bodies.GetLiveCount(), 0u);
        EXPECT_EQ(instance.Unload(0), kOk);
        resource.Unload();
    }
}

// Gives each of the instance's seven item lists at least one entry. Both regions come from the
// same record and so share one name, which the name map check relies on.
W::SAsset EveryKindAsset()
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3)};
    W::SVolume sphere;
    sphere.halfExtents = {1, 0, 0};
    asset.volumes = W::Counted({W::VolumeRecord(sphere)});
    W::SRegion region;
    region.name = 0x55;
    region.volumeCount = 1;
    asset.regions = W::Counted({W::RegionRecord(region), W::RegionRecord(region)});
    asset.scripts = W::Counted({W::ScriptRecord(W::SScript())});
    asset.skeletons.resize(1);
    asset.pins.resize(1);
    W::SCompound compound;
    compound.bodies = {0, 1};
    asset.compounds = {compound};
    W::SForceField field;
    // No joint flag is set on this field, so attachA counts bodies: 1 is the body placed at x = 3.
    field.attachA = 1;
    field.sphereA = {1, 0, 0, 0.5f};
    asset.forceFields = W::Counted({W::ForceFieldRecord(field)});
    return asset;
}

TEST_F(CResourceInstanceTest, ItemsComeOutDisabledAndSwitchAsAWhole)
{
    Activate(EveryKindAsset());
    const CArray<SPhItemHandle>* lists[] = {&instance.bodies,     &instance.regionEvents, &instance.scripts,
                                            &instance.skeletons,  &instance.pins,         &instance.compounds,
                                            &instance.forceFields};
    // Counts the enabled items over all lists. A dead handle is reported and counted as disabled;
    // it has to be EXPECT with a second null test, since ASSERT returns without a value and cannot
    // stand in a lambda that returns one.
    auto enabledCount = [&]()
    {
        u32 enabled = 0;
        for (const CArray<SPhItemHandle>* list : lists)
            for (const SPhItemHandle& h : *list)
            {
                const CPhItem* item = PhGetItem(h);
                EXPECT_NE(item, nullptr);
                enabled += item != nullptr && item->IsEnabled() ? 1 : 0;
            }
        return enabled;
    };
    // In the order of the lists: two bodies, two region events, then one of each other kind.
    const u32 total = 2 + 2 + 1 + 1 + 1 + 1 + 1;
    EXPECT_EQ(enabledCount(), 0u);
    EXPECT_EQ(instance.flags & CPhysicsResourceInstance::kFlagEnabled, 0u);
    // Disable answers nonzero when the instance is not enabled and 0 when it really switched the
    // items off, as after the Enable below.
    EXPECT_NE(instance.Disable(false, false), 0);
    instance.Enable(false, false);
    EXPECT_EQ(enabledCount(), total);
    EXPECT_EQ(instance.Disable(false, false), 0);
    EXPECT_EQ(enabledCount(), 0u);

    // Two regions of one name: the map keeps the second.
    ASSERT_EQ(instance.names.Count(), 1u);
    EXPECT_TRUE(instance.names[0].item.IsSameItem(instance.regionEvents[1]));
    // The force field hangs on body 1, its sphere placed.
    const CPhForceField* field = PhGetForceField(instance.forceFields[0]);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->GetAttachedBody().IsSameItem(instance.bodies[1]));
}

TEST_F(CResourceInstanceTest, DeactivateReleasesOnlyWhatActivateMadeAndTwiceIsHarmless)
{
    Activate(EveryKindAsset());
    // An owner-made body appended to the list is switched but not released.
    const SPhItemHandle own = Zone()->bodies.At(Zone()->CreateBody())->self;
    instance.AddBodyHandles(&own, 1);
    ASSERT_EQ(instance.Deactivate(), kOk);
    // The one body left is the appended one, which stays until the world is deleted.
    EXPECT_EQ(Zone()->bodies.GetLiveCount(), 1u);
    EXPECT_NE(PhGetBody(own), nullptr);
    EXPECT_EQ(Zone()->regionEvents.GetLiveCount() + Zone()->scripts.GetLiveCount() + Zone()->skeletons.GetLiveCount() +
                  Zone()->pins.GetLiveCount() + Zone()->compounds.GetLiveCount() + Zone()->forceFields.GetLiveCount(),
              0u);
    EXPECT_TRUE(instance.bodies.IsEmpty());
    EXPECT_TRUE(instance.names.IsEmpty());
    EXPECT_FALSE(instance.IsActivated());
    // The lists are already empty here, and the second call still reports success.
    EXPECT_EQ(instance.Deactivate(), kOk);
}

// A global because the hook is a plain function pointer and cannot reach the fixture. It outlives
// a test, so its user clears it first.
std::vector<SPhDeferredRelease> g_deferred;
// Keeps a copy of the release and returns true to take it over: the body then stays live until
// PhRunDeferredRelease is called on the copy.
bool Defer(const SPhDeferredRelease& release)
{
    g_deferred.push_back(release);
    return true;
}

TEST_F(CResourceInstanceTest, DeferredReleasesCarryTheSerialAndSkipAReusedSlot)
{
    g_deferred.clear();
    SetPhysicsDeferredReleaseHook(&Defer);
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3)};
    Activate(asset);
    // Copied now, because Deactivate empties the list.
    const SPhItemHandle first = instance.bodies[0];
    ASSERT_EQ(instance.Deactivate(), kOk);
    ASSERT_EQ(g_deferred.size(), 2u);
    EXPECT_EQ(g_deferred[0].kind, EPhReleaseKind::Body);
    EXPECT_EQ(Zone()->bodies.GetLiveCount(), 2u);
    // The first body goes elsewhere and its slot is reused before the queue runs.
    Zone()->RemoveItemNow(EPhItemKind::Body, first.index);
    const u32 reused = Zone()->CreateBody();
    // The rest of the test means something only if the new body really got the old slot, hence the
    // ASSERT.
    ASSERT_EQ(reused, first.index);
    const SPhItemHandle newcomer = Zone()->bodies.At(reused)->self;
    // The first release names the old serial, finds another body in the slot and leaves it alone.
    // The second one still matches and removes its body, so of the two live bodies only the
    // newcomer remains.
    for (const SPhDeferredRelease& release : g_deferred)
        PhRunDeferredRelease(release);
    EXPECT_NE(PhGetBody(newcomer), nullptr);
    EXPECT_EQ(Zone()->bodies.GetLiveCount(), 1u);
}

TEST_F(CResourceInstanceTest, JointAttachmentsNeedASkeletonOfMode1)
{
    for (u32 mode : {0u, 1u})
    {
        SCOPED_TRACE(mode);
        W::SAsset asset;
        asset.bodies = {TetraBody(0)};
        asset.skeletons.resize(1);
        asset.skeletons[0].mode = mode;
        std::string joint(184, '\0');
        W::PutImageU32(&joint, 8, 0xFFFFFFFFu);
        W::PutImageU32(&joint, 16, 0xFFFFFFFFu);
        asset.skeletons[0].joints = W::Counted({joint});
        asset.skeletons[0].order = W::Counted({std::string(4, '\0')});
        W::SForceField field;
        // This bit makes attachment A name a joint. B has no such bit, so the same index 0 means a
        // joint for A and a body for B.
        field.paramFlags = 0x1000;
        field.attachA = 0;
        field.attachB = 0;
        asset.forceFields = W::Counted({W::ForceFieldRecord(field)});
        Activate(asset);
        const CPhForceField* f = PhGetForceField(instance.forceFields[0]);
        ASSERT_NE(f, nullptr);
        // With mode 0 the joint cannot be used: A stays without an item and gets no joint flag,
        // while activation still succeeds.
        EXPECT_EQ(f->attachA.index != kPhNoIndex, mode == 1);
        EXPECT_EQ((f->attachFlags & CPhForceField::kAttachJointA) != 0, mode == 1);
        // Attachment B has no joint flag: body 0.
        EXPECT_TRUE(f->attachB.IsSameItem(instance.bodies[0]));
        // A field on a joint is registered with the skeleton, whose joint carries the mark from the start.
        CPhSkeleton* skeleton = PhGetSkeleton(instance.skeletons[0]);
        ASSERT_NE(skeleton, nullptr);
        ASSERT_EQ(skeleton->forceFields.Count(), mode == 1 ? 1u : 0u);
        // In mode 0 the list is empty, so its first entry may be read only here.
        if (mode == 1)
        {
            EXPECT_TRUE(skeleton->forceFields[0].IsSameItem(instance.forceFields[0]));
        }
        ASSERT_EQ(skeleton->joints.Count(), 1u);
        EXPECT_EQ((skeleton->joints[0].jointFlags & CPhJoint::kSkeletonMark) != 0, mode == 1);
        ASSERT_EQ(instance.Deactivate(), kOk);
        EXPECT_EQ(instance.Unload(0), kOk);
        resource.Unload();
    }
}

TEST_F(CResourceInstanceTest, CompoundsTakeTheirChildrenAndARootBodyOutsideTheListTakesTheExtraSlot)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3), TetraBody(6), TetraBody(9)};
    // Body 1 asks for its own break limits (flag word B bit 22): level 2, strength 3, threshold 0.5, limit 4.
    W::PutImageU32(&asset.bodies[1].image, 140, 0x06000010u | (1u << 22));
    for (const auto& [offset, value] : {std::pair<u32, f32>{344, 2}, {348, 3}, {352, 0.5f}, {356, 4}})
        W::PutImageF32(&asset.bodies[1].image, offset, value);
    W::SCompound outer;
    outer.bodies = {0, 1};
    // The slots come out as body 0, body 1, the root body 3 and the inner compound: 2 bodies + 1
    // compound + 1 for the root = 4.
    outer.rootBody = 3; // not among its bodies
    outer.children = {1};
    W::SCompound inner;
    inner.bodies = {1 + 1};
    // 72 is 0x40 + 0x8, so bits 6 and 3 are set.
    inner.flags = 72 | 0x8; // its own child limits, unused below a compound with a root body
    inner.level = 7;
    // Not part of the first asset; it is used after the second activation, over the same bodies.
    W::SCompound plain;
    plain.bodies = {1};
    plain.flags = 0x40 | 0x80; // compound flags 0x1 and 0x2
    asset.compounds = {outer, inner};
    Activate(asset);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    // B + C + 1 slots, the root in slot B.
    ASSERT_EQ(c->children.Count(), 4u);
    EXPECT_EQ(c->rootSlot, 2);
    EXPECT_TRUE(c->children[2].item.IsSameItem(instance.bodies[3]));
    EXPECT_TRUE(c->children[3].item.IsSameItem(instance.compounds[1]));
    // With a root body, the other children are unbreakable and start disabled; the root is the body's compound.
    EXPECT_EQ(c->children[1].strength, kPhInfinity);
    // Body 1 asked for strength 3 and got infinity above, but the threshold of 0.5 from its own
    // record is kept.
    EXPECT_EQ(c->children[1].damageThreshold, 0.5f);
    // The inner compound's level of 7 gives way to infinity in the same manner.
    EXPECT_EQ(c->children[3].level, kPhInfinity);
    EXPECT_TRUE(PhGetBody(instance.bodies[3])->compound.IsSameItem(instance.compounds[0]));
    EXPECT_EQ(PhGetBody(instance.bodies[0])->compoundSlot, 0u);
    const CPhCompound* inner2 = PhGetCompound(instance.compounds[1]);
    ASSERT_NE(inner2, nullptr);
    EXPECT_TRUE(inner2->parentCompound.IsSameItem(instance.compounds[0]));
    // Slot 3 follows the two bodies and the root, and matches the entry checked in the outer
    // compound above.
    EXPECT_EQ(inner2->parentSlot, 3u);
    // GetRoot climbs the parent links to the topmost compound, which for a compound without a
    // parent is itself.
    EXPECT_EQ(c->GetRoot(), c);
    EXPECT_EQ(PhGetCompound(instance.compounds[1])->GetRoot(), c);
    // From here c points at a released compound, until it is looked up again after the second
    // activation.
    ASSERT_EQ(instance.Deactivate(), kOk);
    EXPECT_EQ(instance.Unload(0), kOk);
    resource.Unload();

    // Without a root body a body's own limits apply, and flag bits 6 and 7 become compound flags 0x1 and 0x2.
    W::SAsset second;
    // Body 1 still carries its own limits. It is the only body listed by the compound, so it now
    // sits in slot 0.
    second.bodies = asset.bodies;
    second.compounds = {plain};
    Activate(second);
    c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->children.Count(), 1u);
    EXPECT_EQ(c->rootSlot, -1);
    EXPECT_EQ(c->children[0].level, 2.0f);
    EXPECT_EQ(c->children[0].strength, 3.0f);
    EXPECT_EQ(c->children[0].damageLimit, 4.0f);
    // The mask also covers bit 0x4, which must be clear.
    EXPECT_EQ(c->compoundFlags & 0x7u, 0x3u);
}

// The rigid target of particle i of body under compound c's pose.
CVector3 Target(const CPhCompound& c, const CPhBody& body, u64 i)
{
    // The body must belong to c, since its compoundSlot picks the entry. The offset moves the rest
    // point from the body's frame into the compound's; only then is the sum rotated and shifted by
    // the pose.
    const SPhCompoundChild& entry = c.children[body.compoundSlot];
    CVector3 r;
    QuatRotateVector(&r, body.ActiveFittingRest().At(i) + entry.offset, c.orientation);
    return r + c.centre;
}

TEST_F(CResourceInstanceTest, TheRigidDriveBlendsParticlesTowardsTheirTargetsByStiffness)
{
    // Stiffness 1 must put each particle on its target and stiffness 0 must leave it where it is;
    // these are the two ends of the blend.
    for (f32 stiffness : {1.0f, 0.0f})
    {
        SCOPED_TRACE(stiffness);
        W::SAsset asset;
        asset.bodies = {TetraBody(0), TetraBody(3)};
        W::SCompound compound;
        compound.bodies = {0, 1};
        compound.stiffness = stiffness;
        asset.compounds = {compound};
        Activate(asset);
        // Activation leaves the items disabled, so they are switched on before the step.
        instance.Enable(false, false);
        CPhCompound* c = PhGetCompound(instance.compounds[0]);
        ASSERT_NE(c, nullptr);
        CPhBody* b0 = PhGetBody(instance.bodies[0]);
        CPhBody* b1 = PhGetBody(instance.bodies[1]);
        b0->positions[0].x += 0.5f;
        b1->positions[2].y -= 0.25f;
        // Taken after the two pushes, so the comparisons below measure what the step alone did.
        const std::vector<CVector3> before = {b0->positions[0], b1->positions[2]};
        c->Step(0.1f);
        if (stiffness >= 1.0f)
        {
            for (const CPhBody* body : {b0, b1})
                for (u64 i = 0; i < body->positions.iused; ++i)
                {
                    // The target follows from the pose after the step, the one the particles were
                    // driven to.
                    const CVector3 t = Target(*c, *body, i);
                    EXPECT_NEAR(body->positions[i].x, t.x, 1e-4f);
                    EXPECT_NEAR(body->positions[i].y, t.y, 1e-4f);
                    EXPECT_NEAR(body->positions[i].z, t.z, 1e-4f);
                }
            // The pushes may shift the pose as well, so matching the target does not yet show a
            // movement; this shows that the pushed particle was pulled back.
            EXPECT_LT(b0->positions[0].x, before[0].x);
        }
        else
        {
            // Compared exactly: a blend of zero may not even change the rounding.
            EXPECT_EQ(b0->positions[0].x, before[0].x);
            EXPECT_EQ(b1->positions[2].y, before[1].y);
        }
        ASSERT_EQ(instance.Deactivate(), kOk);
        EXPECT_EQ(instance.Unload(0), kOk);
        resource.Unload();
    }
}

TEST_F(CResourceInstanceTest, ARootBodyGivesThePoseAndImpulsesStayInTheirCompound)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3), TetraBody(6), TetraBody(9)};
    W::SCompound withRoot;
    withRoot.bodies = {0, 1};
    // Here the root is one of the compound's own bodies, unlike the root outside the list in the
    // test further up.
    withRoot.rootBody = 1;
    W::SCompound other;
    other.bodies = {2, 3};
    asset.compounds = {withRoot, other};
    Activate(asset);
    instance.Enable(false, false);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    CPhBody* root = PhGetBody(instance.bodies[1]);
    // With a root body the pose is that body's centre and orientation as they stand, so the
    // comparisons are exact.
    c->UpdatePose();
    EXPECT_EQ(c->centre.x, root->centre.x);
    EXPECT_EQ(c->centre.y, root->centre.y);
    EXPECT_EQ(c->orientation.w, root->orientation.w);
    // Enabling the instance enabled every body again: set-up had disabled the non-root child.
    c->PreparePose();
    // PreparePose restores the rule for compounds with a root: the root stays enabled and the
    // other child goes off.
    EXPECT_FALSE(PhGetBody(instance.bodies[0])->IsEnabled());
    EXPECT_TRUE(root->IsEnabled());

    CPhCompound* d = PhGetCompound(instance.compounds[1]);
    ASSERT_NE(d, nullptr);
    CPhBody* mine = PhGetBody(instance.bodies[2]);
    // A copy, since the impulses below change the velocity in place.
    const CVector3 v0 = mine->velocities[0];
    // A body of another compound: nothing.
    d->DistributeImpulse(mine->centre, {0, 10, 0}, instance.bodies[1]);
    // Body 1 belongs to the first compound, so the second one ignores an impulse that names it.
    EXPECT_EQ(mine->velocities[0].y, v0.y);
    // Its own body: that child moves (no links join the other to it); the empty handle moves the whole compound.
    d->DistributeImpulse(mine->centre, {0, 10, 0}, instance.bodies[2]);
    EXPECT_GT(mine->velocities[0].y, v0.y);
    // This body has been at rest since activation, so an exact zero shows that the impulse did not
    // spread to it.
    EXPECT_EQ(PhGetBody(instance.bodies[3])->velocities[0].y, 0.0f);
    d->DistributeImpulse(mine->centre, {0, 10, 0}, kPhNullHandle);
    EXPECT_GT(PhGetBody(instance.bodies[3])->velocities[0].y, 0.0f);
}

TEST_F(CResourceInstanceTest, CompoundsSleepTogether)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3)};
    W::SCompound compound;
    compound.bodies = {0, 1};
    asset.compounds = {compound};
    Activate(asset);
    instance.Enable(false, false);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    CPhBody* a = PhGetBody(instance.bodies[0]);
    CPhBody* b = PhGetBody(instance.bodies[1]);
    // A nonzero stamp marks a body as asleep. With both set, UpdateSleep reports true and flags
    // the compound.
    a->sleepStamp = b->sleepStamp = 5;
    EXPECT_TRUE(c->UpdateSleep());
    EXPECT_NE(c->compoundFlags & CPhCompound::kFlagAsleep, 0u);
    // One body awake wakes the other.
    a->sleepStamp = 0;
    EXPECT_FALSE(c->UpdateSleep());
    EXPECT_EQ(c->compoundFlags & CPhCompound::kFlagAsleep, 0u);
    // This body's stamp was still 5 before the call, so it was UpdateSleep that woke it.
    EXPECT_FALSE(b->IsAsleep());
}

TEST_F(CResourceInstanceTest, TheNameMapKeepsKeysSortedAndOverwritesOnFind)
{
    const SPhItemHandle a = {kPhKindRegionEvent, 1, 0, 1, kPhNoIndex};
    const SPhItemHandle b = {kPhKindRegionEvent, 2, 0, 1, kPhNoIndex};
    const i64 keys[] = {50, -7, 300, 0, -7000};
    // With a handle, NameMapFind inserts a missing key at its sorted place. The five keys end up
    // as -7000, -7, 0, 50, 300.
    for (i64 k : keys)
        instance.NameMapFind(k, &a);
    // The key 300 exists already: its entry at place 4 takes the new handle and the count stays 5.
    EXPECT_EQ(instance.NameMapFind(300, &b), 4u);
    // A null handle only looks the key up and leaves the entry as it is.
    EXPECT_EQ(instance.NameMapFind(-7000, nullptr), 0u);
    ASSERT_EQ(instance.names.Count(), 5u);
    for (u64 i = 1; i < instance.names.Count(); ++i)
        EXPECT_LT(instance.names[i - 1].key, instance.names[i].key);
    EXPECT_TRUE(instance.names[4].item.IsSameItem(b));
    // Unsorted entries (as an owner may leave them) are sorted before the next search.
    std::swap(instance.names[0], instance.names[4]);
    // The swap has put 300 first and -7000 last. The flag tells NameMapFind that the order no
    // longer holds; once sorted again, key 0 is at place 2.
    instance.namesUnsorted = true;
    EXPECT_EQ(instance.NameMapFind(0, nullptr), 2u);
}
} // namespace

namespace
{
TEST_F(CResourceInstanceTest, SkeletonsAreSetUpOverTheInstancesBodies)
{
    struct SCase
    {
        const char* name;
        std::vector<u32> parents;
        std::vector<i32> rootChildren;
    };
    // The expected children of the root run from the highest index to the lowest, which is the
    // order of the sibling links.
    const SCase cases[] = {{"chain", W::ChainParents3(), {1}}, {"ragdoll", W::RagdollParents11(), {9, 7, 1}}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The second case finds the first one still active and clears it here; the last case is
        // left to TearDown.
        if (instance.IsActivated())
        {
            ASSERT_EQ(instance.Deactivate(), kOk);
            ASSERT_EQ(instance.Unload(0), kOk);
            resource.Unload();
        }
        Activate(W::MakeSkeletonAsset(c.parents));
        ASSERT_EQ(instance.skeletons.Count(), 1u);
        const CPhSkeleton* s = PhGetSkeleton(instance.skeletons[0]);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->joints.Count(), c.parents.size());
        EXPECT_NE(s->skeletonFlags & CPhSkeleton::kFlagSimulated, 0u);
        EXPECT_NE(s->skeletonFlags & CPhSkeleton::kFlagProjectable, 0u);
        std::vector<i32> children;
        for (const CPhJoint* j = s->joints[0].firstChild; j != nullptr; j = j->nextSibling)
            children.push_back(j->index);
        EXPECT_EQ(children, c.rootChildren);
        for (const SPhItemHandle& h : instance.bodies)
            EXPECT_EQ(PhGetBody(h)->linkCount, 1);
        // Every joint starts on its body: a pose fit puts it where its bind frame says.
        for (u64 i = 0; i < s->joints.Count(); ++i)
        {
            // A copy, so that fitting the pose leaves the skeleton's own joint untouched.
            CPhJoint j = s->joints[i];
            j.FitPose(false);
            EXPECT_NEAR(j.pose.translation.y, s->joints[i].descriptor->bindTransform.translation.y, 1e-4f) << i;
        }
    }
}
} // namespace

TEST_F(CResourceInstanceTest, RemovingACompoundDestroysItsLiveChildrenThroughTheTree)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3), TetraBody(6), TetraBody(9)};
    W::SCompound outer;
    outer.bodies = {0, 1};
    outer.children = {1};
    W::SCompound inner;
    inner.bodies = {2};
    asset.compounds = {outer, inner};
    Activate(asset);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    // A released entry keeps its body unless the compound destroys every entry.
    c->children[1].damage = SPhCompoundChild::kReleased;
    // The pointer c is dead after this call, so the checks go through handles, which resolve to
    // null for destroyed items. Body 0 goes with the compound, and body 2 goes through the inner
    // one. Body 1 was released and body 3 belongs to no compound, so both stay.
    Zone()->RemoveItemNow(EPhItemKind::Compound, instance.compounds[0].index);
    EXPECT_EQ(PhGetBody(instance.bodies[0]), nullptr);
    EXPECT_NE(PhGetBody(instance.bodies[1]), nullptr);
    EXPECT_EQ(PhGetCompound(instance.compounds[1]), nullptr);
    EXPECT_EQ(PhGetBody(instance.bodies[2]), nullptr);
    EXPECT_NE(PhGetBody(instance.bodies[3]), nullptr);
}

TEST_F(CResourceInstanceTest, WithDestroyAllChildrenReleasedEntriesGoTooAndTeardownStaysSafe)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3)};
    W::SCompound compound;
    compound.bodies = {0, 1};
    asset.compounds = {compound};
    Activate(asset);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    c->compoundFlags |= CPhCompound::kFlagDestroyAllChildren;
    c->children[1].damage = SPhCompoundChild::kReleased;
    // Reset empties the compound but leaves it in the zone. The instance still lists both
    // destroyed bodies, so the Deactivate in TearDown has to pass over handles that no longer
    // resolve.
    c->Reset();
    EXPECT_EQ(PhGetBody(instance.bodies[0]), nullptr);
    EXPECT_EQ(PhGetBody(instance.bodies[1]), nullptr);
    EXPECT_TRUE(c->children.IsEmpty());
}

TEST_F(CResourceInstanceTest, AZoneWithNestedCompoundsTearsDownWithoutTouchingFreedItems)
{
    // Two nested compounds over three bodies, linked by hand and left alive: the world's teardown frees the bodies
    // first, then the compounds, whose resets must skip the children already gone.
    const SPhItemHandle outer = Zone()->compounds.At(Zone()->CreateCompound())->self;
    const SPhItemHandle inner = Zone()->compounds.At(Zone()->CreateCompound())->self;
    // The child lists get their size before SetChild fills them: two bodies and the inner compound
    // here, one body in the inner one.
    PhGetCompound(outer)->ResetChildren(3);
    PhGetCompound(inner)->ResetChildren(1);
    for (u64 i = 0; i < 2; ++i)
    {
        SPhCompoundChild entry;
        entry.item = Zone()->bodies.At(Zone()->CreateBody())->self;
        PhGetCompound(outer)->SetChild(i, entry);
    }
    SPhCompoundChild sub;
    sub.item = inner;
    // Setting a compound as a child also writes its parent link, which is checked at the end.
    PhGetCompound(outer)->SetChild(2, sub);
    SPhCompoundChild leaf;
    leaf.item = Zone()->bodies.At(Zone()->CreateBody())->self;
    PhGetCompound(inner)->SetChild(0, leaf);
    // All items are still alive here; what the test is about happens when TearDown deletes the
    // world.
    EXPECT_TRUE(PhGetCompound(inner)->parentCompound.IsSameItem(outer));
}

TEST_F(CResourceInstanceTest, RootCompoundsTakeTheirModeThroughTheTree)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3), TetraBody(6)};
    W::SCompound outer;
    outer.bodies = {0, 1};
    outer.children = {1};
    W::SCompound inner;
    inner.bodies = {2};
    asset.compounds = {outer, inner};
    Activate(asset);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    CPhCompound* sub = PhGetCompound(instance.compounds[1]);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(sub, nullptr);
    // Nothing asked: the root and its child compound are dynamic.
    EXPECT_EQ(c->compoundFlags & 0x3030u, CPhCompound::kFlagDynamic);
    // The mask 0x3030 keeps the bits that tell the modes apart: only the dynamic one here, none
    // when fixed, and three together when kinematic.
    EXPECT_EQ(sub->compoundFlags & 0x3030u, CPhCompound::kFlagDynamic);
    // Fixed through the tree, asked on the child: every body fixed.
    sub->SetFixedMode(true);
    // The call was made on the inner compound, yet the outer one has lost its dynamic bit too.
    EXPECT_EQ(c->compoundFlags & 0x3030u, 0u);
    for (u64 i = 0; i < 3; ++i)
        EXPECT_TRUE(PhGetBody(instance.bodies[i])->IsFixed()) << i;
    // Kinematic: every body kinematic; the tree records a kinematic body without particle radius.
    c->SetKinematicMode(false);
    EXPECT_EQ(c->compoundFlags & 0x3030u, CPhCompound::kFlagDynamic | CPhCompound::kFlagKinematic |
                                              CPhCompound::kFlagKinematicChild);
    // The mark reaches the inner compound as well, although the mode was set on the outer one.
    EXPECT_NE(sub->compoundFlags & CPhCompound::kFlagKinematicChild, 0u);
    for (u64 i = 0; i < 3; ++i)
        EXPECT_TRUE(PhGetBody(instance.bodies[i])->IsKinematic()) << i;
    // Dynamic and fixed are ignored in kinematic mode.
    c->SetDynamicMode(false);
    c->SetFixedMode(false);
    EXPECT_NE(c->compoundFlags & CPhCompound::kFlagKinematic, 0u);
    // Neither call may have reached the bodies either, so this one must still be kinematic.
    EXPECT_TRUE(PhGetBody(instance.bodies[0])->IsKinematic());
}

namespace
{
// A weld member record: child slot and particle.
std::string WeldMemberBytes(u16 childSlot, u16 particle)
{
    // Four bytes: the slot at offset 0 and the particle at offset 2, both 16 bits wide.
    std::string out(4, '\0');
    std::memcpy(out.data(), &childSlot, 2);
    std::memcpy(out.data() + 2, &particle, 2);
    return out;
}

// A weld record: first member, member count and an identity rest frame.
std::string WeldBytes(u16 first, u16 count)
{
    // The 52 bytes are two 16-bit numbers and twelve floats: 2 + 2 + 48. The frame starts at
    // offset 4, with the nine numbers of the rotation before the three of the shift.
    std::string out(52, '\0');
    std::memcpy(out.data(), &first, 2);
    std::memcpy(out.data() + 2, &count, 2);
    const f32 identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(out.data() + 4, identity, sizeof(identity));
    return out;
}
} // namespace

TEST_F(CResourceInstanceTest, WeldsPullTheirMemberParticlesOntoOnePointAndBreakWhenAMemberGoes)
{
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3)};
    W::SCompound compound;
    compound.bodies = {0, 1};
    compound.flags |= 1; // welds
    // Weld 0 joins particle 1 of body 0 and particle 2 of body 1; weld 1 names members past the list.
    compound.weldMembers = {2, WeldMemberBytes(0, 1) + WeldMemberBytes(1, 2)};
    // The leading 2 is the number of records. Weld 1 starts at member 1 and wants five, but the
    // list holds only two, so it is already broken after activation.
    compound.welds = {2, WeldBytes(0, 2) + WeldBytes(1, 5)};
    asset.compounds = {compound};
    Activate(asset);
    instance.Enable(false, false);
    CPhCompound* c = PhGetCompound(instance.compounds[0]);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->compoundFlags & CPhCompound::kFlagWelded, 0u);
    ASSERT_EQ(c->weldStates.Count(), 2u);
    EXPECT_EQ(c->weldStates[0].priority, -kPhInfinity);
    EXPECT_TRUE(c->weldStates[1].IsBroken());
    CPhBody* a = PhGetBody(instance.bodies[0]);
    CPhBody* b = PhGetBody(instance.bodies[1]);
    // These are copies from before the step; the meeting point is worked out from them.
    const CVector3 pa = a->positions[1];
    const CVector3 pb = b->positions[2];
    const CVector3 untouched = a->positions[0];
    c->Step(0.1f);
    // Equal masses: both particles meet half way; the others stay.
    const CVector3 mid = (pa + pb) * 0.5f;
    for (const CVector3& p : {a->positions[1], b->positions[2]})
    {
        EXPECT_NEAR(p.x, mid.x, 1e-5f);
        EXPECT_NEAR(p.y, mid.y, 1e-5f);
        EXPECT_NEAR(p.z, mid.z, 1e-5f);
    }
    EXPECT_EQ(a->positions[0].x, untouched.x);
    // Each of the two members counts as one correction and moves half of the distance, so the
    // count is 2 and the sum is the whole distance between the particles.
    EXPECT_EQ(c->weldStates[0].correctionCount, 2.0f);
    EXPECT_NEAR(c->weldStates[0].correctionSum, Length(pb - pa), 1e-4f);
    CMatrix34 frame;
    EXPECT_TRUE(c->GetWeldFrame(0, &frame));
    EXPECT_FALSE(c->GetWeldFrame(1, &frame));
    // A released member breaks the weld at the next solve; broken welds give no frame.
    c->children[1].damage = SPhCompoundChild::kReleased;
    // Solving finds the released child among the weld's members and breaks the weld, so the frame
    // that was available above is now refused.
    c->SolveWelds();
    EXPECT_TRUE(c->weldStates[0].IsBroken());
    EXPECT_FALSE(c->GetWeldFrame(0, &frame));
}

TEST_F(CResourceInstanceTest, TheZoneAllocatorLocksDuringTheBodyJobsAndGetsItsFlagsBack)
{
    CAllocator* allocator = Zone()->allocator;
    ASSERT_NE(allocator, nullptr);
    const u64 before = allocator->GetFlags();
    // The locking bit is cleared beforehand, so finding it clear after activation shows that the
    // flags were put back and not just left on.
    allocator->SetFlags(before & ~CAllocator::kFlagLocking);
    W::SAsset asset;
    asset.bodies = {TetraBody(0), TetraBody(3), TetraBody(6), TetraBody(9), TetraBody(12), TetraBody(15)};
    Activate(asset);
    EXPECT_EQ(allocator->GetFlags(), before & ~CAllocator::kFlagLocking);
    // The flags the allocator had before the test go back before TearDown.
    allocator->SetFlags(before);
}

// A zone without room for every item of the asset refuses the instance: it does not report success with items
// quietly missing.
TEST_F(CResourceInstanceTest, AZoneWithoutRoomForTheItemsRefusesTheInstance)
{
    struct SCase
    {
        const char* what;
        u32 bodyLimit;
        u32 regionsMade;
    };
    // In the first case three bodies meet a limit of two. In the second the bodies fit, but the
    // test has taken every region event slot beforehand, so the asset's single region finds none.
    const SCase cases[] = {
        {"bodies", 2, 0},
        {"region events", CPhZone::kMaxBodies, CPhZone::kMaxRegionEvents},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        W::SAsset asset;
        for (u32 i = 0; i < 3; ++i)
            asset.bodies.push_back(TetraBody(static_cast<f32>(i)));
        asset.regions = {1, W::RegionRecord(W::SRegion{})};
        std::vector<u32> taken;
        for (u32 i = 0; i < c.regionsMade; ++i)
            taken.push_back(Zone()->CreateRegionEvent());
        Zone()->bodies.SetSlotLimit(c.bodyLimit);
        image = W::WriteAsset(asset);
        CMemStream streams[kAssetVariantCount];
        streams[kAssetVariantPrimary].Bind(image.data(), image.size(), true);
        ASSERT_EQ(resource.Load(streams), kOk);
        instance.Bind(&resource);
        instance.zone = Zone()->self;
        // Called directly, because the fixture's Activate asserts success.
        ErrCode code = instance.Activate();
        EXPECT_NE(code, kOk);
        // The error is expected, so the test releases it itself.
        ReleaseError(&code);
        // After the failed activation Deactivate must still succeed and remove the bodies made
        // before the zone ran out.
        EXPECT_EQ(instance.Deactivate(), kOk);
        EXPECT_EQ(Zone()->bodies.GetLiveCount(), 0u);
        // The region events made by hand do not belong to the instance, so the test removes them
        // itself.
        for (u32 index : taken)
            Zone()->RemoveItemNow(EPhItemKind::RegionEvent, index);
        // Both cases use the same zone, so the full limit is set again before the next one.
        Zone()->bodies.SetSlotLimit(CPhZone::kMaxBodies);
        EXPECT_EQ(instance.Unload(0), kOk);
        resource.Unload();
    }
}
