// An entity's frame update: timers, deformation steps, scene objects and emitter placed on the root body, and on a
// client the network smoothing followed by the size and mass springs. Also the simulation fidelity (how much soft
// body simulation an entity keeps), its LOD priority and the predicates that sort entities into the frame's lists.
#include "game/qorvale/deformation/qor_bend_anim.h"
#include "game/qorvale/deformation/qor_block_anim.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_growth_anim.h"
#include "game/qorvale/deformation/qor_random_shape.h"
#include "game/qorvale/deformation/qor_ripple_anim.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "game/qorvale/deformation/qor_stretch_anim.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_scene_link.h"
#include "game/qorvale/environment/qor_spring.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "nodes/model_node.h"
#include "nodes/node3d.h"
#include "physics/compound.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/skeleton.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u64 kFlagCountdown = 1ull << 19;
// Describes the current frame only: FrameUpdate clears it and sets it again if the emitter is
// playing.
constexpr u64 kFlagSoundActivity = 1ull << 27;
// Written by DriveMotion on the root body from the received state or from its speed;
// CanSimplifyBody requires it on the bodies of a networked entity.
constexpr u32 kBodyServerAwake = 0x800;
constexpr u32 kBodyAlternateParams = 0x2000000;
constexpr u32 kBodySimplifyEligible = 0x10000;
// With this environment flag ComputeLodPriority gives up before ranking and sends the fidelity
// straight to 0.
constexpr u32 kEnvNoLod = 0x2000;

CVector3 Place(const CVector3& p, const CMatrix34& m)
{
    // Works on a copy because MulMatrix34 changes the vector it is called on.
    CVector3 v = p;
    v.MulMatrix34(m);
    return v;
}

CVector4 Turn(const CVector4& zone, const CVector4& q)
{
    CVector4 out;
    QuatMultiply(&out, zone, q);
    return out;
}

// Entities still being created or already being released are passed over when a parent hands its
// state down to its children.
bool Skipped(const SQorEntity* entity)
{
    return (entity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0;
}

f32 Setting(const SQorEnvironment* environment, const char* path, f32 def)
{
    return environment->commonConfig.GetCachedFloat(CJson::PathSymbol(path), def);
}

// The body's size scale set to scale: touched, and unless it is static its mass follows the cube of the scale.
void SetBodySize(CPhBody* body, f32 scale)
{
    // An unchanged scale returns before MarkTouched, so callers may set the size every frame
    // without touching a body that has settled.
    if (body->scale == scale)
        return;
    body->MarkTouched();
    if (!body->IsFixed() && body->scale > 0.0f && scale > 0.0f)
    {
        // Going from scale 1 to 2 gives a ratio of 2 and so 8 times the mass: 10 becomes 80 and
        // the inverse 1/80. Both scales must be above 0, or the ratio would divide by zero or wipe
        // out the mass.
        const f32 ratio = scale / body->scale;
        body->params.mass *= ratio * ratio * ratio;
        body->params.inverseMass = body->params.mass > 0.0f ? 1.0f / body->params.mass : 0.0f;
    }
    body->scale = scale;
}

// The compound the body belongs to when that compound has its first flag bit set, else null.
CPhCompound* FlaggedCompound(const CPhBody* body)
{
    CPhCompound* compound = PhGetCompound(body->compound);
    return compound != nullptr && (compound->compoundFlags & 1u) != 0 ? compound : nullptr;
}

void FollowSleep(CPhBody* body, bool awake)
{
    if (awake)
        body->MarkTouched();
    else
        body->StopAndMarkAtRest();
}
} // namespace

