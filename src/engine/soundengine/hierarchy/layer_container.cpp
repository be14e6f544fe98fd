/*
 * Plays a group of children together and lets layers, driven by game parameters, change each
 * child's volume, pitch, filters and gain. Loading goes from the container's node block to its
 * children and then its layers, because a layer links only to a child whose parent is already the
 * container. A link has two sides, the association's child pointer and the child's own list of
 * layers; Link sets both and Unlink clears both. When parameters are gathered,
 * ContributeParameters asks the game parameter manager for the current values behind the
 * subscriptions made at load.
 */
#include "engine/soundengine/hierarchy/layer_container.h"

#include "engine/soundengine/banks/curve_points.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// An instance id that is not valid: the association asked for is not there.
constexpr AuResult kAuInvalidInstanceId = 16;

// The properties a layer may drive, with the gathering bits that ask for them.
struct SDrivenProperty
{
    u32 gatherBit;
    u8 property;
};
// ContributeParameters picks the block field from the property number and treats anything but 0, 2
// and 3 as high-pass, so a new row here also needs its own branch there. A layer can subscribe to
// other properties below 64, but without a row they add nothing to the block.
constexpr SDrivenProperty kDriven[] = {
    {kAuGatherVolume, 0}, {kAuGatherPitch, 2}, {kAuGatherLowPass, 3}, {kAuGatherHighPass, 4}};
} // namespace

CAuContainerLayer* CAuContainerLayer::Create(u32 id)
{
    auto* layer = AuNew<CAuContainerLayer>(id);
    if (layer)
        layer->AddToIndex();
    return layer;
}

CAuContainerLayer::~CAuContainerLayer()
{
    // m_subscribed holds one bit for each property whose subscription succeeded, so 0x5
    // unsubscribes properties 0 and 2. The cross-fade subscription has its own property number and
    // is tracked by m_crossfadeId instead.
    if (g_auGameParameterManager)
    {
        for (u32 property = 0; property < 64; ++property)
            if (m_subscribed & (u64{1} << property))
                g_auGameParameterManager->Unsubscribe(this, property);
        if (m_crossfadeId != 0)
            g_auGameParameterManager->Unsubscribe(this, CAuGameParameterManager::kDrivenProperty);
    }
    // Each linked child still lists this layer, so the link is cut before the association and its
    // curve go.
    for (SAssociation& association : m_associations)
    {
        Unlink(association);
        AuDelete(association.curve);
    }
    m_associations.Term();
}

