/*
 * Joins a model's physics asset to the zone of the physics node the model is parented to. Load
 * advances one stage per call: resource, then activation and entry into the world, then two
 * stepped passes over the bodies. The simulation methods mark bodies in view, drive the skeleton
 * from the animation pose and turn body spheres into the model's bounds. All of them work on one
 * asset instance made by the physics link, with m_flags recording how far it has come. Sub-models
 * the asset asks for come back through a callback that builds and removes further models.
 */
#include "features/physics_feature.h"

#include "containers/error.h"
#include "features/animation_feature.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "memory/scratch_array.h"
#include "memory/stack_allocator.h"
#include "nodes/model_node.h"
#include "nodes/physics_node.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Release on store and acquire on load mean that a thread that gets the pointer also sees what was
// written to the link before it was installed.
constinit std::atomic<IPhysicsFeatureLink*> g_link{nullptr};
SPhysicsFeatureSettings g_settings;

// The source file the physics feature's own error records name.
constexpr const char* kPhysicsSource = "src/engine/libs/nodes/cphysicsfeature";
// Scene asset flag bits the feature reads.
constexpr u32 kAssetBodyBounds = 1u << 2;
constexpr u32 kAssetSkeletonNotDriven = 1u << 3;
constexpr u32 kAssetSkeletonBit4 = 1u << 4;
constexpr u32 kAssetSkeletonBit5 = 1u << 5;
// Works in reverse: when the asset sets this bit, skeleton bit 3 is cleared, and when it does not,
// bit 3 is set.
constexpr u32 kAssetSkeletonClearBit3 = 1u << 6;
// Skeleton flag bits the feature writes and reads.
constexpr u32 kSkeletonNotDriven = 1u << 0;
constexpr u32 kSkeletonBound = 1u << 1;
constexpr u32 kSkeletonBit3 = 1u << 3;
constexpr u32 kSkeletonBit4 = 1u << 4;
constexpr u32 kSkeletonBit5 = 1u << 5;
constexpr u32 kSkeletonKeepPlacement = 1u << 7;
// The option bits of a sub-model's load.
constexpr u32 kSubModelOptions = 0x46;

// Holds a zone's recursive thread lock for a scope; nothing when the zone does not resolve.
class CZoneLockScope
{
public:
    // The handle is resolved once and the lock pointer kept, so the destructor releases exactly
    // the lock taken here even if the handle no longer resolves by then.
    explicit CZoneLockScope(const SPhItemHandle& zone)
    {
        IScenePhysicsZone* resolved = ResolvePhysicsZone(zone);
        m_lock = resolved != nullptr ? resolved->GetThreadLock() : nullptr;
        if (m_lock != nullptr)
            LockZoneThread(m_lock);
    }
    ~CZoneLockScope()
    {
        if (m_lock != nullptr)
            UnlockZoneThread(m_lock);
    }
    CZoneLockScope(const CZoneLockScope&) = delete;
    CZoneLockScope& operator=(const CZoneLockScope&) = delete;

private:
    SPhZoneThreadLock* m_lock = nullptr;
};

void SetBit(u32* word, u32 bit, bool on)
{
    *word = on ? (*word | bit) : (*word & ~bit);
}

// The position of a named locator in a scene asset: a frame (position at bytes 16-27) first, then a point; the
// first record of the run of equal symbols counts. False when neither table names it.
bool FindLocator(const SSceneLocators& locators, CSymbol64 name, CVector3* out)
{
    // The binary search needs the table sorted ascending by symbol read as a signed 64-bit value,
    // so symbols with the top bit set come first. An unsigned comparison would miss entries in
    // such a table.
    auto first = [&](const SSceneLocatorName* table, u64 count, u32* record)
    {
        if (table == nullptr || count == 0)
            return false;
        const i64 key = static_cast<i64>(name.Value());
        const SSceneLocatorName* end = table + count;
        const SSceneLocatorName* hit = std::lower_bound(table, end, key,
                                                        [](const SSceneLocatorName& entry, i64 wanted)
                                                        { return static_cast<i64>(entry.symbol) < wanted; });
        if (hit == end || static_cast<i64>(hit->symbol) != key)
            return false;
        *record = hit->record;
        return true;
    };
    u32 record = 0;
    // The name table and the record table are separate, so the index is checked before use. A
    // frame name with an index out of range does not end the search; the points are still tried.
    if (first(locators.frameNames, locators.frameNameCount, &record) && record < locators.frameCount)
    {
        // The index is widened to 64 bits before the multiplication so a large one cannot wrap.
        // Record 2 starts at byte 64 and its position is read from byte 80.
        std::memcpy(out, locators.frames + u64{record} * 32 + 16, sizeof(CVector3));
        return true;
    }
    if (first(locators.pointNames, locators.pointNameCount, &record) && record < locators.pointCount)
    {
        *out = locators.points[record];
        return true;
    }
    return false;
}