// The order matters: the deformations advance first, so the block node below gets this frame's
// orientation and visual scale. DriveMotion comes after the nodes are placed, so a size it sets
// reaches them in the next update.
void SQorEntity::FrameUpdate(f32 dt, const CMatrix34& zoneMatrix, const CVector4& zoneRotation)
{
    UpdateStutterRecovery();
    // The timer runs only while its flag is set and stops at 0 instead of going negative.
    if ((flags & kFlagCountdown) != 0)
        flagTimer = std::fmax(0.0f, flagTimer - dt);
    if ((flags & kFlagCondemned) != 0)
        removeCountdown = std::fmax(0.0f, removeCountdown - dt);
    flags &= ~kFlagSoundActivity;
    UpdateDeformableShapes(dt);

    // Drops the ids of children that no longer exist. Going from the end means that the last id,
    // moved into the gap by a removal, has been looked at already, so none is skipped.
    if (environment != nullptr)
        for (u64 i = children.Count(); i-- > 0;)
            if (environment->FindEntity(children[i]) == nullptr)
                children.RemoveSwap(i);

    // The root may be missing. The scene nodes then keep their last placement and the emitter
    // falls back to the spawn position.
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root != nullptr)
    {
        if ((root->params.stateFlags & kBodyAlternateParams) != 0)
            rootCentreCopies[0] = rootCentreCopies[1] = root->centre;
        if (CModel* scene = GetSceneModel())
        {
            const CVector3 position = Place(root->GetOrigin(), zoneMatrix);
            const CVector4 rotation = Turn(zoneRotation, root->orientation);
            const CVector3 scale = {root->scale, root->scale, root->scale};
            // The transform goes to the parent node of the scene model, not to the model itself.
            if (auto* node = static_cast<CNode3D*>(scene->GetParent()))
            {
                node->SetPosition(position);
                node->SetRotation(rotation);
                node->SetScale(scale);
            }
            if (auto* block = static_cast<CNode3D*>(blockNode))
            {
                // While the block holds, its own axes and visual scale; else the root body's.
                const SQorBlockAnim* anim = GetBlockAnim();
                const bool active = anim != nullptr && anim->IsActive();
                const f32 s = active ? anim->GetVisualScale() : root->scale;
                block->SetPosition(position);
                block->SetRotation(active ? Turn(zoneRotation, anim->orientation) : rotation);
                block->SetScale({s, s, s});
            }
        }
        if ((flags & kFlagNetworked) != 0)
            DriveMotion(root, dt);
    }
    if (soundEmitter != nullptr)
    {
        if (soundEmitter->IsPlaying())
            flags |= kFlagSoundActivity;
        if (root != nullptr)
        {
            // The emitter follows the body's centre, while the scene nodes above follow its
            // origin.
            soundEmitter->SetPosition(Place(root->centre, zoneMatrix));
            soundEmitter->SetRotation(Turn(zoneRotation, root->orientation));
        }
        else
        {
            soundEmitter->SetPosition(Place(spawnPosition, zoneMatrix));
            soundEmitter->SetRotation(Turn(spawnRotation, zoneRotation));
        }
    }
}

