// The entity's side of the deformation components: creation and release of the slots, and the custom-shape
// job's per-entity steps with the scripted shaping forces.
#include "game/qorvale/deformation/qor_bend_anim.h"
#include "game/qorvale/deformation/qor_block_anim.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_egg_field.h"
#include "game/qorvale/deformation/qor_growth_anim.h"
#include "game/qorvale/deformation/qor_random_shape.h"
#include "game/qorvale/deformation/qor_rest_lanes.h"
#include "game/qorvale/deformation/qor_ripple_anim.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "game/qorvale/deformation/qor_stretch_anim.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "containers/presence.h"
#include "memory/object_new.h"
#include "nodes/node3d.h"
#include "nodes/physics_node.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Visits the entity's bodies in iterator order and skips entries whose body is gone, so visitors
// can take a reference.
template <class TVisit> void ForEachBody(const SQorEntity& entity, TVisit&& visit)
{
    for (SQorBodyIterator it = entity.BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            visit(*body);
}
} // namespace

// Replaces the component in slot 0. CreateFromConfig's result is stored as it comes, and users of
// the slot test it for null.
void SQorEntity::CreateCollapseBounds(const CJson& configuration, const char* path)
{
    if (deformation[0] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetCollapseBounds());
    deformation[0] = SQorCollapseBounds::CreateFromConfig(*this, configuration, path);
}

bool SQorEntity::HasRunningRipples() const
{
    const SQorRippleAnim* ripple = GetRippleAnim();
    return ripple != nullptr && !ripple->IsEmpty();
}

// Without a ripple the time is infinite, so a test for "started less than x ago" fails without a
// separate check.
f32 SQorEntity::GetRippleTime() const
{
    const SQorRippleAnim* ripple = GetRippleAnim();
    return ripple != nullptr ? ripple->timeSinceStart : kInfinity;
}

// The ripple slot is filled on first use, not by CreateDeformationComponents. StopAnimations
// deletes the component again, so a later call may build a new one.
void SQorEntity::PlayRipple(const CJson& configuration, const char* path, const CVector3& axis)
{
    if (deformation[8] == nullptr)
        deformation[8] = NewWith<SQorRippleAnim>(QorDefaultAllocator(), *this);
    if (SQorRippleAnim* ripple = GetRippleAnim())
        ripple->Start(configuration, path, axis);
}

void SQorEntity::CreateStretchAnim()
{
    if (deformation[1] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetStretchAnim());
    deformation[1] = NewWith<SQorStretchAnim>(QorDefaultAllocator(), *this);
}

// Stops the other animations before starting: block, growth, both squishes and bend are finished
// and a ripple is deleted. The stop must come first, because it would also finish the stretch
// started here.
void SQorEntity::PlayStretch(const CJson& configuration, const char* path, const SPhItemHandle& tracked,
                             const CVector3& offset)
{
    StopAnimations();
    if (deformation[1] == nullptr)
        CreateStretchAnim();
    if (SQorStretchAnim* stretch = GetStretchAnim())
        stretch->Start(configuration, path, tracked, offset);
}

void SQorEntity::CreateBlockAnim()
{
    if (deformation[2] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetBlockAnim());
    deformation[2] = NewWith<SQorBlockAnim>(QorDefaultAllocator(), *this);
    // The node that carries the block's orientation and scale for the renderer, under the physics node.
    CNode* parent = environment != nullptr ? environment->GetPhysicsNode() : nullptr;
    // The node is made once. Calling this again replaces the animation but keeps the existing
    // node, which ReleaseDeformation later detaches and destroys.
    if (blockNode != nullptr || parent == nullptr)
        return;
    CNode3D* node = NewPresence<CNode3D>();
    if (node == nullptr)
        return;
    node->SetParent(parent);
    node->SetFlags(CNode::kFlagNotOwned);
    blockNode = node;
}