// The context is the feature that SetupBodies stored in the instance, so the feature must stay at
// the same address while the instance can raise events.
void SubModelTrampoline(void* context, const SPhysicsSubModelEvent& event)
{
    static_cast<CPhysicsFeature*>(context)->OnSubModelEvent(event);
}
} // namespace

IPhysicsFeatureLink* GetPhysicsFeatureLink()
{
    return g_link.load(std::memory_order_acquire);
}

void SetPhysicsFeatureLink(IPhysicsFeatureLink* link)
{
    g_link.store(link, std::memory_order_release);
}

const SPhysicsFeatureSettings& GetPhysicsFeatureSettings()
{
    return g_settings;
}

void SetPhysicsFeatureSettings(const SPhysicsFeatureSettings& settings)
{
    g_settings = settings;
}

// The link is kept for the feature's lifetime, so the instance goes back to the link that made it
// even if another is installed meanwhile. Without a link there is no instance, and Load reports
// that as an error.
CPhysicsFeature::CPhysicsFeature() : m_link(GetPhysicsFeatureLink())
{
    if (m_link != nullptr)
        m_instance = m_link->CreateInstance();
}

CPhysicsFeature::~CPhysicsFeature()
{
    if (m_instance == nullptr)
        return;
    // An unload that failed (or never ran) leaves the items in the world and the resource loaded: they go with
    // the feature rather than outlive it under its model's tag.
    if (m_instance->IsActivated())
        ReportError(m_instance->Deactivate());
    if (m_instance->IsLoaded())
        ReportError(m_instance->Unload(1));
    m_link->DestroyInstance(m_instance);
}

CModelSceneInstance* CPhysicsFeature::Scene() const
{
    return m_owner != nullptr ? m_owner->GetScene() : nullptr;
}

// Writes out only on success. The parent is looked up again on each call, so a model moved to
// another node is judged by its present parent.
ErrCode CPhysicsFeature::FindPhysicsParent(CPhysicsNode** out) const
{
    CPhysicsNode* parent = m_owner != nullptr ? CPhysicsNode::AsPhysics(m_owner->GetParent()) : nullptr;
    if (parent == nullptr)
        return RaiseError(kPhysicsSource, __LINE__, "Physics: ",
                          "A model with a physics feature must be parented to a physics node");
    *out = parent;
    return kOk;
}

// Does one stage per call and returns kOk after each, so kOk alone does not mean the load is
// finished; kFlagLoaded does. The stage is picked from the instance's own state first and from the
// pass flags after that.
ErrCode CPhysicsFeature::Load(const CModelLoadOptions& options)
{
    if (m_instance == nullptr || m_owner == nullptr)
        return RaiseError(kPhysicsSource, __LINE__, "Physics: ", "No physics world to instance the physics asset in");
    if (!m_instance->IsLoaded())
    {
        if (const ErrCode code = m_instance->Load(m_owner->GetAsset(), 1); code != kOk)
            return code;
        // These settings are read by the activation, so they have to be in place before the next
        // stage runs it.
        m_instance->ownerValue = options.firstBodyValue;
        m_instance->ownerWord = options.secondBodyValue;
        m_instance->bodyCreationOption = (options.optionBits & CModelLoadOptions::kOptionBodyCreation) != 0 ? 1 : 0;
        // This moves the parent node, so it has to come before SetupBodies takes that node's world
        // transform as the spawn transform.
        if (options.attachTarget != nullptr)
            PlaceAtTarget(options);
        const CModelSceneInstance* scene = Scene();
        const bool fromBodies = scene != nullptr && (scene->GetAssetFlags() & kAssetBodyBounds) != 0;
        // Both flags follow the one asset bit: without it SimulationAfter leaves the bounds alone
        // and SetInView does not touch the bodies.
        SetBit(&m_flags, kFlagBoundsFromBodies | kFlagInViewMarking, fromBodies);
        return kOk;
    }
    if (!m_instance->IsActivated())
    {
        if (const ErrCode code = SetupBodies(); code != kOk)
            return code;
        if (const ErrCode code = AddToWorld(0, 0); code != kOk)
            return code;
        // Without the stay option the bodies end the load created but outside the world.
        if ((options.optionBits & CModelLoadOptions::kOptionStayInWorld) == 0 && (m_flags & kFlagInWorld) != 0)
        {
            m_instance->Disable(GetPhysicsFeatureSettings().keepDeferred, 0);
            m_flags &= ~kFlagInWorld;
        }
        // Puts the cursor at the first step of the first body, where the first pass expects to
        // begin.
        m_passBody = 0;
        m_passStep = 0;
        return kOk;
    }
    if ((m_flags & kFlagFirstPassDone) == 0)
        StepBodyPass(false);
    else if ((m_flags & kFlagSecondPassDone) == 0)
        StepBodyPass(true);
    else
        m_flags |= kFlagLoaded;
    return kOk;
}