// Applies the received network state to the root body, then copies the outcome to the entity's
// other bodies and to those of its children. It returns false and changes nothing unless the
// environment is a client.
bool SQorEntity::DriveMotion(CPhBody* root, f32 dt)
{
    SQorEnvironment* client = environment != nullptr ? environment->AsClient() : nullptr;
    if (client == nullptr)
        return false;
    for (SQorMotionTarget& target : motion.targets)
        target.Drive(this, dt);

    const f32 smooth = Setting(environment, "sizespring", 0.0f);
    const SQorBlockAnim* block = GetBlockAnim();
    // Multiplies the size in all three cases below; without a block animation it is 1 and has no
    // effect.
    const f32 blockFactor = block != nullptr ? block->GetVisualScale() : 1.0f;
    if (SQorGrowthAnim* growth = GetGrowthAnim(); growth != nullptr && !growth->IsFinished())
    {
        // The growth sets the size itself, on top of the received scale.
        growth->SetRestScale(motion.sizeScale);
        SetBodySize(root, growth->GetScale() * blockFactor);
        // The growth sets the size without the spring, so any speed left in the spring is dropped;
        // otherwise the size would jerk when the growth ends and the spring takes over.
        motion.sizeScaleVelocity = 0.0f;
    }
    else if (block != nullptr && block->IsActive())
        SetBodySize(root, blockFactor * motion.sizeScale);
    else
    {
        // The spring steps a copy. SetBodySize compares the new size with the body's old scale to
        // correct the mass and touch the body, and would see no change if the spring wrote to the
        // body directly. With a received scale of 2 and a block factor of 0.5 the spring heads for
        // 1.
        f32 size = root->scale;
        SpringStep(&size, blockFactor * motion.sizeScale, &motion.sizeScaleVelocity, smooth, dt);
        SetBodySize(root, size);
    }
    // A compound's scale follows the received mass scale through the same spring (+infinity: no mass scale).
    CPhCompound* rootCompound = FlaggedCompound(root);
    if (rootCompound != nullptr && motion.massScale != kInfinity)
    {
        f32 scale = rootCompound->scale;
        // The target is relative to the root's compound base: a mass scale of 1.5 on a base of 2
        // heads for 3. The line below keeps the result from going under 0.
        SpringStep(&scale, motion.massScale * root->compoundBase, &motion.massScaleVelocity, smooth, dt);
        rootCompound->scale = std::fmax(scale, 0.0f);
    }

    // Bit 0 of the motion flags asks for the received sleep state to be applied and is cleared at
    // the end of this method. Bit 1 holds the state itself, awake or asleep, and stays for later
    // frames.
    const bool followSleep = client->clientClock != nullptr && client->clientClock->HasBodyUpdates() &&
                             (motion.motionFlags & 1u) != 0;
    const bool awake = (motion.motionFlags & 2u) != 0;
    if (followSleep)
    {
        root->params.stateFlags =
            awake ? (root->params.stateFlags | kBodyServerAwake) : (root->params.stateFlags & ~kBodyServerAwake);
        FollowSleep(root, awake);
    }
    const char* compound = environment->commonConfig.GetCachedString(CJson::PathSymbol("compound"), nullptr);
    // For these awake entities the speed has the last word on the awake bit, even if it was just
    // set above: at speed 0.02 with a minimum of 0.05 the bit is cleared. Unlike the sleep state,
    // this is checked on every call.
    if (awake && (root->IsKinematicWithRadius() || PathHasComponent(category, compound)))
    {
        const bool moving = Length(root->linearVelocity) >= Setting(environment, "contact|minspeed", 0.0f);
        root->params.stateFlags =
            moving ? (root->params.stateFlags | kBodyServerAwake) : (root->params.stateFlags & ~kBodyServerAwake);
    }

    // Brings another body into line with the root. It must run after the size, compound and sleep
    // steps above, as it copies their results. The root is left out because it has been handled
    // already.
    auto follow = [&](CPhBody* body)
    {
        if (body == root)
            return;
        if (body->scale != root->scale)
            SetBodySize(body, root->scale);
        // The scale is copied, not sprung again: the entity has one mass spring velocity, and a
        // step per body would advance it several times a frame.
        if (CPhCompound* compound = FlaggedCompound(body); compound != nullptr && rootCompound != nullptr)
            compound->scale = rootCompound->scale;
        if (followSleep)
            FollowSleep(body, awake);
    };
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            follow(body);
    // Bodies of the children take the root's size and sleep state as well, looked up by id because
    // a child may be gone.
    for (const u64 id : children)
    {
        const SQorEntity* child = environment->FindEntity(id);
        if (child == nullptr || Skipped(child))
            continue;
        for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body())
                follow(body);
    }
    // Cleared so that the next frame does not force the same sleep state on the bodies again.
    motion.motionFlags &= ~1u;
    return true;
}

