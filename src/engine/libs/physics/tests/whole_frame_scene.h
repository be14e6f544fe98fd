#pragma once

// The whole-frame scene: one zone holding every kind of body and item at once (a floor, stacked damped boxes, a
// compound that breaks on landing, sphere-effect balls, early-effect, soft-effect and hit-detection bodies, a box
// lifted by a force field, a pinned box, a host-attached box, a hanging ragdoll, a skinned skeleton, a tethered
// cloth, a region and a spawning, stirring script made from an asset, and a crowd that fills the batch-only jobs
// for its first frames). The whole-frame test and benchmark build it alike. Units: metres, seconds; gravity is the
// world's.
#include "io/mem_stream.h"
#include "physics/compound.h"
#include "physics/field_items.h"
#include "physics/item_descriptors.h"
#include "physics/ph_body.h"
#include "physics/ph_field_params.h"
#include "physics/ph_zone.h"
#include "physics/physics_resource.h"
#include "physics/physics_resource_instance.h"
#include "physics/pin_constraint.h"
#include "physics/secondary_constraints.h"
#include "physics/skeleton.h"
#include "physics/tests/skeleton_desc_support.h"
#include "physics/tests/sphere_pack_support.h"
#include "physics/tests/test_mesh.h"
#include "tools/physics_writer/physics_writer.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
// What the scene draws at random. With random off nothing of the zone's step depends on which thread runs a job:
// the field has no spread angles and one-valued ranges, the script launches with fixed velocities and lifetimes,
// and bodies refresh their script volumes every frame instead of after random countdowns.
struct SWholeFrameOptions
{
    bool random = true;
    // The crowd of 64 floating boxes, removed after crowdFrames frames (it is there for its jobs, and costly).
    bool crowd = true;
    u32 crowdFrames = 3;
    // The hanging ragdoll and the skinned skeleton.
    bool skeletons = true;
    // Loners: boxes that no other item names for a while, two floating alone all along (one spinning) and two
    // dropping onto free floor (one rigid), compared with the rest.
    bool loners = false;
};

class CWholeFrameScene
{
public:
    static constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed |
                                  CPhZone::kFilterAcceptsOrdinary;
    static constexpr u32 kAcceptsKinematic = CPhZone::kFilterAcceptsKinematic;
    // Bodies in the zone grids (re-entered by the frame's bounds jobs).
    static constexpr u32 kInGrids = 0x80000;
    static constexpr u32 kFieldReceptive = 0x100 | 0x200;
    static constexpr u32 kCollides = CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;
    // Second flag word: the body takes part in region detection.
    static constexpr u32 kRegionDetect = 0x200000;
    // Feature flags: skin selection and joint weights, tethers.
    static constexpr u32 kFeatureSkinJoint = 0x200;
    static constexpr u32 kFeatureSkinSelect = 0x400;
    static constexpr u32 kFeatureTethers = 0x4000;
    static constexpr f32 kBallRadius = 0.25f;