// Placement is optional: a missing scene, a parent that is not a 3D node or a locator that neither
// table names leaves the parent where it is, and the load goes on without an error.
void CPhysicsFeature::PlaceAtTarget(const CModelLoadOptions& options)
{
    const CModel* target = options.attachTarget;
    const CModelSceneInstance* ownScene = Scene();
    const CModelSceneInstance* targetScene = target->GetScene();
    CNode3D* parent = CNode3D::As3D(m_owner->GetParent());
    if (ownScene == nullptr || targetScene == nullptr || parent == nullptr)
        return;
    // Without explicit names each side looks for a locator named after the other's asset: the
    // model for the target's, the target for the model's.
    const CSymbol64 ownName = options.ownLocatorName.IsEmpty() ? target->GetAsset() : options.ownLocatorName;
    const CSymbol64 targetName = options.targetLocatorName.IsEmpty() ? m_owner->GetAsset() : options.targetLocatorName;
    CVector3 own;
    CVector3 onTarget;
    if (!FindLocator(ownScene->GetLocators(), ownName, &own) ||
        !FindLocator(targetScene->GetLocators(), targetName, &onTarget))
        return;
    const CVector3 targetWorld = CNode3D::GetWorldTransform(target).translation;
    // With the target at (10, 0, 0), its locator at (1, 0, 0) and the model's own at (0, 0, 2),
    // the parent is given (11, 0, -2). Only the target's translation enters the sum.
    parent->Translate(onTarget - own + targetWorld);
}