// Ends a running stretch but leaves growth, squish and bend alone, unlike PlayStretch. Without a
// block component nothing happens, and the stretch keeps running too.
void SQorEntity::PlayBlock(const CJson& configuration, const char* path, f32 angle)
{
    SQorBlockAnim* block = GetBlockAnim();
    if (block == nullptr)
        return;
    if (SQorStretchAnim* stretch = GetStretchAnim())
        stretch->Finish();
    block->Start(configuration, path, angle);
}

void SQorEntity::SetBlockStrength(f32 x)
{
    if (SQorBlockAnim* block = GetBlockAnim())
        block->SetStrength(x);
}

void SQorEntity::FinishBlock()
{
    if (SQorBlockAnim* block = GetBlockAnim())
        block->Finish();
}

bool SQorEntity::IsBlockActive() const
{
    const SQorBlockAnim* block = GetBlockAnim();
    return block != nullptr && block->IsActive();
}

bool SQorEntity::IsBlockPinned() const
{
    const SQorBlockAnim* block = GetBlockAnim();
    return block != nullptr && block->HasContact();
}

void SQorEntity::ResetBlockContact()
{
    if (SQorBlockAnim* block = GetBlockAnim())
        block->ResetContact();
}

// Without a block component the scale is 1, so callers can multiply by it unconditionally.
f32 SQorEntity::GetBlockVisualScale() const
{
    const SQorBlockAnim* block = GetBlockAnim();
    return block != nullptr ? block->GetVisualScale() : 1.0f;
}

void SQorEntity::CreateGrowthAnim()
{
    if (deformation[3] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetGrowthAnim());
    deformation[3] = NewWith<SQorGrowthAnim>(QorDefaultAllocator());
}

// Has no effect until CreateGrowthAnim has filled the slot; unlike PlayRipple it does not create
// the component.
void SQorEntity::PlayGrowth(const CJson& configuration, const char* path, i32 seed)
{
    if (SQorGrowthAnim* growth = GetGrowthAnim())
        growth->Start(configuration, path, seed);
}

void SQorEntity::FinishGrowth()
{
    if (SQorGrowthAnim* growth = GetGrowthAnim())
        growth->Finish();
}

void SQorEntity::SetGrowthRestScale(f32 x)
{
    if (SQorGrowthAnim* growth = GetGrowthAnim())
        growth->SetRestScale(x);
}

bool SQorEntity::IsGrowthActive() const
{
    const SQorGrowthAnim* growth = GetGrowthAnim();
    return growth != nullptr && !growth->IsFinished();
}

f32 SQorEntity::GetGrowthScale() const
{
    const SQorGrowthAnim* growth = GetGrowthAnim();
    return growth != nullptr ? growth->GetScale() : 1.0f;
}

// Infinity stands for "no growth component", so a caller that waits for this duration must handle
// it.
f32 SQorEntity::GetGrowthDuration() const
{
    const SQorGrowthAnim* growth = GetGrowthAnim();
    return growth != nullptr ? growth->GetTotalDuration() : kInfinity;
}

void SQorEntity::CreateBendAnim()
{
    if (deformation[6] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetBendAnim());
    deformation[6] = NewWith<SQorBendAnim>(QorDefaultAllocator(), *this);
}

void SQorEntity::PlayBend(const CJson& configuration, const char* path, i32 serial)
{
    if (SQorBendAnim* bend = GetBendAnim())
        bend->Start(configuration, path, serial);
}

void SQorEntity::FinishBend()
{
    if (SQorBendAnim* bend = GetBendAnim())
        bend->Finish();
}

bool SQorEntity::IsBendActive() const
{
    const SQorBendAnim* bend = GetBendAnim();
    return bend != nullptr && !bend->IsFinished();
}

// Returns the serial held by the bend component, or 0 without one, so 0 alone does not show that a
// bend was started.
i32 SQorEntity::GetBendSerial() const
{
    const SQorBendAnim* bend = GetBendAnim();
    return bend != nullptr ? bend->serial : 0;
}