// Advances the animations first and then rebuilds the rest shapes from their new state, so the
// shapes match this frame.
void SQorEntity::UpdateDeformableShapes(f32 dt)
{
    if (SQorStretchAnim* stretch = GetStretchAnim())
        stretch->Update(dt);
    if (SQorBlockAnim* block = GetBlockAnim())
        block->Update(dt);
    if (SQorBendAnim* bend = GetBendAnim())
        bend->Update(dt);
    // A squish that has stopped running still gets its updates while its kStretchRaised bit is
    // set.
    for (SQorSquishAnim* squish : {GetSquishAnim(), GetSecondSquishAnim()})
        if (squish != nullptr && (squish->IsRunning() || (squish->flags & SQorSquishAnim::kStretchRaised) != 0))
            squish->Update(dt);
    if (SQorRandomShape* shape = GetRandomShape())
        shape->Update(dt);
    SQorGrowthAnim* growth = GetGrowthAnim();
    if (growth != nullptr)
        growth->Advance(dt);
    SQorRippleAnim* ripple = GetRippleAnim();
    // Taken after the growth has advanced, so a growth that ends in this step no longer counts as
    // active. The ripple is likewise asked after its update.
    bool active = growth != nullptr && !growth->IsFinished();
    if (ripple != nullptr)
    {
        ripple->Update(dt);
        active = active || !ripple->IsEmpty();
    }
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (active || (HasTwoBodies() && root != nullptr && !root->IsAsleep()))
        MarkBodiesTouched();
    const bool asleep = root != nullptr && !root->IsFixed() && root->IsAsleep();
    // At fidelity 0 the shapes are treated as plain even while a ripple or growth goes on.
    const bool deformed = active && fidelity != 0.0f;
    // Plain rest shapes are rebuilt only when a ripple had deformed them, not every frame.
    const bool refresh =
        deformed || (ripple != nullptr && ripple->restDeformed) || (growth != nullptr && growth->restDeformed);
    // Noted after refresh has been worked out from the old value. When a ripple ends, the first
    // frame without it still finds the mark and restores the plain shape once; the frame after
    // that finds it cleared and does nothing.
    if (ripple != nullptr)
        ripple->restDeformed = deformed;
    if (growth != nullptr)
        growth->restDeformed = deformed;
    if (root != nullptr && refresh)
        RefreshRestShape(root, deformed);
    if (environment == nullptr)
        return;
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr || body == root)
            continue;
        // The root was refreshed above whatever its type; the other bodies are refreshed only if
        // they have the Deformable collision type.
        if (refresh && environment->HasCollisionType(body, "Deformable"))
            RefreshRestShape(body, deformed);
        // The other movable bodies are put to rest along with a sleeping root, so that they do not
        // go on moving without it.
        if (asleep && !body->IsFixed())
            body->StopAndMarkAtRest();
    }
}

void SQorEntity::RefreshRestShape(CPhBody* body, bool deformed)
{
    // Static bodies, kinematic ones with a radius and entities attached in the world keep the rest
    // shape they have.
    if (body == nullptr || body->IsFixed() || body->IsKinematicWithRadius() || (flags & kFlagAttachedInWorld) != 0)
        return;
    // Starting from the plain shape each time keeps the ripple and growth from piling up on the
    // result of the frame before.
    body->ResetRestShape();
    if (!deformed)
        return;
    // The growth works on positions the ripple has already moved, so swapping the two would give
    // another shape. RebuildRestState comes last because it needs the final positions.
    if (const SQorRippleAnim* ripple = GetRippleAnim())
        ripple->ApplyToPositions(body->restPositions.Data(), body->restPositions.Count());
    if (const SQorGrowthAnim* growth = GetGrowthAnim())
        growth->ApplyAroundCentre(body->ActiveCentreOfMassOffset(), body->restPositions.Data(),
                                  body->restPositions.Count());
    body->RebuildRestState();
}