// Activates the instance at the parent's transform, then goes over what it made: tags the bodies
// and force fields with the model's tag, chooses the main body and picks the skeleton to drive.
// Items whose handles do not resolve are skipped.
ErrCode CPhysicsFeature::SetupBodies()
{
    CPhysicsNode* parent = nullptr;
    if (const ErrCode code = FindPhysicsParent(&parent); code != kOk)
        return code;
    m_instance->zone = parent->GetZoneHandle();
    CTransform spawn = CNode3D::GetWorldTransform(parent);
    // A scale close enough to 1 is made exactly 1, so small rounding errors from combined node
    // transforms do not reach the bodies as scaling.
    if (std::fabs(spawn.scale - 1.0f) <= kUnitScaleTolerance)
        spawn.scale = 1.0f;
    QuatNormalize(&spawn.rotation);
    m_instance->spawn = spawn;
    // The callback and its context must be set before Activate, which reads them to pass on
    // sub-model requests.
    m_instance->subModelCallback = &SubModelTrampoline;
    m_instance->subModelContext = this;
    if (const ErrCode code = m_instance->Activate(); code != kOk)
        return code;

    const bool keepDeferred = GetPhysicsFeatureSettings().keepDeferred;
    const u32 tag = m_owner->GetTag();
    SPhItemHandle lastMain;
    SPhItemHandle firstFallback;
    bool haveMain = false;
    bool haveFallback = false;
    for (const SPhItemHandle& handle : m_instance->bodies)
    {
        IPhysicsFeatureBody* body = m_link->GetBody(handle);
        if (body == nullptr)
            continue;
        body->SetOwnerTag(tag);
        const u32 flags = body->GetFlags();
        // The never-deferred bit overrides both marks. Otherwise kBodyDeferred is enough alone,
        // while kBodyDeferredShape counts only for a body without weighted clusters.
        const bool deferred = (body->GetFlags2() & kBody2NeverDeferred) == 0 &&
                              ((flags & kBodyDeferred) != 0 ||
                               ((flags & kBodyDeferredShape) != 0 && !body->HasWeightedClusters()));
        if (keepDeferred && deferred)
        {
            body->Disable(1);
            body->ClearWeightScaling();
        }
        if (body->GetGroupValue() != 0)
        {
            // A body of a valued group is never the main body.
            body->SetFlags(flags & ~(kBodyMainMark | kBodyMainFallbackMark));
            continue;
        }
        // The last body with the main mark wins, but the first with the fallback mark. For
        // fallback A, main B, fallback C and main D the choice is D; with only A and C it is A.
        if ((flags & kBodyMainMark) != 0)
        {
            lastMain = handle;
            haveMain = true;
        }
        else if ((flags & kBodyMainFallbackMark) != 0 && !haveFallback)
        {
            firstFallback = handle;
            haveFallback = true;
        }
    }
    m_mainBody = haveMain ? lastMain : (haveFallback ? firstFallback : SPhItemHandle());

    const u32 assetFlags = Scene() != nullptr ? Scene()->GetAssetFlags() : 0;
    // The skeleton is driven from an animation pose, so without an animation feature none is
    // picked. The loop stops at the first handle that resolves.
    if (m_owner->GetAnimationFeature() != nullptr)
    {
        for (const SPhItemHandle& handle : m_instance->skeletons)
        {
            IPhysicsFeatureSkeleton* skeleton = m_link->GetSkeleton(handle);
            if (skeleton == nullptr)
                continue;
            m_skeleton = handle;
            // Bits not named here keep their value. Skeleton flags 0x0A with asset bits 3, 4 and 6
            // set become 0x11: bit 1 is cleared, bits 0 and 4 are set, bit 5 stays clear and bit 3
            // is cleared by asset bit 6.
            u32 flags = skeleton->GetFlags() & ~kSkeletonBound;
            SetBit(&flags, kSkeletonNotDriven, (assetFlags & kAssetSkeletonNotDriven) != 0);
            SetBit(&flags, kSkeletonBit4, (assetFlags & kAssetSkeletonBit4) != 0);
            SetBit(&flags, kSkeletonBit5, (assetFlags & kAssetSkeletonBit5) != 0);
            SetBit(&flags, kSkeletonBit3, (assetFlags & kAssetSkeletonClearBit3) == 0);
            skeleton->SetFlags(flags);
            break;
        }
    }
    for (const SPhItemHandle& handle : m_instance->forceFields)
    {
        if (IPhysicsFeatureForceField* field = m_link->GetForceField(handle))
            field->SetOwnerTag(tag);
    }
    return kOk;
}

// Does one step of one body per call, with m_passBody and m_passStep as the cursor. If the first
// of two bodies reports more work twice and the second none, the calls run as (0,0), (0,1), (0,2)
// and (1,0), and the last ends the pass. A body without clusters, or one that does not resolve,
// uses up one call.
void CPhysicsFeature::StepBodyPass(bool finishing)
{
    const u64 count = m_instance->bodies.Count();
    if (m_passBody < count)
    {
        IPhysicsFeatureBody* body = m_link->GetBody(m_instance->bodies[m_passBody]);
        bool more = false;
        if (body != nullptr && (body->GetFlags() & kBodyHasClusters) != 0)
        {
            if (finishing)
            {
                // The lock covers just this finishing step and is released at the end of the
                // block, before the cursor moves.
                CZoneLockScope lock(m_instance->zone);
                more = body->StepFinish(m_passStep);
            }
            else
                more = body->StepClusters(m_passStep);
        }
        if (more)
            ++m_passStep;
        else
        {
            ++m_passBody;
            m_passStep = 0;
        }
    }
    // An instance without bodies ends its pass at once.
    if (m_passBody >= count)
    {
        m_passBody = 0;
        m_passStep = 0;
        // The cursor is back at zero for the pass that follows. The end of the second pass also
        // completes the load, so no extra call is needed for kFlagLoaded.
        m_flags |= finishing ? (kFlagSecondPassDone | kFlagLoaded) : kFlagFirstPassDone;
    }
}