void SQorEntity::CreateSquishAnim()
{
    if (deformation[4] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetSquishAnim());
    deformation[4] = NewWith<SQorSquishAnim>(QorDefaultAllocator(), *this);
}

void SQorEntity::CreateSecondSquishAnim()
{
    if (deformation[5] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetSecondSquishAnim());
    deformation[5] = NewWith<SQorSquishAnim>(QorDefaultAllocator(), *this);
}

void SQorEntity::PlaySquish(const CJson& configuration, const char* path, i32 serial)
{
    if (SQorSquishAnim* squish = GetSquishAnim())
        squish->Start(configuration, path, serial);
}

void SQorEntity::PlaySecondSquish(const CJson& configuration, const char* path, i32 serial)
{
    if (SQorSquishAnim* squish = GetSecondSquishAnim())
        squish->Start(configuration, path, serial);
}

// Acts on the first squish only. The second one is finished by StopAnimations or
// ReleaseDeformation.
void SQorEntity::FinishSquish()
{
    if (SQorSquishAnim* squish = GetSquishAnim())
        squish->Finish();
}

bool SQorEntity::IsSquishActive() const
{
    const SQorSquishAnim* squish = GetSquishAnim();
    return squish != nullptr && squish->IsRunning();
}

bool SQorEntity::IsSecondSquishActive() const
{
    const SQorSquishAnim* squish = GetSecondSquishAnim();
    return squish != nullptr && squish->IsRunning();
}

i32 SQorEntity::GetSquishSerial() const
{
    const SQorSquishAnim* squish = GetSquishAnim();
    return squish != nullptr ? squish->serial : 0;
}

void SQorEntity::ClearSquishPins()
{
    if (SQorSquishAnim* squish = GetSquishAnim())
        squish->ClearPins();
}

// Fills slots 0 to 7 and replaces whatever they held; slot 8 is left to PlayRipple. Only the
// collapse bounds and the random shape read the configuration here, while the animations get
// theirs when they are played.
void SQorEntity::CreateDeformationComponents(const CJson& configuration)
{
    CreateCollapseBounds(configuration, "shape|rigid_collapse");
    CreateStretchAnim();
    CreateBlockAnim();
    CreateGrowthAnim();
    CreateSquishAnim();
    CreateSecondSquishAnim();
    CreateBendAnim();
    CreateRandomShape(configuration, "shape|lumpy");
}

// The bodies must already exist with their rest shapes, because each egg field measures its body's
// rest points when it is built.
void SQorEntity::CreateClientFormComponents(const CJson& configuration, CSymbol64 platform)
{
    CreateDeformationComponents(configuration);
    CreateEggFieldsFromConfig(configuration, "shape|eggfield");
    ReadShapeMatching(configuration, "shape|lod");
    EnableDecals(platform);
}

void SQorEntity::ReadShapeMatching(const CJson& configuration, const char* path)
{
    shapeMatching = QorDeformSetting(configuration, path, "shapematching");
    shapeMatching2 = QorDeformSetting(configuration, path, "shapematching2");
}

// Overrides nest through pinRestoreCountdown, and only the first saves the root's extent. From
// 1.2, overriding with 2 and then 3 keeps 1.2 saved with a count of 2; the first RestorePin leaves
// 3 in place and the second brings back 1.2. Without a root body nothing is counted and null is
// returned.
CPhBody* SQorEntity::OverridePin(f32 value)
{
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr)
        return nullptr;
    if (++pinRestoreCountdown == 1)
        savedPin = root->params.maxExtent;
    root->params.maxExtent = value;
    return root;
}

// Each call undoes one level of OverridePin, and the extent is written only when the count reaches
// zero. Extra calls at zero are ignored, and a missing root leaves the count as it was.
void SQorEntity::RestorePin()
{
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (pinRestoreCountdown == 0 || root == nullptr)
        return;
    if (--pinRestoreCountdown == 0 && savedPin != kInfinity)
    {
        root->params.maxExtent = savedPin;
        savedPin = kInfinity;
    }
}