// Reads in record order: subscriptions, cross-fade parameter, associations. A failure returns at
// once and leaves what was already read in the layer; the container then drops the whole layer.
AuResult CAuContainerLayer::ReadBankRecord(CAuItemCursor& cursor)
{
    const u16 subscriptions = cursor.U16();
    // The smallest subscription takes 14 bytes, 4+1+1+1+4+1+2 with no points, so a count too large
    // for the remaining data is refused before the loop starts.
    if (cursor.Failed() || !cursor.Fits(subscriptions, 14))
        return kAuInvalidFile;
    for (u16 i = 0; i < subscriptions; ++i)
    {
        const u32 gameParam = cursor.U32();
        const u8 sourceKind = cursor.U8();
        const u8 combine = cursor.U8();
        const u8 property = cursor.U8();
        const u32 curveId = cursor.U32();
        const u8 scaling = cursor.U8();
        const u16 count = cursor.U16();
        if (cursor.Failed())
            return kAuInvalidFile;
        AuResult result = kAuSuccess;
        AuCurvePoint* points = count ? AuReadCurvePoints<AuCurvePoint>(cursor, count, &result) : nullptr;
        // A null array is a failure only when points were expected; a count of 0 is a valid
        // subscription without a curve.
        if (count && !points)
            return result;
        // A subscription the manager refuses leaves the property undriven; the read goes on.
        if (property < 64 && g_auGameParameterManager &&
            g_auGameParameterManager->Subscribe(this, gameParam, sourceKind, static_cast<EAuCombineMode>(combine),
                                                property, curveId, scaling, points, count, AuGameParamKey{},
                                                EAuSubscriberType::Layer, true) == kAuSuccess)
            m_subscribed |= u64{1} << property;
        // The point array belongs to this loop and is freed whether or not the subscription was
        // accepted.
        AU::MemoryMgr::Free(AuDefaultPool(), points);
    }
    const u32 crossfade = cursor.U32();
    const u8 crossfadeKind = cursor.U8();
    if (cursor.Failed())
        return kAuInvalidFile;
    // Unlike the property subscriptions above, a refused cross-fade subscription ends the read.
    AuResult result = SetCrossfadeParameter(crossfade, crossfadeKind);
    if (result != kAuSuccess)
        return result;
    const u32 associations = cursor.U32();
    // An association takes at least 8 bytes, the child id and the point count.
    if (cursor.Failed() || !cursor.Fits(associations, 8))
        return kAuInvalidFile;
    if (!m_associations.Reserve(associations))
        return kAuInsufficientMemory;
    for (u32 i = 0; i < associations; ++i)
    {
        const u32 child = cursor.U32();
        const u32 count = cursor.U32();
        if (cursor.Failed())
            return kAuInvalidFile;
        AuCurvePoint* points = count ? AuReadCurvePoints<AuCurvePoint>(cursor, count, &result) : nullptr;
        if (count && !points)
            return result;
        // The owner is set before the record is read, so an association can link to its child
        // right here.
        result = AddAssociation(child, points, count);
        AU::MemoryMgr::Free(AuDefaultPool(), points);
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

AuResult CAuContainerLayer::SetCrossfadeParameter(u32 id, u32 kind)
{
    if (id == m_crossfadeId)
        return kAuSuccess;
    // Both the old and the new cross-fade use the same property number, so the old subscription
    // has to go before the new one is made.
    if (m_crossfadeId != 0 && g_auGameParameterManager)
        g_auGameParameterManager->Unsubscribe(this, CAuGameParameterManager::kDrivenProperty);
    m_crossfadeId = id;
    m_crossfadeKind = kind;
    if (id == 0 || !g_auGameParameterManager)
        return kAuSuccess;
    // The cross-fade subscription carries no curve of its own: each association evaluates its curve.
    const AuResult result = g_auGameParameterManager->Subscribe(
        this, id, kind, EAuCombineMode::Plain, CAuGameParameterManager::kDrivenProperty, 0, 0, nullptr, 0,
        AuGameParamKey{}, EAuSubscriberType::Layer, true);
    // Back to 0, so that the destructor does not unsubscribe and ContributeParameters does not
    // look for a cross-fade that was never set up.
    if (result != kAuSuccess)
        m_crossfadeId = 0;
    return result;
}

CAuContainerLayer::SAssociation* CAuContainerLayer::Find(u32 childId)
{
    for (SAssociation& association : m_associations)
        if (association.childId == childId)
            return &association;
    return nullptr;
}

bool CAuContainerLayer::IsLinked(u32 childId) const
{
    for (const SAssociation& association : m_associations)
        if (association.childId == childId)
            return association.child != nullptr;
    return false;
}

// A child has one association at most: a known id only gets its curve replaced and keeps its link,
// while a new id gets a curve, a slot and an attempt to link, all undone if one of them fails.
AuResult CAuContainerLayer::AddAssociation(u32 childId, const AuCurvePoint* points, u32 count)
{
    SAssociation* association = Find(childId);
    if (!association)
    {
        auto* curve = AuNew<CAuCurve>();
        association = curve ? m_associations.AddLast() : nullptr;
        if (!association)
        {
            // Reached either without a curve or with a curve that found no slot.
            AuDelete(curve);
            return kAuInsufficientMemory;
        }
        *association = {childId, nullptr, curve};
        const AuResult linked = Link(*association);
        if (linked != kAuSuccess)
        {
            // The slot holds the only pointer to the curve, so the curve is deleted first. The new
            // association is the last one, which makes it the one to remove.
            AuDelete(association->curve);
            m_associations.RemoveAt(m_associations.Count() - 1);
            return linked;
        }
    }
    // No points empties the curve, and ContributeParameters passes over an association whose curve
    // is empty.
    if (count == 0)
        association->curve->Term();
    else
        association->curve->SetPoints(points, count, 0);
    return kAuSuccess;
}

// Success does not mean linked. With no owner, a child that is not loaded or a child without a
// parent, the association stays unlinked and a later OnChildAdded or SetOwner tries again. Only a
// child under another parent, or a refusal from AddLayer, is a failure.
AuResult CAuContainerLayer::Link(SAssociation& association)
{
    if (association.child || !m_owner)
        return kAuSuccess;
    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(association.childId, false);
    if (!found)
        return kAuSuccess;
    auto* child = static_cast<CAuHierarchyNode*>(found);
    AuResult result = kAuSuccess;
    if (child->Parent() == m_owner)
    {
        result = child->AddLayer(this);
        if (result == kAuSuccess)
            association.child = child;
    }
    else if (child->Parent())
    {
        result = kAuFail;
    }
    // The lookup's reference is given back even when the link was made. The association keeps a
    // plain pointer, so OnChildRemoved has to clear it when the child leaves the owner.
    found->Release();
    return result;
}

void CAuContainerLayer::Unlink(SAssociation& association)
{
    if (!association.child)
        return;
    association.child->RemoveLayer(this);
    association.child = nullptr;
}

// The old links are cut before the owner changes, as Link skips an association that still has a
// child. A null owner just unlinks; the associations and curves stay for a later owner.
void CAuContainerLayer::SetOwner(CAuLayerContainer* owner)
{
    if (m_owner)
        for (SAssociation& association : m_associations)
            Unlink(association);
    m_owner = owner;
    if (owner)
        for (SAssociation& association : m_associations)
            Link(association);
}

void CAuContainerLayer::OnChildAdded(u32 childId)
{
    if (SAssociation* association = Find(childId))
        Link(*association);
}

// The association goes together with its curve, so adding the same child again later does not
// bring it back: OnChildAdded links existing associations and creates none.
AuResult CAuContainerLayer::OnChildRemoved(u32 childId)
{
    for (u32 i = 0; i < m_associations.Count(); ++i)
    {
        if (m_associations[i].childId != childId)
            continue;
        Unlink(m_associations[i]);
        AuDelete(m_associations[i].curve);
        m_associations.RemoveAt(i);
        return kAuSuccess;
    }
    return kAuInvalidInstanceId;
}

bool CAuContainerLayer::IsLayerPlaying()
{
    for (const SAssociation& association : m_associations)
        if (association.child && association.child->PlayingCount() > 0)
            return true;
    return false;
}

void CAuContainerLayer::ContributeParameters(const CAuHierarchyNode* node, AuParameterBlock& block, u32 mask,
                                             AuGainContributions& contributions, const AuGameParamKey* key) const
{
    if (!g_auGameParameterManager)
        return;
    const CAuGameParameterManager& manager = *g_auGameParameterManager;
    // Without a key the values are asked for with a default key, which names no game object.
    const AuGameParamKey scope = key ? *key : AuGameParamKey{};
    for (const SDrivenProperty& driven : kDriven)
    {
        // Both tests must pass: the caller wants this parameter, and the layer has a subscription
        // that drives it.
        if (!(mask & driven.gatherBit) || !(m_subscribed & (u64{1} << driven.property)))
            continue;
        const f32 value = manager.GetValueForSubscriber(this, driven.property, scope);
        f32* field = driven.property == 0 ? &block.volume
                     : driven.property == 2 ? &block.pitch
                     : driven.property == 3 ? &block.lowPass
                                            : &block.highPass;
        *field += value;
    }
    if (m_crossfadeId == 0)
        return;
    // Matches by pointer, so an association counts only while it is linked to this node.
    const CAuCurve* curve = nullptr;
    for (const SAssociation& association : m_associations)
        if (association.child == node)
            curve = association.curve;
    if (!curve || curve->Count() == 0)
        return;
    // A copy, because GetStoredValue gets its address and the game object is read back from it to
    // tell a per-object value from a global one.
    AuGameParamKey found = scope;
    f32 value = 0.0f;
    bool perObject = false;
    if (manager.GetStoredValue(m_crossfadeId, &found, &value))
    {
        perObject = found.gameObject != nullptr;
    }
    else
    {
        bool known = false;
        // With nothing stored, the parameter's default goes through the curve and counts as
        // global.
        value = manager.GetDefaultValue(m_crossfadeId, &known);
    }
    u32 segment = 0;
    const f32 gain = curve->Evaluate(value, 0, &segment);
    // A per-object factor stays even at 1.0 (it hides the global one); a global 1.0 is no contribution at all.
    if (perObject)
        contributions.Set(this, 0, gain, true);
    else
        contributions.Set(this, 1, gain);
}

CAuLayerContainer* CAuLayerContainer::Create(u32 id)
{
    // The private constructor is reachable from here, so the memory is taken and the object placed
    // in it by hand.
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuLayerContainer));
    if (!memory)
        return nullptr;
    auto* container = new (memory) CAuLayerContainer(id);
    container->Register();
    return container;
}