// Does nothing when the instance is already in the world. The flag is set last, so a failed call
// leaves the feature marked as outside and can be repeated.
ErrCode CPhysicsFeature::AddToWorld(u32 update, u32 sync)
{
    if ((m_flags & kFlagInWorld) != 0)
        return kOk;
    CPhysicsNode* parent = nullptr;
    if (const ErrCode code = FindPhysicsParent(&parent); code != kOk)
        return code;
    // This check also covers the link used below, since an instance exists only where there was a
    // link to make it.
    if (m_instance == nullptr)
        return RaiseError(kPhysicsSource, __LINE__, "Physics: ", "No physics world to add the physics asset to");
    if (m_link->GetBody(m_mainBody) != nullptr)
    {
        // A model shown again after being hidden may find its main body still bound to the node;
        // it is not bound a second time.
        if (!parent->GetBodyHandle().IsSameItem(m_mainBody))
            parent->BindBody(m_mainBody);
        if (sync != 0)
            parent->SyncFromPhysics();
    }
    {
        CZoneLockScope lock(m_instance->zone);
        m_instance->Enable(GetPhysicsFeatureSettings().keepDeferred, update);
    }
    m_flags |= kFlagInWorld;
    return kOk;
}

// The instance stays activated, so AddToWorld can bring the same items back. Both pass the
// keepDeferred setting, so deferred bodies left alone on the way in are also left alone on the way
// out.
ErrCode CPhysicsFeature::RemoveFromWorld(u32 update)
{
    if ((m_flags & kFlagInWorld) == 0 || m_instance == nullptr)
        return kOk;
    m_instance->Disable(GetPhysicsFeatureSettings().keepDeferred, update);
    m_flags &= ~kFlagInWorld;
    return kOk;
}

// Undoes Load in reverse: items first, then the resource. It may be called at any stage, also when
// nothing was loaded.
ErrCode CPhysicsFeature::Unload()
{
    if (m_instance == nullptr)
        return kOk;
    if (!m_instance->IsActivated())
    {
        // A loaded instance that was never activated still holds its resource.
        m_flags &= ~(kFlagLoaded | kFlagInWorld | kFlagFirstPassDone | kFlagSecondPassDone);
        return m_instance->IsLoaded() ? m_instance->Unload(1) : kOk;
    }
    // The handles are dropped before the items they name are destroyed, so later lookups do not
    // start from items that are gone.
    m_skeleton = SPhItemHandle();
    m_mainBody = SPhItemHandle();
    // On failure the stage flags stay as they are, and an instance that is still activated is
    // handled by the next Unload or by the destructor.
    if (const ErrCode code = m_instance->Deactivate(); code != kOk)
        return code;
    m_flags &= ~(kFlagLoaded | kFlagInWorld | kFlagFirstPassDone | kFlagSecondPassDone);
    // If only this step fails, the instance is no longer activated, and a repeated Unload takes
    // the short branch above to release the resource.
    if (const ErrCode code = m_instance->Unload(1); code != kOk)
        return code;
    m_skeleton = SPhItemHandle();
    m_mainBody = SPhItemHandle();
    return kOk;
}

void CPhysicsFeature::SimulationBefore()
{
    const CModelSceneInstance* scene = Scene();
    SetInView(scene != nullptr && scene->GetViewMask() != 0 && scene->GetViewResultMask() != 0 ? 1u : 0u);
}

// Acts only on a change: a second call with the same state returns before it reaches the bodies.
// Any non-zero value counts as in view.
void CPhysicsFeature::SetInView(u32 inView)
{
    const bool on = inView != 0;
    if ((m_flags & kFlagInViewMarking) == 0 || ((m_flags & kFlagInView) != 0) == on || m_instance == nullptr)
        return;
    SetBit(&m_flags, kFlagInView, on);
    for (const SPhItemHandle& handle : m_instance->bodies)
    {
        IPhysicsFeatureBody* body = m_link->GetBody(handle);
        if (body == nullptr || !body->IsSimulated())
            continue;
        u32 flags2 = body->GetFlags2();
        SetBit(&flags2, kBody2InView, on);
        body->SetFlags2(flags2);
    }
}