// An entity in a charge collision counts as not deforming, whatever its animations do.
bool SQorEntity::IsDeforming() const
{
    if (environment != nullptr && environment->IsInChargeCollision(id) != 0)
        return false;
    const SQorStretchAnim* stretch = GetStretchAnim();
    return (stretch != nullptr && !stretch->IsFinished()) || IsBlockActive() || IsSquishActive() ||
           IsSecondSquishActive() || IsBendActive() || IsRandomShapeFull();
}

void SQorEntity::SetFidelityTarget(f32 target, f32 dt)
{
    const f32 u = environment != nullptr ? Setting(environment, "lod|updatetime", 0.0f) : 0.0f;
    // The setting is the time a full change from 0 to 1 takes. With 0.5 and a dt of 0.1 the step
    // is 0.2: from 1 towards 0.3 the fidelity goes 0.8, 0.6, 0.4 and then lands on 0.3, since less
    // than a step is left. A time of 0 makes the step infinite, so the target is taken at once; so
    // does a negative dt.
    const f32 step = dt / u;
    f32 a = target;
    if (1.0f / u >= 0.0f && dt >= 0.0f && std::fabs(a - fidelity) >= step)
        a = a < fidelity ? fidelity - step : fidelity + step;
    fidelity = a;
    fidelityTarget = target;
    if (environment != nullptr)
    {
        // A networked entity below full fidelity is held in shape by collapse bounds made on demand.
        if (GetCollapseBounds() == nullptr && (flags & kFlagNetworked) != 0 && fidelity < 1.0f)
            CreateCollapseBounds(environment->commonConfig, "rigid_collapse");
        // Fetched again because the bounds may have been made just above.
        if (const SQorCollapseBounds* bounds = GetCollapseBounds(); bounds != nullptr && bounds->CanApply())
            environment->AddCustomShapeId(id);
    }
    ApplyFidelity(fidelity);
    if (environment == nullptr)
        return;
    // Children get the value on their bodies through ApplyFidelity; their own fidelity and target
    // fields stay as they are, and no second step is taken.
    for (const u64 id : children)
    {
        SQorEntity* child = environment->FindEntity(id);
        if (child != nullptr && !Skipped(child))
            child->ApplyFidelity(fidelity);
    }
}

void SQorEntity::ApplyFidelity(f32 value)
{
    const i64 exemptBit =
        environment != nullptr
            ? environment->commonConfig.GetCachedInt(CJson::PathSymbol("collisiontypes|RigidExempt"), 31)
            : 31;
    // The setting is a bit number, not a mask: 5 gives 0x20. Masking it with 31 keeps the shift
    // within the 32 bits, so 33 gives bit 1.
    const u32 exempt = 1u << (static_cast<u64>(exemptBit) & 31u);
    bool all = true;
    // True for an entity that is neither networked nor attached to another; ~0 stands for no
    // parent.
    const bool own = (flags & kFlagNetworked) == 0 && attachParent == ~0ull;
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        // Exempt bodies are left untouched, and a single one also keeps the skeleton switch at the
        // end from being reached.
        if ((body->collisionCategory & exempt) != 0)
        {
            all = false;
            continue;
        }
        if (own || body->IsKinematicWithRadius())
        {
            // Any value other than exactly 1 turns the collapse mode on; full fidelity takes it
            // off again.
            if (value != 1.0f)
                body->collapseMode |= CPhBody::kCollapseModeBits;
            else
            {
                body->collapseMode &= ~CPhBody::kCollapseModeBits;
                body->collapseWeight = 1.0f;
            }
            body->collapseWeight = QorClamp(value, 0.0f, 1.0f);
            if (body->collapseWeight == 0.0f)
                body->collapseFlags |= CPhBody::kCollapseFull;
        }
        else
        {
            // For networked or attached entities the value is stored as a target and the weight is
            // not written here. The lock bit is set at 0 and cleared at any other value.
            body->collapseFlags = value == 0.0f ? (body->collapseFlags | CPhBody::kCollapseLock)
                                                : (body->collapseFlags & ~CPhBody::kCollapseLock);
            body->collapseTarget = value;
        }
    }
    if (!all)
        return;
    // The skeletons go off only at fidelity 0; the smallest value above it keeps them on.
    if (const CArray<SPhItemHandle>* skeletons = GetSkeletonHandles())
        for (const SPhItemHandle& handle : *skeletons)
            if (CPhSkeleton* skeleton = PhGetSkeleton(handle))
                skeleton->SetEnabledFlag(value != 0.0f);
}