CAuLayerContainer::~CAuLayerContainer()
{
    // Layers are detached before they are released: a layer that someone else still references
    // would otherwise keep a pointer to this container. This runs ahead of the base class's
    // destructor.
    for (CAuContainerLayer* layer : m_layers)
    {
        layer->SetOwner(nullptr);
        layer->Release();
    }
    m_layers.Term();
}

AuResult CAuLayerContainer::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    // Steps over the leading id, since the container already got its own from Create.
    cursor.U32();
    AuResult result = ReadNodeBlock(cursor, false, feedback);
    if (result == kAuSuccess)
        result = ReadChildren(cursor);
    if (result != kAuSuccess)
        return result;
    const u32 layers = cursor.U32();
    // The smallest layer takes 15 bytes: 4 for its id, 2 for the subscription count, 4+1 for the
    // cross-fade parameter and 4 for the association count.
    if (cursor.Failed() || !cursor.Fits(layers, 15))
        return kAuInvalidFile;
    for (u32 i = 0; i < layers; ++i)
    {
        const u32 id = cursor.U32();
        if (cursor.Failed())
            return kAuInvalidFile;
        CAuContainerLayer* layer = CAuContainerLayer::Create(id);
        if (!layer)
            return kAuFail;
        layer->SetOwner(this);
        result = layer->ReadBankRecord(cursor);
        CAuContainerLayer** slot = result == kAuSuccess ? m_layers.AddLast() : nullptr;
        if (!slot)
        {
            // The layer is not in m_layers yet, so the destructor would not reach it and it has to
            // be detached and released here. Layers kept earlier stay until the container is
            // destroyed.
            layer->SetOwner(nullptr);
            layer->Release();
            return result == kAuSuccess ? kAuFail : result;
        }
        *slot = layer;
    }
    return kAuSuccess;
}