// Shares its counter with OverridePin, so each call needs one RestoreStretchLimit. The value x
// simply replaces the extent, even when it is lower.
void SQorEntity::RaiseStretchLimit(f32 x)
{
    (void)OverridePin(x);
}

void SQorEntity::RestoreStretchLimit()
{
    RestorePin();
}

void SQorEntity::CreateRandomShape(const CJson& configuration, const char* path)
{
    if (deformation[7] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetRandomShape());
    deformation[7] = NewWith<SQorRandomShape>(QorDefaultAllocator(), *this, configuration, path);
}

void SQorEntity::SetRandomShapeLevel(f32 x)
{
    if (SQorRandomShape* shape = GetRandomShape())
        shape->SetLevel(x);
}

bool SQorEntity::IsRandomShapeOn() const
{
    const SQorRandomShape* shape = GetRandomShape();
    return shape != nullptr && shape->IsOn();
}

bool SQorEntity::IsRandomShapeFull() const
{
    const SQorRandomShape* shape = GetRandomShape();
    return shape != nullptr && shape->IsFull();
}

// Rebuilds the whole list, so fields from an earlier call do not remain, and without an
// environment the list stays empty. Only bodies with the "EggField" collision type get a field. A
// field stores the body's handle and looks it up at each use, so it does nothing once the body is
// gone.
void SQorEntity::CreateEggFields(const f32 rootOffsets[2][3], const f32 otherOffsets[2][3])
{
    for (void* field : eggFields)
        DeleteWith(QorDefaultAllocator(), static_cast<SQorEggField*>(field));
    eggFields.Clear();
    if (environment == nullptr)
        return;
    const SPhItemHandle rootHandle = GetRootBodyHandle();
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr || !environment->HasCollisionType(body, "EggField"))
            continue;
        const bool isRoot = body->self.IsSameItem(rootHandle);
        if (SQorEggField* field =
                NewWith<SQorEggField>(QorDefaultAllocator(), body->self, isRoot ? rootOffsets : otherOffsets))
            eggFields.Add(field);
    }
}

void SQorEntity::CreateEggFieldsFromConfig(const CJson& configuration, const char* path)
{
    f32 offsets[2][2][3];
    const char* names[2] = {"offset", "offset_2nd"};
    for (int set = 0; set < 2; ++set)
        for (int side = 0; side < 2; ++side)
            for (int axis = 0; axis < 3; ++axis)
            {
                // Side 0 widens the negative half-axes and side 1 the positive ones. For example,
                // set 1, side 0, axis 2 reads "offset_2nd" and widens the -z half-axis of the
                // bodies other than the root.
                offsets[set][side][axis] = QorDeformSetting(configuration, path, names[set], side, axis);
            }
    CreateEggFields(offsets[0], offsets[1]);
}

// Must run before the frame's ApplyEggFields calls: the friction in PushOut compares against the
// placement recorded here, and an old one would count the egg's own motion as sliding.
void SQorEntity::FitEggFrames()
{
    for (void* field : eggFields)
        static_cast<SQorEggField*>(field)->FitFrame();
}

void SQorEntity::ApplyEggFields()
{
    if (eggFields.IsEmpty() || !(fidelity > 0.0f))
        return;
    // All fields are prepared before the first push. An egg body can itself be pushed by another
    // egg, and preparing inside the loop below would fit it to particles already moved in this
    // pass.
    for (void* field : eggFields)
        static_cast<SQorEggField*>(field)->PrepareStep();
    // Eggs act one after another on the same particles, so a later egg sees the positions an
    // earlier one left.
    for (void* field : eggFields)
    {
        const SQorEggField& egg = *static_cast<SQorEggField*>(field);
        const CPhBody* eggBody = PhGetBody(egg.eggBody);
        if (eggBody == nullptr)
            continue;
        ForEachBody(*this,
                    [&](CPhBody& body)
                    {
                        // The collision filter decides which bodies an egg affects. PushOut itself
                        // skips the egg's own body and bodies without an "egg" particle group.
                        if (CPhBody::CollisionMasksMatch(eggBody->collisionCategory, body.collisionCategory,
                                                         eggBody->collisionMask, body.collisionMask))
                            egg.PushOut(body);
                    });
    }
}