bool SQorEntity::ComputeLodPriority()
{
    // Starts at the lowest possible value, so the first viewer's result replaces it and an entity
    // without viewers ranks last.
    lodPriority = -kInfinity;
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr || environment == nullptr || (environment->flags & kEnvNoLod) != 0 || IsDeforming())
    {
        // The negative dt makes SetFidelityTarget skip its gradual step, so the fidelity is 0 at
        // once.
        SetFidelityTarget(0.0f, -1.0f);
        return false;
    }
    SQorEnvironment* view = environment->GetViewEnvironment();
    const u32 viewers = view->flags & kQorEnvViewCountMask;
    // The count comes from the flag bits; the second test keeps the index within the first 8 view
    // slots.
    for (u32 i = 0; i < viewers && i < 8; ++i)
    {
        const CVector3 d = root->centre - view->viewPosition[i];
        const f32 e = Length(d);
        f32 f = 0.0f;
        f32 g = view->lodBack;
        // The direction is normalised by hand only above a tiny distance, to avoid dividing by
        // zero. Closer than that f stays 0, and the priority is near 0 anyway because it is scaled
        // by the distance.
        if (e > kQorTiny)
        {
            f = Dot(d * (1.0f / e), view->viewDirection[i]);
            g = f > 0.0f ? view->lodFront : view->lodBack;
        }
        const f32 af = std::fabs(f);
        // Weighted distance, negated so that nearer means higher. With front 1, side 2 and back 4
        // at distance 10, an entity straight ahead gets -10, one to the side -20 and one behind
        // -40; halfway between ahead and side (f = 0.5) gives -15.
        f32 h = -(((1.0f - af) * view->lodSide + af * g) * e);
        // The value is negative, so a divisor above 1 lifts entities in the first 8 player slots:
        // -20 divided by 4 becomes -5.
        if (playerSlot < 8)
            h /= view->lodPlayer;
        lodPriority = std::fmax(lodPriority, h);
    }
    return true;
}

// Candidates have a movable root, no parent and no level of their own, and need at least one
// viewer to be ranked against.
bool SQorEntity::IsLodCandidate() const
{
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr || root->IsFixed() || root->IsKinematicWithRadius() || environment == nullptr)
        return false;
    if ((environment->GetViewEnvironment()->flags & kQorEnvViewCountMask) == 0)
        return false;
    if ((flags & kFlagHasLevel) != 0 && level != nullptr)
        return false;
    return attachParent == ~0ull;
}

// Close to IsDeforming but not the same: here the random shape counts when it is on, there only
// when it is full, and the collapse bounds count here alone.
bool SQorEntity::NeedsCustomShape() const
{
    if (environment != nullptr && environment->IsInChargeCollision(id) != 0)
        return false;
    // The running animations ask for the custom-shape job, and so do collapse bounds that may act.
    const SQorStretchAnim* stretch = GetStretchAnim();
    const SQorCollapseBounds* bounds = GetCollapseBounds();
    return (stretch != nullptr && !stretch->IsFinished()) || IsBlockActive() || IsSquishActive() ||
           IsSecondSquishActive() || IsBendActive() || IsRandomShapeOn() ||
           (bounds != nullptr && bounds->CanApply());
}