// The time step is not used. The handle is resolved anew each time, so a model without a skeleton,
// or one already unloaded, ends here early.
void CPhysicsFeature::Simulation(f32)
{
    if ((m_flags & kFlagSuspended) != 0 || m_link == nullptr)
        return;
    IPhysicsFeatureSkeleton* skeleton = m_link->GetSkeleton(m_skeleton);
    const CModelSceneInstance* scene = Scene();
    if (skeleton == nullptr || scene == nullptr || (scene->GetAssetFlags() & kAssetSkeletonNotDriven) != 0 ||
        !skeleton->IsActive())
        return;
    const CTransform model = CNode3D::GetWorldTransform(m_owner);
    // The flag holds back only the placement; the animated targets below are still set.
    if ((skeleton->GetFlags() & kSkeletonKeepPlacement) == 0)
        skeleton->SetPlacement(model);
    if (const CModelFeature* animation = m_owner->GetAnimationFeature())
        skeleton->SetTargetPose(*static_cast<const CAnimationFeature*>(animation), model);
}

// Gathers the spheres of the simulated bodies in zone space, encloses them in one sphere, and
// moves its centre to world space and then to model space. Whenever it returns early, the scene
// keeps its previous bounds.
void CPhysicsFeature::SimulationAfter()
{
    if ((m_flags & kFlagBoundsFromBodies) == 0 || m_instance == nullptr || m_instance->bodies.IsEmpty())
        return;
    CModelSceneInstance* scene = Scene();
    if (scene == nullptr)
        return;
    CStackAllocator* stack = GetThreadStackAllocator();
    CScratchArray<SSceneSphere> spheres;
    // Reserves one entry per body, enough even if all are simulated. A thread without a stack
    // allocator uses the current allocator instead.
    if (!spheres.Reset(stack != nullptr ? static_cast<CAllocator*>(stack) : GetCurrentAllocator(),
                       m_instance->bodies.Count()))
        return;
    for (const SPhItemHandle& handle : m_instance->bodies)
    {
        const IPhysicsFeatureBody* body = m_link->GetBody(handle);
        if (body != nullptr && body->IsSimulated())
            spheres.Push(body->GetBoundingSphere());
    }
    if (spheres.count == 0)
        return;
    SSceneBox box = SSceneBox::Empty();
    for (u64 i = 0; i < spheres.count; ++i)
    {
        const SSceneSphere& s = spheres[i];
        // Both corners of each sphere's box are added, so large spheres count with their full
        // extent. Spheres of radius 1 at x = 0 and x = 4 give -1 to 5 and a centre at x = 2.
        box.Grow({s.x - s.radius, s.y - s.radius, s.z - s.radius});
        box.Grow({s.x + s.radius, s.y + s.radius, s.z + s.radius});
    }
    CVector3 centre = (box.minimum + box.maximum) * 0.5f;
    f32 radius = 0.0f;
    for (u64 i = 0; i < spheres.count; ++i)
    {
        const SSceneSphere& s = spheres[i];
        const CVector3 d = {s.x - centre.x, s.y - centre.y, s.z - centre.z};
        // Measuring to each sphere's far side gives a closer fit than the box's half diagonal: in
        // the example above, 2 + 1 = 3 instead of about 3.32.
        radius = std::fmax(radius, std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) + s.radius);
    }
    CTransform zone;
    if (m_link->GetZoneTransform(m_instance->zone, &zone))
        CTransform::TransformPoint(&centre, centre, zone);
    CMatrix34 inverse;
    // The container's matrix takes precedence when the model has one; otherwise the node's own
    // world matrix is inverted.
    if (const CMatrix34* world = m_owner->GetContainerWorldMatrix())
        CMatrix34::Inverse(*world, &inverse);
    else
        CNode3D::GetInverseWorldMatrix(m_owner, &inverse);
    const CVector3 p = centre;
    // The point is a row vector multiplied by the matrix, with the translation in elements 9 to
    // 11. An unrotated inverse with translation (-5, 0, 0) takes world x = 7 to 2.
    centre = {p.x * inverse.m[0] + p.y * inverse.m[3] + p.z * inverse.m[6] + inverse.m[9],
              p.x * inverse.m[1] + p.y * inverse.m[4] + p.z * inverse.m[7] + inverse.m[10],
              p.x * inverse.m[2] + p.y * inverse.m[5] + p.z * inverse.m[8] + inverse.m[11]};
    scene->SetLocalSphere({centre.x, centre.y, centre.z, radius});
    SSceneBox& local = scene->GetLocalBox();
    // The box is the cube around the sphere, not the box of the bodies: radius 3 at the origin
    // gives -3 to 3 on each axis.
    local = SSceneBox::Empty();
    local.Grow({centre.x - radius, centre.y - radius, centre.z - radius});
    local.Grow({centre.x + radius, centre.y + radius, centre.z + radius});
}