// Applies the shape animations in a fixed order. Stretch and block are called only while they are
// active; squishes, bend and random shape are called whenever they exist. Collapse bounds are not
// part of this step, since ApplyCustomShape and QorApplyCustomShapes handle them.
void SQorEntity::PrepareCustomShape()
{
    if (SQorStretchAnim* stretch = GetStretchAnim(); stretch != nullptr && !stretch->IsFinished())
        stretch->ApplyShape();
    if (SQorBlockAnim* block = GetBlockAnim(); block != nullptr && block->IsActive())
        block->ApplyShape();
    if (SQorSquishAnim* squish = GetSquishAnim())
        squish->ApplyShape();
    if (SQorSquishAnim* squish = GetSecondSquishAnim())
        squish->ApplyShape();
    if (SQorBendAnim* bend = GetBendAnim())
        bend->ApplyShape();
    if (SQorRandomShape* shape = GetRandomShape())
        shape->ApplyShape();
}

// Ends the played animations but keeps their components for the next play, except the ripple,
// which is deleted. Collapse bounds, random shape and egg fields are untouched.
void SQorEntity::StopAnimations()
{
    if (SQorStretchAnim* stretch = GetStretchAnim())
        stretch->Finish();
    if (SQorBlockAnim* block = GetBlockAnim())
        block->Finish();
    FinishGrowth();
    for (SQorSquishAnim* squish : {GetSquishAnim(), GetSecondSquishAnim()})
        if (squish != nullptr)
            squish->Finish();
    FinishBend();
    SQorRippleAnim* ripple = GetRippleAnim();
    if (ripple == nullptr)
        return;
    // Read before the ripple is deleted, since the flag lives in it.
    const bool restore = ripple->restDeformed;
    DeleteWith(QorDefaultAllocator(), ripple);
    // Clearing the slot before the refresh makes GetRippleAnim report no ripple from here on and
    // lets PlayRipple build a new one.
    deformation[8] = nullptr;
    // Rest copies that carried a ripple go back to the plain rest shape.
    if (!restore)
        return;
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    RefreshRestShape(root, false);
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        // The root was refreshed above, so it is skipped here; other bodies need the "Deformable"
        // collision type.
        if (body != nullptr && body != root && environment != nullptr &&
            environment->HasCollisionType(body, "Deformable"))
            RefreshRestShape(body, false);
    }
}

// Deletes the components and clears each slot, so a second call finds nothing to delete and the
// Create methods can fill the slots again. Unlike StopAnimations, it does not refresh the rest
// shapes when it deletes a ripple.
void SQorEntity::ReleaseDeformation()
{
    for (void* field : eggFields)
        DeleteWith(QorDefaultAllocator(), static_cast<SQorEggField*>(field));
    eggFields.Clear();
    if (deformation[7] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetRandomShape());
    deformation[7] = nullptr;
    if (deformation[1] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetStretchAnim());
    deformation[1] = nullptr;
    if (deformation[6] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetBendAnim());
    deformation[6] = nullptr;
    if (deformation[3] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetGrowthAnim());
    deformation[3] = nullptr;
    if (deformation[2] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetBlockAnim());
    deformation[2] = nullptr;
    if (auto* node = static_cast<CNode3D*>(blockNode))
    {
        // Detached first, so that the physics node no longer has it as a child when it is
        // destroyed.
        node->SetParent(nullptr);
        DestroyPresence(node);
        blockNode = nullptr;
    }
    for (int slot : {4, 5})
    {
        if (deformation[slot] != nullptr)
        {
            // Squishes are the only components finished before deletion; the Finish call needs the
            // object alive, so it must stay ahead of DeleteWith.
            static_cast<SQorSquishAnim*>(deformation[slot])->Finish();
            DeleteWith(QorDefaultAllocator(), static_cast<SQorSquishAnim*>(deformation[slot]));
        }
        deformation[slot] = nullptr;
    }
    if (deformation[8] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetRippleAnim());
    deformation[8] = nullptr;
    if (deformation[0] != nullptr)
        DeleteWith(QorDefaultAllocator(), GetCollapseBounds());
    deformation[0] = nullptr;
}

