// Fuzz target for the physics asset reader: any byte string is read as the
// image of a physics asset from a persistent memory stream of exactly its
// size. Every failure must be a clean error code and nothing may be read
// outside the input; an accepted set must keep its stored indexes inside its
// lists (every range and index the instance follows is walked here) and its
// chains of child compounds must end; every record must be released. The
// sphere-effect bodies of an accepted set find their partners and generate
// and project their contacts (sphere trees, distance grids, triangles). An
// accepted set of bounded size is also placed whole through a resource
// instance into a fresh zone without a floor, enabled, stepped three whole
// frames and released.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/resource_data.h"
#include "physics/physics_resource.h"
#include "physics/physics_resource_instance.h"
#include "physics/sphere_effect_pair.h"
#include "physics/tests/thread_ring.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

namespace
{
volatile u64 g_sink = 0;

template <class T> void Touch(const SPhArrayRef<T>& ref)
{
    if (ref.count != 0)
        g_sink = g_sink + reinterpret_cast<const u8*>(ref.data)[0] +
                 reinterpret_cast<const u8*>(ref.data)[u64{ref.count} * sizeof(T) - 1];
}

void WalkAccepted(const SPhResourceData& set)
{
    const u64 bodies = set.bodies.Count();
    for (const SPhBodyDescriptor& d : set.bodies)
    {
        if (const SPhMeshDesc* data = d.params.meshDescriptor)
        {
            Touch(data->restPositions);
            Touch(data->particleIndexTable);
            Touch(data->finalIndexTable);
            SPhFeatureRef ref;
            for (u32 kind = 0; kind < 4; ++kind)
                for (u32 index : {0u, 1u, 0xFFFFFFFFu})
                {
                    ref.kind = kind;
                    ref.index = index;
                    CArray<u64> values(1);
                    values.Add(5);
                    g_sink = g_sink + ResolveFeatureValue(d, ref, &values);
                }
        }
        if (const SPhKinematicDesc* shape = d.params.kinematicDescriptor)
            Touch(shape->restPositions);
    }
    for (const SPhRegionDesc& r : set.regions)
        for (u64 v = r.firstVolume; v < u64{r.firstVolume} + r.volumeCount; ++v)
            g_sink = g_sink + set.volumes[v].kind;
    for (const SPhScriptDesc& s : set.scripts)
    {
        for (u64 t = s.firstTemplate; t < u64{s.firstTemplate} + s.templateCount; ++t)
            g_sink = g_sink + set.spawnTemplates[t].bytes[0];
        for (u32 region : {s.mediumRegion, s.turbulenceRegion, s.spawnRegion})
            FuzzCheck(region == kPhDescNone || region < set.regions.Count());
    }
    for (const SPhCompoundDesc& c : set.compounds)
    {
        for (u16 b : c.bodies)
            FuzzCheck(b < bodies);
        // Every chain of children ends: at most as many steps as compounds.
        for (u16 child : c.children)
        {
            u64 at = child;
            for (u64 steps = 0; steps <= set.compounds.Count(); ++steps)
            {
                FuzzCheck(at < set.compounds.Count());
                if (set.compounds[at].children.IsEmpty())
                    break;
                at = set.compounds[at].children[0];
            }
        }
    }
}
// Places the set's force fields on the bodies made from its descriptors, updates them from their attachments,
// sweeps them through a solver pass and a field step and applies each to every body.
void StepForceFields(const SPhResourceData& set, CPhZone* zone, const CArray<SPhItemHandle>& bodies)
{
    zone->dt = 1.0f / 60.0f;
    zone->currentPassCount = 3;
    for (const SPhForceFieldDesc& f : set.forceFields)
    {
        const u32 index = zone->CreateForceField();
        if (index == kPhNoIndex)
            break;
        CPhForceField* field = zone->forceFields.At(index);
        field->params = f.params;
        field->flags |= CPhForceField::kFlagAdvance | CPhForceField::kFlagSolverPass;
        field->localTransformA.translation = {f.rows[1].x, f.rows[1].y, f.rows[1].z};
        field->localTransformA.scale = f.rows[1].w;
        field->localTransformB.translation = {f.rows[3].x, f.rows[3].y, f.rows[3].z};
        field->localTransformB.scale = f.rows[3].w;
        if (f.attachA < bodies.Count())
            field->attachA = bodies[f.attachA];
        if (f.attachB < bodies.Count())
            field->attachB = bodies[f.attachB];
        field->MarkJoints();
    }
    zone->PrepareForceFieldPass(1);
    zone->StepFieldPasses(2.0f);
    for (u32 i = 0; i < zone->forceFields.GetUsedCount(); ++i)
    {
        const SPhFieldParams params = zone->FieldParamsOf(*zone->forceFields.At(i));
        for (const SPhItemHandle& h : bodies)
            if (CPhBody* body = PhGetBody(h))
                zone->ApplyForceFieldToBody(params, body);
    }
    zone->CommitFieldStates();
}

// Sets up every skeleton, pin and force field of an accepted set over bodies made from its descriptors in a fresh
// world, runs the skeletons' frame steps, skinning and pose exchange, the pins' solves and break tests and the
// fields' pass, and releases everything.
void StepItems(const SPhResourceData& set)
{
    if (set.skeletons.IsEmpty() && set.pins.IsEmpty() && set.forceFields.IsEmpty())
        return;
    CPhWorld world(GetCurrentAllocator());
    SetCurrentPhWorld(&world);
    u32 slot = 0;
    CPhZone* zone = world.CreateZone(&slot) != nullptr ? world.GetZoneAt(slot) : nullptr;
    if (zone != nullptr && zone->Init(1.0f, 2.0f, GetCurrentAllocator()) == kOk)
    {
        CArray<SPhItemHandle> bodies(32);
        for (const SPhBodyDescriptor& d : set.bodies)
        {
            const u32 index = zone->CreateBody();
            if (index == kPhNoIndex)
                break;
            CPhBody* body = zone->bodies.At(index);
            ErrCode code = body->Create(&d);
            if (code != kOk)
            {
                ReleaseError(&code);
                bodies.Add(kPhNullHandle);
                continue;
            }
            body->Place(&d, SPhPlacement(), false);
            body->Activate(false);
            bodies.Add(body->self);
        }
        for (const SPhSkeletonDesc& k : set.skeletons)
        {
            const u32 index = zone->CreateSkeleton();
            if (index == kPhNoIndex)
                break;
            CPhSkeleton* s = zone->skeletons.At(index);
            s->Setup(k, bodies, CTransform());
            s->iterations = 2;
            s->ProjectConstraints(1.0f);
            s->skeletonFlags ^= CPhSkeleton::kFlagJacobi;
            s->ProjectConstraints(1.0f);
            s->ComputePose();
            s->PrepareSkinning();
            s->PrepareSkinning();
            std::vector<CTransform> transforms(s->joints.Count() + 1);
            std::vector<i32> parents(transforms.size());
            for (u64 j = 0; j < parents.size(); ++j)
                parents[j] = static_cast<i32>(j) - 1 - static_cast<i32>(j % 3);
            SPhAnimPoseLayout layout = {0, 0, 0, parents.data(), static_cast<u32>(parents.size())};
            SPhAnimPose pose;
            pose.layout = &layout;
            pose.transforms = transforms.data();
            pose.transformCount = static_cast<u32>(transforms.size());
            s->SetTargetPose(pose, CTransform());
            s->WritePose(&pose);
        }
        for (const SPhPinDesc& p : set.pins)
        {
            const u32 index = zone->CreatePinConstraint();
            if (index == kPhNoIndex)
                break;
            CPhPinConstraint* pin = zone->pins.At(index);
            // A descriptor that does not fit the bodies is refused with an error and leaves the pin broken.
            ErrCode code = pin->Setup(&p, bodies.Data(), static_cast<u32>(bodies.Count()), CTransform());
            FuzzCheck(code == kOk || pin->IsBroken());
            ReleaseError(&code);
            pin->Solve(1.0f);
            pin->Solve(0.25f);
            if (pin->IsBreakable())
                g_sink = g_sink + pin->TestBreak({1.0f, -2.0f, 0.5f}, 0.5f);
            zone->RemoveItemNow(EPhItemKind::Pin, index);
        }
        StepForceFields(set, zone, bodies);
    }
    SetCurrentPhWorld(nullptr);
}
// Makes the bodies of an accepted set in a fresh world and runs the sphere-effect work of every one that is kinematic
// with a particle radius: partner queries, then a pair with the next body of the set (sphere trees and grids, or
// triangles), evaluated and projected.
void StepSphereEffects(const SPhResourceData& set)
{
    bool any = false;
    for (const SPhBodyDescriptor& d : set.bodies)
        any = any || (d.params.kinematicDescriptor != nullptr && d.params.kinematicDescriptor->particleRadius > 0.0f);
    if (!any)
        return;
    CPhWorld world(GetCurrentAllocator());
    SetCurrentPhWorld(&world);
    u32 slot = 0;
    CPhZone* zone = world.CreateZone(&slot) != nullptr ? world.GetZoneAt(slot) : nullptr;
    if (zone != nullptr && zone->Init(1.0f, 2.0f, GetCurrentAllocator()) == kOk)
    {
        std::vector<u32> made;
        for (const SPhBodyDescriptor& d : set.bodies)
        {
            const u32 index = zone->CreateBody();
            if (index == kPhNoIndex)
                break;
            CPhBody* body = zone->bodies.At(index);
            ErrCode code = body->Create(&d);
            if (code != kOk)
            {
                ReleaseError(&code);
                continue;
            }
            body->Place(&d, SPhPlacement(), false);
            body->Activate(false);
            made.push_back(index);
        }
        for (u64 i = 0; i < made.size(); ++i)
        {
            CPhBody* body = zone->bodies.At(made[i]);
            if (!body->IsKinematicWithRadius())
                continue;
            body->UpdateRigidState();
            body->GetKinematicBounds(&body->bounds);
            body->previousBounds = body->bounds;
            zone->CopyBodyBounds(*body);
            body->RefreshCandidatePartners();
            body->CollectOverlappingPartners();
            CPhBody* other = zone->bodies.At(made[(i + 1) % made.size()]);
            if (other == body)
                continue;
            SPhSphereEffectPair pair;
            pair.InitBodyPair(body, other, 0, SPhSphereEffectPair::kAllTriangles);
            if (!other->IsKinematicWithRadius())
                pair.GatherTriangles();
            pair.Evaluate();
            PhProjectSphereEffectPair(&pair, true);
        }
    }
    SetCurrentPhWorld(nullptr);
}

// Above this work size a set is not stepped whole, so that one input stays fast.
constexpr u64 kMaxSteppedWork = 4096;

// Particles, triangles and stored records of the set's bodies, each body's share times its constraint iterations
// (saturated just above kMaxSteppedWork): the work a frame step does grows with it.
u64 SetWorkSize(const SPhResourceData& set)
{
    u64 total = 0;
    for (const SPhBodyDescriptor& d : set.bodies)
    {
        u64 size = 0;
        if (const SPhMeshDesc* mesh = d.params.meshDescriptor)
            size += u64{mesh->restPositions.count} + mesh->triangles.count + mesh->collisionParticleCount +
                    mesh->collisionTriangleCount + mesh->collisionEdgeCount + mesh->clusters.count;
        if (const SPhKinematicDesc* shape = d.params.kinematicDescriptor)
            size += u64{shape->restPositions.count} + shape->sphereTree.count;
        const u64 iterations = d.params.constraintIterations;
        if (size > kMaxSteppedWork || iterations > kMaxSteppedWork)
            return kMaxSteppedWork + 1;
        total += size * (iterations + 1);
        if (total > kMaxSteppedWork)
            return kMaxSteppedWork + 1;
    }
    return total;
}
// One 60 Hz frame, in microseconds.
constexpr u64 kFrameUs = 16667;

// An instance bound straight to a resource (no loader).
class CFuzzInstance : public CPhysicsResourceInstance
{
public:
    ErrCode Bind(CPhysicsResource* resource)
    {
        resource->AddReference();
        SetResource(resource);
        return FinishLoad();
    }
};

// Places the whole asset through a resource instance into a fresh zone (no floor: the bodies fall freely), enables
// it, steps three whole frames on the calling thread, then deactivates and unloads the instance.
void StepWholeFrames(CPhysicsResource* resource)
{
    const SPhResourceData& set = resource->GetData();
    if (set.bodies.IsEmpty() || SetWorkSize(set) > kMaxSteppedWork)
        return;
    CThreadStack stack;
    FuzzCheck(stack.ok);
    CPhWorld world(GetCurrentAllocator());
    SetCurrentPhWorld(&world);
    world.SetGravity({0.0f, -10.0f, 0.0f});
    u32 slot = 0;
    CPhZone* zone = world.CreateZone(&slot) != nullptr ? world.GetZoneAt(slot) : nullptr;
    if (zone != nullptr && zone->Init(1.0f, 2.0f, GetCurrentAllocator()) == kOk)
    {
        CFuzzInstance instance;
        FuzzCheck(instance.Bind(resource) == kOk);
        instance.zone = zone->self;
        ErrCode code = instance.Activate();
        if (code == kOk)
        {
            instance.Enable(false, true);
            for (u32 frame = 0; frame < 3; ++frame)
                world.Step(kFrameUs);
            FuzzCheck(instance.Deactivate() == kOk);
        }
        else
            ReleaseError(&code);
        FuzzCheck(instance.Unload(0) == kOk);
    }
    SetCurrentPhWorld(nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);

    // The reader patches pointers into the image: an owned, writable copy of exactly the input's size.
    std::vector<u8> input(data, data + size);
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(input.data(), input.size(), true);
    CPhysicsResource resource;
    ErrCode code = resource.Load(streams);
    const SPhResourceData& set = resource.GetData();
    if (code == kOk)
    {
        WalkAccepted(set);
        FuzzCheck(database->GetUsedCount() == 0);
        StepItems(set);
        StepSphereEffects(set);
        FuzzCheck(database->GetUsedCount() == 0);
        StepWholeFrames(&resource);
    }
    else
        ReleaseError(&code);
    resource.Unload();
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