// The request carries the results: its model and bodies are filled only after a complete creation
// and are null after a failed one or a destroy. Destroy, show and hide therefore do nothing for a
// request without a model.
void CPhysicsFeature::OnSubModelEvent(const SPhysicsSubModelEvent& event)
{
    SPhysicsSubModelRequest* request = event.request;
    if (request == nullptr)
        return;
    switch (event.kind)
    {
    case kSubModelCreate:
    {
        // Cleared first, so that each early return below leaves the request empty.
        request->model = nullptr;
        request->bodies = nullptr;
        CNode* root = GetPhysicsFeatureSettings().physicsRoot;
        if (root == nullptr)
        {
            ReportError(RaiseError(kPhysicsSource, __LINE__, "Physics: ",
                                   "No physics root to place sub-model %s under", CSymbol64::ToString(request->asset)));
            return;
        }
        CPhysicsNode* node = NewFromCurrent<CPhysicsNode>(CPhysicsNode::GetInit());
        // The model is tried only once the node exists, so the single null check below covers both
        // allocations.
        CModel* model = node != nullptr ? NewFromCurrent<CModel>(0u) : nullptr;
        if (model == nullptr)
        {
            DestroyPresence(node);
            ReportError(ZYR_RAISE(kCodeError, "Out of memory for sub-model %s", CSymbol64::ToString(request->asset)));
            return;
        }
        node->SetParent(root);
        node->SetFlags(CNode::kFlagNotOwned);
        // The model needs its physics node before Load, because the feature takes its zone and
        // spawn transform from that parent.
        model->SetParent(node);
        CModelLoadOptions options;
        options.optionBits = kSubModelOptions;
        if (const ErrCode code = model->Load(request->asset, options); code != kOk)
        {
            ReportError(code);
            // Neither stays allocated nor reachable from the request.
            ReportError(model->Unload());
            DestroyPresence(model);
            DestroyPresence(node);
            return;
        }
        // A new sub-model starts hidden and stays so until a show event clears the flag.
        model->SetFlags(CModel::kFlagHidden);
        request->model = model;
        const auto* physics = static_cast<const CPhysicsFeature*>(model->GetPhysicsFeature());
        // This points to the list rather than copying it, so it must not be used once the
        // sub-model is gone; the destroy event sets it to null for that reason.
        request->bodies = physics != nullptr ? physics->GetBodyHandles() : nullptr;
        return;
    }
    case kSubModelDestroy:
    {
        CModel* model = request->model;
        if (model == nullptr)
            return;
        ReportError(model->Unload());
        // The parent has to be read while the model still exists. The model is destroyed before
        // the node it hangs under.
        CNode* node = model->GetParent();
        DestroyPresence(model);
        DestroyPresence(node);
        request->model = nullptr;
        request->bodies = nullptr;
        return;
    }
    case kSubModelShow:
    case kSubModelHide:
    {
        CModel* model = request->model;
        if (model == nullptr)
            return;
        auto* physics = static_cast<CPhysicsFeature*>(model->GetPhysicsFeature());
        ErrCode code = kOk;
        if (event.kind == kSubModelShow)
        {
            model->ClearFlags(CModel::kFlagHidden);
            // The arguments ask for an immediate refresh of the zone's lists and for the node to
            // take its transform from the bound body, which a plain load does not request.
            if (physics != nullptr)
                code = physics->AddToWorld(1, 1);
        }
        else
        {
            model->SetFlags(CModel::kFlagHidden);
            if (physics != nullptr && (physics->GetFeatureFlags() & kFlagInWorld) != 0)
                code = physics->RemoveFromWorld(1);
        }
        ReleaseError(&code);
        return;
    }
    default:
        return;
    }
}
} // namespace NZyrEngine