// Runs the same steps as QorApplyCustomShapes for a single entity; keep the two in the same order.
// The eggs come after the collapse bounds so that they act on the particles as that fit left them,
// and the scripted forces have the last word.
void SQorEntity::ApplyCustomShape()
{
    if (SQorCollapseBounds* bounds = GetCollapseBounds())
        bounds->ApplyShapeTo(*this);
    ApplyEggFields();
    if (HasShapingForces())
        ApplyShapingForces();
}

// Handles entities in blocks and splits the collapse fit into begin, solve and finish, each run
// over the block before the next starts. With a block size of 4, ten entities would run as 4, 4
// and 2. The entity pointers must not be null.
void QorApplyCustomShapes(SQorEntity* const entities[], u32 count)
{
    // The pass writes particles alone: the rest shapes it reads through kept lane forms (descriptor data) hold
    // still through it, so a form is compared with its rest once here (or in the scope this call joins), not at
    // every entity made from the same asset.
    const CQorHeldRestScope heldRest;
    for (u32 first = 0; first < count; first += kQorShapeBlock)
    {
        const u32 n = count - first < kQorShapeBlock ? count - first : kQorShapeBlock;
        SQorEntity* const* block = entities + first;
        SQorShapeFit fits[kQorShapeBlock];
        bool fitted[kQorShapeBlock];
        for (u32 k = 0; k < n; ++k)
        {
            SQorCollapseBounds* bounds = block[k]->GetCollapseBounds();
            // fits[k] may be used only where fitted[k] is true; an entity without collapse bounds,
            // or whose begin step declines, still gets its egg fields and forces below.
            fitted[k] = bounds != nullptr && bounds->BeginShapeTo(*block[k], &fits[k]);
        }
        // The solve works from the fits alone and does not touch the entities, which is why it can
        // stand as a loop of its own.
        for (u32 k = 0; k < n; ++k)
            if (fitted[k])
                SQorCollapseBounds::SolveShape(fits[k]);
        // The finish must precede the eggs of the same entity, as in ApplyCustomShape.
        for (u32 k = 0; k < n; ++k)
        {
            SQorEntity& entity = *block[k];
            if (fitted[k])
                entity.GetCollapseBounds()->FinishShapeTo(entity, fits[k]);
            entity.ApplyEggFields();
            if (entity.HasShapingForces())
                entity.ApplyShapingForces();
        }
    }
}