bool SQorEntity::HasShapingForces() const
{
    return tetherStrength > kQorTiny || lookStrength > kQorTiny || planeStrength > kQorTiny;
}

bool SQorEntity::CanSimplifyBody(const CPhBody* body) const
{
    if (body == nullptr || body->IsFixed() || (body->params.stateFlags & kBodySimplifyEligible) == 0)
        return false;
    const bool networked = (flags & kFlagNetworked) != 0;
    // On a hosting environment the root body of a networked, unattached entity is not simplified;
    // its other bodies still go through the tests below.
    if (environment != nullptr && (environment->flags & kQorEnvHosting) != 0 && networked &&
        attachParent == ~0ull && body->self.IsSameItem(GetRootBodyHandle()))
        return false;
    // A networked entity depends on the awake bit, whatever it is attached to. Others must be
    // unattached or attached in the world.
    if (networked)
        return (body->params.stateFlags & kBodyServerAwake) != 0;
    return attachParent == ~0ull || (flags & kFlagAttachedInWorld) != 0;
}

bool SQorEntity::WantsSimpleCollision() const
{
    if ((flags & kFlagFullClientCollision) != 0)
        return false;
    bool any = false;
    // One body that can be simplified is enough, so the walk stops at the first.
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd() && !any; it.Next())
        any = CanSimplifyBody(it.Body());
    if (!any)
        return false;
    if (attachParent == ~0ull)
        return true;
    const SQorEntity* parent = environment != nullptr ? environment->FindEntity(attachParent) : nullptr;
    // An attached entity follows its parent, which asks its own parent in turn, so each one up the
    // chain must agree. A missing parent gives false, and so does an entity attached to itself,
    // which would otherwise recurse without end.
    return parent != nullptr && parent != this && parent->WantsSimpleCollision();
}

const CArray<SPhItemHandle>* SQorEntity::GetSkeletonHandles() const
{
    return GetPhysicsLists().skeletons;
}

void SQorEntity::UpdateSceneInstanceTransform()
{
    IQorSceneLink* link = GetQorSceneLink();
    const CModel* scene = GetSceneModel();
    // The link takes a world transform, so the container's world matrix is used. Without a link,
    // an instance or that matrix the instance keeps its last transform.
    const CMatrix34* world = scene != nullptr ? scene->GetContainerWorldMatrix() : nullptr;
    if (link == nullptr || !sceneInstance.IsSet() || world == nullptr)
        return;
    CTransformRTS transform;
    TransformFromMatrix34(&transform, *world);
    link->SetDynamicInstanceTransform(sceneInstance, transform);
}

// Splits a matrix of three axis rows and a translation in elements 9 to 11 into rotation,
// translation and scale.
void TransformFromMatrix34(CTransformRTS* out, const CMatrix34& matrix)
{
    CMatrix33 rows;
    f32 scales[3];
    for (u32 r = 0; r < 3; ++r)
    {
        const CVector3 row = {matrix.m[r * 3], matrix.m[r * 3 + 1], matrix.m[r * 3 + 2]};
        // The length of an axis row is its scale: (0, 2, 0) gives scale 2 and the unit row (0, 1,
        // 0). A row of length 0 stays zero instead of being divided by 0.
        scales[r] = Length(row);
        const f32 inverse = scales[r] > 0.0f ? 1.0f / scales[r] : 0.0f;
        for (u32 c = 0; c < 3; ++c)
            rows.m[r * 3 + c] = matrix.m[r * 3 + c] * inverse;
    }
    // The quaternion is taken from the rows with the scale removed, since a scaled matrix is no
    // pure rotation; normalising then takes off the rounding error.
    QuatFromMatrix33(&out->rotation, rows);
    QuatNormalize(&out->rotation);
    out->translation = {matrix.m[9], matrix.m[10], matrix.m[11]};
    out->scale = {scales[0], scales[1], scales[2]};
}
} // namespace NZyrEngine