AuResult CAuLayerContainer::AddChild(CAuHierarchyNode* node)
{
    const u32 id = node->Id();
    const AuResult result = CAuParentNode::AddChild(node);
    // Link compares the child's parent with the owner, so the layers hear of the child only after
    // the base class has taken it.
    if (result == kAuSuccess)
        for (CAuContainerLayer* layer : m_layers)
            layer->OnChildAdded(id);
    return result;
}

void CAuLayerContainer::RemoveChild(CAuHierarchyNode* node)
{
    // The layers let go first, while the node still belongs to the container; nothing here touches
    // the node after the base class has removed it.
    for (CAuContainerLayer* layer : m_layers)
        layer->OnChildRemoved(node->Id());
    CAuParentNode::RemoveChild(node);
}

AuResult CAuLayerContainer::Play(AuPlayRequest& request)
{
    AuResult result = kAuSuccess;
    bool played = false;
    for (u32 i = 0; i < ChildCount(); ++i)
    {
        CAuHierarchyNode* child = Child(i);
        // The extra reference keeps the child alive while it handles the play.
        child->AddRef();
        if (request.continuation && ChildCount() > 1)
        {
            result = AuPlayBranch(this, m_branches, child, request);
        }
        else
        {
            // Each child changes its own copy, so one child's changes to the request do not reach
            // the next. A lone child's copy still carries the continuation.
            AuPlayRequest copy = request;
            result = child->HandlePlayRequest(copy);
        }
        // One success is enough: if the first child plays and the second fails, the container
        // reports success although result holds the failure.
        played = played || result == kAuSuccess;
        child->Release();
    }
    // Inside a continuous chain, a layer where nothing played lets the chain go on past it.
    if (!played && request.continuation)
    {
        return ContinueChain(request);
    }
    return played ? kAuSuccess : result;
}
} // namespace NZyrEngine