// Applies the tether, then the look turn, then the plane, directly to particle positions. Each
// strength is the share of the remaining error removed per call: 1 corrects it at once, 0.5 halves
// it, and one at or below kQorTiny switches that force off.
void SQorEntity::ApplyShapingForces()
{
    if (!HasShapingForces())
        return;
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (root == nullptr)
        return;
    root->UpdateCentre();
    // A local copy of the root's centre. It is advanced by hand after the tether's move, so the
    // look and plane parts work from the new position without another UpdateCentre.
    CVector3 c = root->centre;

    if (tetherStrength > kQorTiny)
    {
        CVector3 d = tetherAnchor - c;
        // Without the flag the tether pulls horizontally only, and the slack is compared with the
        // horizontal distance.
        if ((flags & kFlagTether3d) == 0)
            d.y = 0.0f;
        const f32 length = Length(d);
        if (length > 1e-4f && length > tetherSlack)
        {
            // Only the length beyond the slack is corrected. At distance 3 with slack 1 and
            // strength 0.5, the factor is 2 / 3 * 0.5 = 1/3, so the move is 1 long and the
            // distance becomes 2. The 1e-4 test above keeps the division away from zero.
            const CVector3 move = d * ((length - tetherSlack) / length * tetherStrength);
            // Every body gets the same move, so the parts keep their places relative to each
            // other.
            ForEachBody(*this, [&](CPhBody& body) { body.Displace(move, false); });
            c = c + move;
        }
    }

    if (lookStrength > kQorTiny)
    {
        const CVector3 d = lookTarget - c;
        CVector4 target;
        // The yaw is zero for a target along +z and 90 degrees for one along +x.
        QuatFromAxisAngle(&target, std::atan2(d.x, d.z), CVector3{0.0f, 1.0f, 0.0f});
        if ((flags & kFlagLookPitch) != 0)
        {
            CVector4 pitch;
            // The sign flip gives a target below the centre a positive pitch. The horizontal
            // distance as second argument keeps the pitch within 90 degrees either way.
            QuatFromAxisAngle(&pitch, std::atan2(-d.y, std::sqrt(d.x * d.x + d.z * d.z)), CVector3{1.0f, 0.0f, 0.0f});
            QuatMultiply(&target, target, pitch);
        }
        root->FitOrientation();
        CVector4 q;
        // The rotation still missing: it takes the root's fitted orientation to the target.
        QuatMultiply(&q, target, QuatConjugate(root->orientation));
        // q and -q are the same rotation, and a non-negative w selects the shorter way round. A
        // turn of 270 degrees has w of about -0.71 and becomes 90 degrees the other way; without
        // the flip, scaling would send the character the long way.
        if (q.w < 0.0f)
            q = {-q.x, -q.y, -q.z, -q.w};
        CVector4 turn;
        // Scaling the rotation vector scales the angle and keeps the axis: 90 degrees at strength
        // 0.25 turns by 22.5.
        QuatFromRotationVector(&turn, QuatToRotationVector(q) * lookStrength);
        ForEachBody(*this,
                    [&](CPhBody& body)
                    {
                        // All bodies turn about the root's centre rather than their own, so the
                        // character moves as one piece and c stays valid for the plane below.
                        for (u64 i = 0; i < body.GetParticleCount(); ++i)
                        {
                            CVector3 r;
                            QuatRotateVector(&r, body.positions[i] - c, turn);
                            body.positions[i] = c + r;
                        }
                    });
    }

    if (planeStrength > kQorTiny)
    {
        const CVector3 n = planeNormal;
        const f32 k = Dot(n, planePoint);
        const f32 h = Dot(n, c) - k;
        // Moves the centre's height h toward the range from planeMin to planeMax. With a range of
        // 1 to 3, h = 5 and strength 0.5, d is -1 and the new height is 4; inside the range d is
        // zero. Heights are true distances only if planeNormal has unit length.
        const f32 d = (QorClamp(h, planeMin, planeMax) - h) * planeStrength;
        if (d != 0.0f)
        {
            const CVector3 move = n * d;
            ForEachBody(*this, [&](CPhBody& body) { body.Displace(move, false); });
            c = c + move;
        }
        ForEachBody(*this,
                    [&](CPhBody& body)
                    {
                        for (u64 i = 0; i < body.GetParticleCount(); ++i)
                        {
                            // Tested for each particle after the common move, since parts of the
                            // body can be below the plane while the centre is in range. A particle
                            // 0.2 below rises by 0.2 at strength 1 and by 0.1 at 0.5; those above
                            // are left alone.
                            const f32 below = Dot(n, body.positions[i]) - k;
                            if (below < 0.0f)
                                body.positions[i] = body.positions[i] - n * (below * planeStrength);
                        }
                    });
    }
}
} // namespace NZyrEngine