    explicit CWholeFrameScene(const SWholeFrameOptions& options = {}) : m_options(options)
    {
        MakeUnitCube(&m_cube);
        m_cubeDesc.params.meshDescriptor = &m_cube.desc;
        m_cubeDesc.params.featureFlags = 0x20;
        m_cubeDesc.params.mass = m_cubeDesc.params.inverseMass = 1.0f;
        m_cubeDesc.params.timeScale = 1.0f;
        m_floor.rest = {{-5, 0, -5}, {-5, 0, 5}, {5, 0, -5}, {5, 0, 5}};
        m_floor.AddTriangle(0, 1, 2);
        m_floor.AddTriangle(1, 3, 2);
        const u32 sides[5][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {1, 2}};
        for (const auto& s : sides)
            m_floor.edges.push_back({{s[0], s[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        m_floor.Finish(0);
        m_ball.Build({{0.0f, 0.0f, 0.0f}}, kBallRadius);
    }
    // Gives back the asset's items while the zone still lives: destroy the scene before its world.
    ~CWholeFrameScene()
    {
        if (m_instance.IsActivated())
            (void)m_instance.Deactivate();
        (void)m_instance.Unload(0);
        m_resource.Unload();
    }
    CWholeFrameScene(const CWholeFrameScene&) = delete;
    CWholeFrameScene& operator=(const CWholeFrameScene&) = delete;

    // Builds the scene into zone (its world current, gravity set, no items yet); false when a part could not be
    // made, with what in failures.
    bool Build(CPhZone* zone)
    {
        m_zone = zone;
        const u32 floor = Floor();
        Body(floor)->params.stateFlags |= kAcceptsKinematic;
        // Two boxes stacked, their contacts damped; the region finds them.
        const u32 low = Box({0.0f, 0.02f, 0.0f});
        const u32 high = Box({0.1f, 1.05f, 0.1f});
        for (u32 index : {low, high})
        {
            Body(index)->zoneState.dampingMoving = 0.2f;
            Body(index)->secondFlags |= kRegionDetect;
        }
        compared.insert(compared.end(), {low, high});
        Compound();
        // Sphere-effect balls: a column of two and one beside it.
        for (const CVector3& at : {CVector3{-2.0f, 0.3f, 2.0f}, CVector3{-1.98f, 0.85f, 2.01f},
                                   CVector3{-1.3f, 0.35f, 2.0f}})
            compared.push_back(Ball(at));
        // An early-effect body, a soft-effect (kinematic) body and a hit-detection body.
        compared.push_back(Drop({2.0f, 1.0f, 3.0f}, kMeets | kInGrids | CPhZone::kFilterEarlyEffect));
        const u32 soft = Drop({4.0f, 1.0f, 3.0f}, kInGrids);
        Body(soft)->MakeKinematic();
        compared.push_back(soft);
        const u32 hit = Drop({-3.0f, 1.0f, -3.0f}, kInGrids);
        Body(hit)->params.featureFlags |= CPhBody::kFeatureOwnCategory;
        Body(hit)->UpdateCategory(false);
        compared.push_back(hit);
        Field();
        pinned = PinnedBox();
        compared.push_back(pinned);
        // A box attached to the lower stacked box as its host.
        const u32 guest = Box({-1.0f, 3.0f, -1.0f});
        SPhAttachment attachment = {};
        attachment.host = Body(low)->self;
        Body(guest)->attachments.Add(attachment);
        Body(guest)->attachmentStrength = 0.5f;
        compared.push_back(guest);
        if (m_options.skeletons)
        {
            Ragdoll();
            SkinnedSkeleton();
        }
        if (m_options.loners)
            Loners();
        Cloth();
        Asset();
        if (m_options.crowd)
            Crowd();
        // Random countdowns: each body refreshes its script volumes after a random number of frames (0..4).
        for (u32 i = 0; i < zone->bodies.GetUsedCount(); ++i)
            zone->bodies.At(i)->zoneState.refreshInterval = m_options.random ? 4 : 0;
        return failures.empty();
    }

    // Before frame k (from 0): the crowd leaves after its frames.
    void BeforeFrame(u32 k)
    {
        if (k != m_options.crowdFrames)
            return;
        for (u32 index : crowd)
            m_zone->RemoveItemNow(EPhItemKind::Body, index);
        crowd.clear();
    }

    // The particles of the compared bodies, in order.
    std::vector<CVector3> Particles() const
    {
        std::vector<CVector3> out;
        for (u32 index : compared)
        {
            const CPhBody* body = m_zone->bodies.At(index);
            out.insert(out.end(), body->positions.begin(), body->positions.end());
        }
        return out;
    }

    // The bodies whose particles runs compare, the crowd, the pinned box, and the script's entries placed so far.
    std::vector<u32> compared;
    std::vector<u32> crowd;
    u32 pinned = kPhNoIndex;
    u32 placements = 0;
    u32 recycles = 0;
    // The region and script the asset made.
    SPhItemHandle region = kPhNullHandle;
    SPhItemHandle script = kPhNullHandle;
    SPhItemHandle skinnedSkeleton = kPhNullHandle;
    u32 cloth = kPhNoIndex;
    std::vector<std::string> failures;

private:
    // An instance bound straight to a resource (no loader).
    class CBoundInstance : public CPhysicsResourceInstance
    {
    public:
        ErrCode Bind(CPhysicsResource* resource)
        {
            resource->AddReference();
            SetResource(resource);
            return FinishLoad();
        }
    };

    CPhBody* Body(u32 index) { return m_zone->bodies.At(index); }
    void Fail(const std::string& what) { failures.push_back(what); }

    // Creates a body from d, places it with its origin at `at` and activates it.
    u32 Add(SPhBodyDescriptor* d, const CVector3& at, bool active = true)
    {
        const u32 index = m_zone->CreateBody();
        if (index == kPhNoIndex)
        {
            Fail("no body slot");
            return 0;
        }
        CPhBody* body = Body(index);
        if (body->Create(d) != kOk)
            Fail("a body was refused");
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(d, place, false);
        if (active)
            body->Activate(false);
        return index;
    }
    // A unit cube falling from its corner at `at`, with the given state flags.
    u32 Drop(const CVector3& at, u32 stateFlags)
    {
        m_cubeDesc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | stateFlags;
        return Add(&m_cubeDesc, at);
    }
    // A unit cube whose contacts move it as a whole, its lowest corner at `at`.
    u32 Box(const CVector3& at, u32 stateFlags = 0)
    {
        return Rigid(Drop(at, kMeets | kInGrids | kCollides | stateFlags));
    }
    // Makes a body keep its rest shape (contacts move it as a whole); returns index.
    u32 Rigid(u32 index)
    {
        CPhBody* body = Body(index);
        body->rigidityBlend = 1.0f;
        body->SetShapeStiffness(1.0f);
        body->EnableShapeSet1(true);
        return index;
    }
    u32 Floor()
    {
        m_floorDesc = m_cubeDesc;
        m_floorDesc.params.meshDescriptor = &m_floor.desc;
        m_floorDesc.params.stateFlags = kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
        const u32 index = Add(&m_floorDesc, {0.0f, 0.0f, 0.0f});
        Body(index)->RebuildCellGrids(-1);
        Body(index)->InsertIntoGrid();
        return index;
    }

    // A compound of two boxes that breaks on landing.
    void Compound()
    {
        const u32 a = Box({2.0f, 1.5f, 0.0f});
        const u32 b = Box({3.0f, 1.5f, 0.0f});
        Body(a)->InsertIntoGrid();
        Body(b)->InsertIntoGrid();
        CPhCompound* c = m_zone->compounds.At(m_zone->CreateCompound());
        c->ResetChildren(2);
        c->SetRootBody(kPhNullHandle);
        SPhCompoundChild entry;
        entry.strength = 10.0f;
        entry.damageThreshold = 0.9f;
        entry.damageLimit = 0.05f;
        entry.item = Body(a)->self;
        c->SetChild(0, entry);
        entry.item = Body(b)->self;
        c->SetChild(1, entry);
        c->FinishSetup();
        c->PreparePose();
        c->SetDynamicMode(false);
        c->minLiveFraction = 0.75f;
        compared.insert(compared.end(), {a, b});
    }

    // A sphere-effect ball (kinematic with a radius) centred at at.
    u32 Ball(const CVector3& at)
    {
        m_ballDesc = m_cubeDesc;
        m_ballDesc.params.meshDescriptor = nullptr;
        m_ballDesc.params.kinematicDescriptor = &m_ball.desc;
        m_ballDesc.params.descriptorFlags |= SPhBodyParams::kKinematicParticles;
        m_ballDesc.params.stateFlags = CPhBody::kStateKinematic | CPhBody::kStateFluidForces |
                                       CPhBody::kStateBuoyancy | kMeets | kAcceptsKinematic | kInGrids;
        const u32 index = Add(&m_ballDesc, at);
        if (!Body(index)->IsKinematicWithRadius())
            Fail("a ball is not a sphere-effect body");
        return index;
    }

    // A world-space capsule field of one sphere (centre, radius) with the given item flag and parameters.
    void WorldField(const CVector4& sphere, u32 itemFlag, SPhFieldParams params)
    {
        CPhForceField* field = m_zone->forceFields.At(m_zone->CreateForceField());
        field->flags |= itemFlag;
        params.sphereA = params.sphereB = sphere;
        params.timeScale = 1.0f;
        params.flags = SPhFieldParams::kFlagCapsule | SPhFieldParams::kFlagOrdinaryBodies;
        std::memcpy(static_cast<void*>(&field->params), &params, sizeof(field->params));
        field->stateFlags |= CPhForceField::kStateWorldSpace;
        field->directA = field->directB = sphere;
    }

    // A box in a force field of the body advance that pushes it up, away from a centre below it (with random on
    // spread over cones, its linear part drawn from a range), and a weak field of the solver's passes blowing the
    // cloth along x.
    void Field()
    {
        compared.push_back(Box({0.0f, 2.0f, -3.0f}, kFieldReceptive));
        SPhFieldParams lift;
        lift.strength = 20.0f;
        if (m_options.random)
        {
            lift.spread = 0.3f;
            lift.linear = {0.0f, 2.0f, 0.0f};
            lift.linearRange[0] = 0.5f;
            lift.linearRange[1] = 1.5f;
            lift.linearSpread = 0.2f;
        }
        WorldField({0.5f, 1.0f, -2.5f, 2.5f}, CPhForceField::kFlagAdvance, lift);
        SPhFieldParams breeze;
        breeze.strength = 1.0f;
        breeze.linear = {1.0f, 0.0f, 0.0f};
        breeze.linearRange[0] = breeze.linearRange[1] = 1.0f;
        WorldField({1.4f, 0.5f, -4.1f, 1.2f}, CPhForceField::kFlagSolverPass, breeze);
    }

    // A box hanging from the world by a pin at its top back corner (particle 6), at x = 3, pushed sideways.
    u32 PinnedBox()
    {
        MakeUnitCube(&m_pinnedMesh);
        m_pinnedMesh.desc.attachmentIndices = {m_pinnedCorner, 1, 0};
        m_pinnedMesh.desc.attachmentWeights = {m_pinnedWeight, 1, 0};
        m_pinnedDesc = m_cubeDesc;
        m_pinnedDesc.params.meshDescriptor = &m_pinnedMesh.desc;
        m_pinnedDesc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | kMeets | kInGrids | kCollides;
        m_pinnedDesc.params.featureFlags = 0x1 | 0x20 | CPhBody::kFeatureMovedByPins;
        m_pinnedDesc.params.pinResponse = 1.0f;
        const u32 index = Rigid(Add(&m_pinnedDesc, {3.0f, 3.0f, -2.0f}));
        CPhBody* body = Body(index);
        for (CVector3& v : body->velocities)
            v = {0.5f, 0.0f, 0.2f};
        m_pinDesc.symbol = CSymbol64(0x99);
        m_pinDesc.anchorsA.words[0] = 0;
        m_pinDesc.anchorsA.words[1] = 0;
        m_pinDesc.anchorsA.words[2] = 1;
        m_pinDesc.anchorsB.words[0] = CPhPinConstraint::kNoBody;
        m_pinDesc.vectorA = body->positions[m_pinnedCorner[0]];
        for (u32 i = 0; i < 8; ++i)
            m_pinDesc.anchorsA.listA.Add(SPhPinAnchor{});
        const SPhItemHandle h = body->self;
        CPhPinConstraint* pin = m_zone->pins.At(m_zone->CreatePinConstraint());
        if (pin->Setup(&m_pinDesc, &h, 1, CTransform()) != kOk)
            Fail("the pin was refused");
        return index;
    }

    // A dynamic box of a skeleton, its rest layout at corner in skeleton rest space.
    SPhItemHandle LimbBox(const CVector3& corner, u32 featureFlags, u32 stateFlags = 0)
    {
        STestMesh& mesh = m_limbMeshes.emplace_back();
        MakeUnitCube(&mesh);
        for (CVector3& p : mesh.rest)
            p.Add(corner);
        mesh.Finish();
        SPhBodyDescriptor& d = m_limbDescs.emplace_back(m_cubeDesc);
        d.params.meshDescriptor = &mesh.desc;
        d.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | stateFlags;
        d.params.featureFlags = featureFlags;
        d.params.pinResponse = 1.0f;
        return Body(Add(&d, {0.0f, 0.0f, 0.0f}))->self;
    }

    // A chain of two boxes hanging from the skeleton's frame at x = -4.
    void Ragdoll()
    {
        SPhSkeletonDesc sd;
        CArray<SPhItemHandle> limbs{4};
        for (u32 i = 0; i < 2; ++i)
        {
            const f32 top = 3.0f - static_cast<f32>(i);
            limbs.Add(LimbBox({-4.0f, top - 1.0f, 0.0f}, 0x20 | 0x40));
            sd.attachments.Add(MakeAttachment(i, {-3.5f, top - 0.5f, 0.5f}));
            sd.joints.Add(MakeJointDesc(i == 0 ? SPhJointDesc::kJointParentFrame : i - 1, i, 1, {-3.5f, top, 0.5f}));
            sd.order.Add(i);
        }
        CPhSkeleton* s = m_zone->skeletons.At(m_zone->CreateSkeleton());
        s->Setup(sd, limbs, CTransform());
    }

    // A skinned skeleton (kind 1) of one joint over a box standing on the floor at x = -4, z = -4.5: it selects
    // its box through the box's skin weights and holds it through two particles, one of them at half weight, so its
    // skin is soft. Simulated, as the model's binding makes it.
    void SkinnedSkeleton()
    {
        const CVector3 corner = {-4.0f, 0.02f, -4.5f};
        CArray<SPhItemHandle> limbs{1};
        limbs.Add(LimbBox(corner, 0x20 | kFeatureSkinJoint | kFeatureSkinSelect, kMeets | kInGrids | kCollides));
        Rigid(limbs[0].index);
        CPhBody* body = PhGetBody(limbs[0]);
        body->skinJointWeight = 1.0f;
        body->skinSelectionWeight = 1.0f;
        // The top face's particles 2 and 3 (y = 1 in the cube), at full and half weight.
        m_skinIndices[0] = 2;
        m_skinIndices[1] = 3;
        m_skinReferences[0] = corner + CVector3{0.0f, 1.0f, 0.0f};
        m_skinReferences[1] = corner + CVector3{1.0f, 1.0f, 0.0f};
        body->jointSubsets.count = 2;
        body->jointSubsets.indices = m_skinIndices;
        body->jointSubsets.weights = m_skinWeights;
        body->jointSubsets.references = m_skinReferences;
        compared.push_back(body->self.index);
        SPhSkeletonDesc sd;
        sd.kind = CPhSkeleton::kKindSkinned;
        sd.attachments.Add(MakeAttachment(0, corner + CVector3{0.5f, 0.5f, 0.5f}, 0, 2));
        sd.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 1, corner + CVector3{0.5f, 1.0f, 0.5f}));
        sd.order.Add(0u);
        CPhSkeleton* s = m_zone->skeletons.At(m_zone->CreateSkeleton());
        s->Setup(sd, limbs, CTransform());
        s->skeletonFlags |= CPhSkeleton::kFlagSimulated;
        skinnedSkeleton = s->self;
    }

    // A 4 x 4 sheet of cloth 0.25 apart falling flat onto the floor, its corner particle 0 tethering every other
    // particle at its rest distance; the far particles start moving outwards, so the tethers pull them back.
    void Cloth()
    {
        constexpr u32 kSide = 4;
        constexpr f32 kGap = 0.25f;
        for (u32 z = 0; z < kSide; ++z)
            for (u32 x = 0; x < kSide; ++x)
                m_clothMesh.rest.push_back({kGap * f32(x), 0.0f, kGap * f32(z)});
        auto at = [](u32 x, u32 z) { return z * kSide + x; };
        auto edge = [&](u32 a, u32 b)
        { m_clothMesh.edges.push_back({{a, b}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}}); };
        for (u32 z = 0; z < kSide; ++z)
            for (u32 x = 0; x < kSide; ++x)
            {
                if (x + 1 < kSide)
                    edge(at(x, z), at(x + 1, z));
                if (z + 1 < kSide)
                    edge(at(x, z), at(x, z + 1));
                if (x + 1 < kSide && z + 1 < kSide)
                {
                    edge(at(x, z), at(x + 1, z + 1));
                    m_clothMesh.AddTriangle(at(x, z), at(x, z + 1), at(x + 1, z));
                    m_clothMesh.AddTriangle(at(x + 1, z), at(x, z + 1), at(x + 1, z + 1));
                }
            }
        m_clothMesh.Finish(0);
        AddEdgeDistanceRecords(&m_clothMesh, &m_clothRecords);
        for (u32 i = 1; i < kSide * kSide; ++i)
            m_tethers.push_back({0, i, 1.0f, Length(m_clothMesh.rest[i] - m_clothMesh.rest[0])});
        m_secondary.tethers = m_tethers.data();
        m_secondary.tetherCount = m_tethers.size();
        m_secondary.tetherStrength = 1.0f;
        m_clothDesc = m_cubeDesc;
        m_clothDesc.params.meshDescriptor = &m_clothMesh.desc;
        m_clothDesc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | kMeets | kInGrids |
                                        CPhBody::kStateParticlesCollide;
        m_clothDesc.params.featureFlags = 0x20 | kFeatureTethers;
        m_clothDesc.params.constraintIterations = 2;
        cloth = Add(&m_clothDesc, {1.0f, 1.5f, -4.5f});
        CPhBody* body = Body(cloth);
        if (!body->SetSecondaryConstraints(&m_secondary))
            Fail("the cloth's tethers were refused");
        for (u32 i = 0; i < kSide * kSide; ++i)
            body->velocities[i] = (m_clothMesh.rest[i] - m_clothMesh.rest[0]) * 0.5f;
        compared.push_back(cloth);
    }

    // The script's owner: one cube per entry, parked out of the way and disabled until placed.
    static void OnScriptEntry(void* context, SPhScriptMessage* message)
    {
        CWholeFrameScene* self = static_cast<CWholeFrameScene*>(context);
        if (message->code == SPhScriptMessage::kCreate)
        {
            CArray<SPhItemHandle>& list = *self->m_entryLists.emplace_back(std::make_unique<CArray<SPhItemHandle>>(1));
            const u32 index = self->Box({3.0f, 0.5f, -4.5f});
            self->Body(index)->SetEnabled(false, false);
            list.Add(self->Body(index)->self);
            message->entry->bodies = &list;
            return;
        }
        if (message->entry->bodies == nullptr)
            return;
        const bool placed = message->code == SPhScriptMessage::kPlaced;
        self->placements += placed ? 1 : 0;
        self->recycles += message->code == SPhScriptMessage::kRecycled ? 1 : 0;
        for (const SPhItemHandle& h : *message->entry->bodies)
            if (CPhBody* body = PhGetBody(h))
                body->SetEnabled(placed, true);
    }

    // A region around the stacked boxes and a script from one asset: the script stirs the bodies in its effect
    // sphere over the lifted box and, while the region holds a body, spawns up to two cubes a second over the
    // floor that live for a second or so.
    void Asset()
    {
        namespace W = NPhysicsWriter;
        W::SAsset asset;
        auto sphere = [](const CVector3& c, f32 r)
        {
            W::SVolume v;
            v.centre = {c.x, c.y, c.z};
            v.halfExtents = {r, 0.0f, 0.0f};
            return W::VolumeRecord(v);
        };
        asset.volumes = W::Counted({sphere({0.5f, 1.0f, 0.5f}, 1.5f), sphere({0.5f, 2.0f, -2.5f}, 1.5f),
                                    sphere({-2.5f, 2.5f, -1.0f}, m_options.random ? 0.4f : 0.0f)});
        W::SRegion r;
        r.name = 0x51;
        r.volumeCount = 1;
        r.firstVolume = 0;
        asset.regions = W::Counted({W::RegionRecord(r)});
        W::SScript s;
        // Stored flag bit 2: the spawner.
        s.flags = 1u << 2;
        s.firstEffectVolume = 1;
        s.effectVolumeCount = 1;
        s.turbulence = {2.0f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
        s.spawnRegion = 0;
        s.firstTemplate = 0;
        s.templateCount = 1;
        s.firstSpawnVolume = 2;
        s.spawnVolumeCount = 1;
        s.maxLive = 2;
        s.rate = 2.0f;
        s.lifetime = m_options.random ? std::array<f32, 2>{0.8f, 1.4f} : std::array<f32, 2>{1.0f, 1.0f};
        s.velocities = {0, 0, 0, 0, 0, 0, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
        if (m_options.random)
            s.velocities = {-1, -1, -1, 1, 1, 1, -0.5f, 0.5f, -0.5f, 0.5f, 2.0f, 0.5f};
        asset.scripts = W::Counted({W::ScriptRecord(s)});
        asset.spawnTemplates = W::Counted({W::SpawnTemplateRecord(0x77, 0, 0)});
        m_image = W::WriteAsset(asset);
        CMemStream streams[kAssetVariantCount];
        streams[kAssetVariantPrimary].Bind(m_image.data(), m_image.size(), true);
        if (m_resource.Load(streams) != kOk || m_instance.Bind(&m_resource) != kOk)
        {
            Fail("the asset was refused");
            return;
        }
        m_instance.zone = m_zone->self;
        m_instance.ownerCallback = &OnScriptEntry;
        m_instance.ownerContext = this;
        if (m_instance.Activate() != kOk || m_instance.regionEvents.Count() != 1 || m_instance.scripts.Count() != 1)
        {
            Fail("the asset's items were not made");
            return;
        }
        m_instance.Enable(false, false);
        region = m_instance.regionEvents[0];
        script = m_instance.scripts[0];
    }

    // Enough floating boxes, chained by damped contacts, for whole ranges of damping jobs (64 bodies, 16 contacts)
    // and of sphere-dynamics jobs (8 bodies that meet sphere-effect bodies).
    void Loners()
    {
        for (u32 i = 0; i < 2; ++i)
        {
            const u32 index = Drop({-1.0f + 2.5f * f32(i), 7.0f, 4.5f}, kMeets | kInGrids | kCollides);
            CPhBody* body = Body(index);
            body->gravityScale = 0.0f;
            for (CVector3& v : body->velocities)
                v = {0.1f, 0.02f * f32(i), -0.05f};
            if (i == 1)
            {
                // Bent out of its rest shape, which its shape set pulls it back to.
                body->velocities[0].y += 0.3f;
                body->SetShapeStiffness(0.5f);
                body->EnableShapeSet1(true);
            }
            compared.push_back(index);
        }
        compared.push_back(Box({1.5f, 2.5f, -4.3f}));
        compared.push_back(Drop({3.0f, 1.5f, -4.3f}, kMeets | kInGrids | kCollides));
    }

    void Crowd()
    {
        u32 previous = kPhNoIndex;
        for (u32 i = 0; i < 64; ++i)
        {
            const u32 flags = i < 8 ? CPhZone::kFilterCollides | kAcceptsKinematic : 0u;
            const u32 index = Drop({-4.5f + 1.2f * f32(i % 8), 10.0f + 1.5f * f32(i / 8), 4.0f}, flags);
            CPhBody* body = Body(index);
            body->gravityScale = 0.0f;
            body->zoneState.dampingMoving = 0.1f;
            for (CVector3& v : body->velocities)
                v = {0.0f, 0.01f * f32(i % 5), 0.0f};
            if (previous != kPhNoIndex && m_zone->FindOrCreateContact(Body(previous)->self, body->self) == kPhNoIndex)
                Fail("no contact in the crowd");
            previous = index;
            crowd.push_back(index);
        }
    }

    SWholeFrameOptions m_options;
    CPhZone* m_zone = nullptr;
    STestMesh m_cube;
    SPhBodyDescriptor m_cubeDesc;
    STestMesh m_floor;
    SPhBodyDescriptor m_floorDesc;
    STestSpherePack m_ball;
    SPhBodyDescriptor m_ballDesc;
    std::deque<STestMesh> m_limbMeshes;
    std::deque<SPhBodyDescriptor> m_limbDescs;
    STestMesh m_pinnedMesh;
    SPhBodyDescriptor m_pinnedDesc;
    u16 m_pinnedCorner[1] = {6};
    f32 m_pinnedWeight[1] = {1.0f};
    SPhPinDesc m_pinDesc;
    u16 m_skinIndices[2] = {};
    f32 m_skinWeights[2] = {1.0f, 0.5f};
    CVector3 m_skinReferences[2] = {};
    STestMesh m_clothMesh;
    std::vector<u8> m_clothRecords;
    std::vector<SPhTether> m_tethers;
    SPhSecondaryDesc m_secondary;
    SPhBodyDescriptor m_clothDesc;
    std::string m_image;
    CPhysicsResource m_resource;
    CBoundInstance m_instance;
    std::deque<std::unique_ptr<CArray<SPhItemHandle>>> m_entryLists;
};
} // namespace NZyrEngine
