/*
 * Loads the settings that hierarchy nodes have in common and manages their links to parents,
 * buses, states and game parameters. ReadNodeBlock drives the load, passing one cursor through the
 * section readers in the record's fixed order, so each reader must consume exactly its own bytes.
 * State bindings and curve subscriptions made on the way are registered with global managers and
 * undone by the destructor. Child links work by reference passing: AddChild consumes a reference
 * that its caller took beforehand.
 */
#include "engine/soundengine/hierarchy/hierarchy_node.h"

#include "engine/soundengine/banks/curve_points.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/hierarchy/node_state_binding.h"

#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>

namespace NZyrEngine
{
CAuHierarchyNode::~CAuHierarchyNode()
{
    // Bindings and subscriptions point back at this node, so they are withdrawn from the managers
    // before its data is freed.
    RemoveAllBindings();
    if (g_auGameParameterManager)
        for (u32 property = 0; property < 64; ++property)
            if (m_curveMask & (u64{1} << property))
                g_auGameParameterManager->Unsubscribe(this, property);
    FreePath();
    AuReleasePlayState(&m_pathPlayState);
    FreeActivity();
    FreeLiveValues();
    // Leaving the parent and the output bus gives back the references this node held on them.
    if (m_outputBus)
        m_outputBus->RemoveChild(this);
    if (m_parent)
        m_parent->RemoveChild(this);
    m_layers.Term();
}

AuResult CAuHierarchyNode::AddLayer(CAuContainerLayer* layer)
{
    CAuContainerLayer** slot = m_layers.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = layer;
    return kAuSuccess;
}

// Removes the first match and fails when the layer isn't listed. The array holds plain pointers,
// so the layer itself is neither released nor deleted.
AuResult CAuHierarchyNode::RemoveLayer(CAuContainerLayer* layer)
{
    for (u32 i = 0; i < m_layers.Count(); ++i)
    {
        if (m_layers[i] == layer)
        {
            m_layers.RemoveAt(i);
            return kAuSuccess;
        }
    }
    return kAuFail;
}

// Resets pointers and counts together, so the node is left with no path rather than a count
// without data, and a second call finds nothing to free.
void CAuHierarchyNode::FreePath()
{
    AU::MemoryMgr::Free(AuDefaultPool(), m_vertices);
    AU::MemoryMgr::Free(AuDefaultPool(), m_items);
    m_vertices = nullptr;
    m_items = nullptr;
    m_vertexCount = 0;
    m_itemCount = 0;
}

// The base version takes no children: it consumes the reference passed in and reports failure even
// if CanAddChild agrees. Nodes that do hold children have to override it and keep or release that
// reference.
AuResult CAuHierarchyNode::AddChild(CAuHierarchyNode* node)
{
    const AuResult result = CanAddChild(node);
    node->Release();
    return result == kAuSuccess ? kAuFail : result;
}

AuResult CAuHierarchyNode::AddChildById(u32 id)
{
    if (id == 0)
        return kAuInvalidId;
    CAuIndexable* child = g_auObjectIndex->GetNodeAndAddRef(id, false);
    if (!child)
        return kAuIdNotFound;
    // The reference gained by the lookup is handed over to AddChild, so there is no Release here.
    return AddChild(static_cast<CAuHierarchyNode*>(child));
}

// Fills an effect slot, with slot below kEffectSlots as a precondition. A rendered effect empties
// the slot. Otherwise an occupied slot yields to an equal or higher priority: an effect of
// priority 5 stays against a 3 but is replaced by another 5. An effectId of 0 doesn't clear the
// slot, though its rendered flag is still reset.
void CAuHierarchyNode::SetEffect(u32 slot, u32 effectId, u8 isShareSet, u8 rendered, u8 priority)
{
    AuEffectSlot& target = m_effects[slot];
    target.rendered = rendered;
    if (rendered)
    {
        target.effectId = 0;
        target.isShareSet = 0;
        target.priority = 0;
        return;
    }
    if (effectId == 0 || (target.effectId != 0 && target.priority > priority))
        return;
    target = AuEffectSlot{effectId, isShareSet, priority, 0};
}

// Finds the node whose effects apply to this one: the nearest, starting with itself, that
// overrides them, or the root if none does.
const CAuHierarchyNode* CAuHierarchyNode::EffectsNode() const
{
    const CAuHierarchyNode* node = this;
    while (!node->m_effectsOverride && node->m_parent)
        node = node->m_parent;
    return node;
}

AuResult CAuHierarchyNode::ReadEffects(CAuItemCursor& cursor, bool renderedOnly)
{
    const u8 overrides = cursor.U8();
    const u8 count = cursor.U8();
    // The bypass byte is present only when there are effects, so an empty list must end here,
    // before it would be read.
    if (count == 0)
    {
        if (!renderedOnly)
            m_effectsOverride = overrides != 0;
        return cursor.Result();
    }
    const u8 bypass = cursor.U8();
    if (!cursor.Fits(count, 7))
        return kAuInvalidFile;
    if (!renderedOnly)
    {
        m_effectsOverride = overrides != 0;
        // Keeps the low five bits: 0xFF is stored as 0x1F.
        m_effectBypass = bypass & 0x1F;
    }
    for (u8 i = 0; i < count; ++i)
    {
        const u8 slot = cursor.U8();
        const u32 id = cursor.U32();
        const u8 shareSet = cursor.U8();
        const u8 rendered = cursor.U8();
        if (slot >= kEffectSlots)
            return kAuInvalidFile;
        // A partial read takes nothing but the rendered marks and leaves the other slots, the
        // override and the bypass bits as they were. All four fields are still read, to keep the
        // cursor in step.
        if (renderedOnly)
        {
            if (rendered)
                SetEffect(slot, 0, 0, 1, 0);
        }
        else
        {
            SetEffect(slot, id, shareSet, rendered, 0);
        }
    }
    return cursor.Result();
}

// Reads the positioning section, whose length depends on its first byte, so each early return
// marks a valid end of the section. Bit 0 clear means no positioning of its own and nothing more
// to read; bit 3 announces the 3D part. If bits 1 and 3 are both set, as in 0x0B, the kind ends up
// as 1 because the later assignment wins.
AuResult CAuHierarchyNode::ReadPositioning(CAuItemCursor& cursor)
{
    const u8 a = cursor.U8();
    m_ownPositioning = a & 1;
    if (!m_ownPositioning)
        return cursor.Result();
    if (a & 2)
    {
        m_pan2d = (a >> 2) & 1;
        m_positioningKind = 0;
    }
    if (!(a & 8))
        return cursor.Result();
    m_positioningKind = 1;
    m_positionSource = cursor.U8() & 3;
    m_attenuationId = cursor.U32();
    // A position source of 1 (the game object's position) carries no path: the block ends after the attenuation.
    if (m_positionSource == 1)
        return cursor.Result();
    m_pathMode = cursor.U8();
    m_pathTransitionMs = cursor.U32();
    m_pathIgnoresListeners = (a >> 7) & 1;
    const u32 vertexCount = cursor.U32();
    if (!cursor.Fits(vertexCount, sizeof(AuPathVertex)))
        return kAuInvalidFile;
    // The pointers into the record are kept until all items are checked; nothing is allocated or
    // copied before that.
    const u8* vertices = cursor.Bytes(u64{vertexCount} * sizeof(AuPathVertex));
    const u32 itemCount = cursor.U32();
    // Each item has its 8-byte record and a 12-byte jitter record.
    if (!cursor.Fits(itemCount, 20))
        return kAuInvalidFile;
    const u8* items = cursor.Bytes(u64{itemCount} * 8);
    const u8* jitter = cursor.Bytes(u64{itemCount} * 12);
    for (u32 i = 0; i < itemCount; ++i)
    {
        u32 range[2];
        std::memcpy(range, items + u64{i} * 8, 8);
        // Keeps item ranges inside the vertex array, which the copy below indexes without checks.
        // With 4 vertices, an item starting at 3 with 2 vertices gives 5 and is rejected. The
        // 64-bit sum stops two large values from wrapping to a small one.
        if (u64{range[0]} + range[1] > vertexCount)
            return kAuInvalidFile;
    }
    // The old path is dropped after the new one has passed its checks, so a malformed record
    // leaves it in place.
    FreePath();
    if (vertexCount == 0 || itemCount == 0)
        return cursor.Result();
    m_vertices =
        static_cast<AuPathVertex*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{vertexCount} * sizeof(AuPathVertex)));
    m_items = static_cast<AuPathItem*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{itemCount} * sizeof(AuPathItem)));
    if (!m_vertices || !m_items)
    {
        // One of the two allocations may have succeeded; FreePath gives it back and leaves the
        // node without a path.
        FreePath();
        return kAuInsufficientMemory;
    }
    std::memcpy(m_vertices, vertices, u64{vertexCount} * sizeof(AuPathVertex));
    for (u32 i = 0; i < itemCount; ++i)
    {
        // Copies 8 bytes over two fields, so vertexCount has to follow firstVertex directly in
        // AuPathItem. An item with first vertex 2 and 3 vertices gets the transition time on
        // vertex 4; an empty item has no last vertex and is passed over.
        std::memcpy(&m_items[i].firstVertex, items + u64{i} * 8, 8);
        std::memcpy(m_items[i].jitter, jitter + u64{i} * 12, 12);
        // A path's last vertex lasts the transition time (to the first vertex of what follows).
        if (m_items[i].vertexCount)
            m_vertices[m_items[i].firstVertex + m_items[i].vertexCount - 1].durationMs = m_pathTransitionMs;
    }
    m_vertexCount = vertexCount;
    m_itemCount = itemCount;
    return cursor.Result();
}

AuResult CAuHierarchyNode::ReadStates(CAuItemCursor& cursor)
{
    const u32 groups = cursor.U32();
    // Seven bytes is the fixed part of a group: u32 id, u8 sync kind and u16 state count. The
    // states, 8 bytes each, are checked per group below.
    if (!cursor.Fits(groups, 7))
        return kAuInvalidFile;
    for (u32 g = 0; g < groups; ++g)
    {
        const u32 group = cursor.U32();
        const u8 syncKind = cursor.U8();
        const u16 states = cursor.U16();
        if (!cursor.Fits(states, 8))
            return kAuInvalidFile;
        CAuNodeStateBinding* binding = GetOrCreateBinding(group);
        if (!binding)
            return kAuFail;
        binding->syncKind = syncKind;
        for (u16 i = 0; i < states; ++i)
        {
            const u32 state = cursor.U32();
            const u32 object = cursor.U32();
            const AuResult result = binding->AddState(state, object);
            if (result != kAuSuccess)
                return result;
        }
        // Runs after the group's states have been added, so the binding's values take all of them
        // into account.
        binding->Recompute();
    }
    return cursor.Result();
}

// Returns this node's binding for a state group, making it on first use, so a group has at most
// one binding here. Null means no state manager, no memory or a refused registration.
CAuNodeStateBinding* CAuHierarchyNode::GetOrCreateBinding(u32 group)
{
    for (CAuNodeStateBinding* binding = m_bindings; binding; binding = binding->nextBinding)
        if (binding->Group() == group)
            return binding;
    if (!g_auStateManager)
        return nullptr;
    CAuNodeStateBinding* binding = AuNew<CAuNodeStateBinding>(this, group);
    if (!binding)
        return nullptr;
    // A group the state manager doesn't know can't be followed.
    if (g_auStateManager->RegisterStateNode(group, binding) != kAuSuccess)
    {
        AuDelete(binding);
        return nullptr;
    }
    // The binding starts from the group's present state, since registration alone wouldn't tell it
    // about changes made earlier.
    binding->SetCurrentState(g_auStateManager->GetState(group));
    binding->nextBinding = m_bindings;
    m_bindings = binding;
    return binding;
}

void CAuHierarchyNode::RemoveAllBindings()
{
    while (CAuNodeStateBinding* binding = m_bindings)
    {
        // Unlinks the binding and reads its successor first, because the binding is gone after
        // AuDelete; it is unregistered before that so the state manager keeps no pointer to it.
        m_bindings = binding->nextBinding;
        if (g_auStateManager)
            g_auStateManager->UnregisterStateNode(binding->Group(), binding);
        AuDelete(binding);
    }
}

// Adds up what the bound groups contribute to a property: values of -3 and -2 from two groups give
// -5. Nodes with states disabled get 0.
f32 CAuHierarchyNode::StateValue(u32 property) const
{
    f32 sum = 0;
    if (!m_statesEnabled)
        return sum;
    for (const CAuNodeStateBinding* binding = m_bindings; binding; binding = binding->nextBinding)
        sum += binding->Value(property).value;
    return sum;
}

AuResult CAuHierarchyNode::ReadCurves(CAuItemCursor& cursor)
{
    const u16 curves = cursor.U16();
    if (!cursor.Fits(curves, 18))
        return kAuInvalidFile;
    for (u16 i = 0; i < curves && !cursor.Failed(); ++i)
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
        // A count without points means the read failed, and its result is passed on; a count of 0
        // is valid and goes on with null points.
        if (count && !points)
            return result;
        // Counts curves read, including those refused below, so it can exceed the number of bits
        // set in m_curveMask.
        ++m_curveCount;
        // A curve the manager refuses (no points, no memory) leaves the property undriven; the read goes on. The
        // subscription hears changes only while the node plays (its activity record exists).
        if (g_auGameParameterManager && property < 64 &&
            g_auGameParameterManager->Subscribe(this, gameParam, sourceKind, static_cast<EAuCombineMode>(combine),
                                                property, curveId, scaling, points, count, AuGameParamKey{},
                                                EAuSubscriberType::Node, m_activity != nullptr) == kAuSuccess)
            m_curveMask |= u64{1} << property;
        if (points)
            AU::MemoryMgr::Free(AuDefaultPool(), points);
    }
    return cursor.Result();
}

// Attaches the node to its output bus first, then to its parent. A missing bus fails the load,
// whereas a missing parent does not. An id of 0 means no link.
AuResult CAuHierarchyNode::ReadLinks(CAuItemCursor& cursor)
{
    const u32 outputBus = cursor.U32();
    const u32 parent = cursor.U32();
    if (cursor.Failed())
        return kAuInvalidFile;
    if (outputBus != 0)
    {
        CAuIndexable* bus = g_auObjectIndex->GetNodeAndAddRef(outputBus, true);
        if (!bus)
            return kAuFail;
        AddRef(); // given back by AddChild
        const AuResult result = static_cast<CAuHierarchyNode*>(bus)->AddChild(this);
        // Gives back the lookup's own reference on the bus, which is separate from the one on this
        // node that AddChild consumes.
        bus->Release();
        if (result != kAuSuccess)
            return result;
    }
    if (parent == 0)
        return kAuSuccess;
    // A parent not loaded yet is passed over: it attaches this node when its own record lists it.
    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(parent, false);
    if (!found)
        return kAuSuccess;
    AddRef(); // given back by AddChild
    const AuResult result = static_cast<CAuHierarchyNode*>(found)->AddChild(this);
    found->Release();
    return result;
}

AuResult CAuHierarchyNode::ReadMotionBus(CAuItemCursor& cursor)
{
    const u32 motionBus = cursor.U32();
    if (cursor.Failed())
        return kAuInvalidFile;
    // Motion-feedback buses are not built: a node naming one cannot be attached.
    return motionBus == 0 ? kAuSuccess : kAuFail;
}

// Reads the common part of a node record; partial stops after the effects. Fields are stored as
// they are read, so a failure leaves the earlier sections applied and the caller should not treat
// the node as loaded.
AuResult CAuHierarchyNode::ReadNodeBlock(CAuItemCursor& cursor, bool partial, bool feedback)
{
    AuResult result = ReadEffects(cursor, partial);
    if (result != kAuSuccess || partial)
        return result;
    m_behaviour = static_cast<u8>((m_behaviour & ~0x10u) | ((cursor.U8() & 1u) << 4));
    result = ReadLinks(cursor);
    if (result != kAuSuccess)
        return result;
    const u8 priorityFlags = cursor.U8();
    // Moves bit 0 to bit 7 and bit 1 to bit 6, leaving the lower six bits alone: flags of 3 set
    // 0xC0. Bits 2 to 5 become m_inheritance.
    m_behaviour = static_cast<u8>((m_behaviour & 0x3F) | ((priorityFlags & 1) << 7) | ((priorityFlags & 2) << 5));
    m_inheritance = (priorityFlags >> 2) & 0xF;
    result = m_properties.Read(cursor, false);
    m_statesEnabled = true;
    if (result == kAuSuccess)
        result = m_ranged.Read(cursor, true);
    // Running out of memory in either property list is reported as kAuFail, while other failures
    // pass through unchanged.
    if (result == kAuInsufficientMemory)
        return kAuFail;
    if (result != kAuSuccess)
        return result;
    result = ReadPositioning(cursor);
    if (result != kAuSuccess)
        return result;
    m_auxFlags = cursor.U8();
    // The low three bits are mirrored into bits 4 to 6, so 5 becomes 0x50. Bit 3 says whether the
    // aux bus ids follow; without it the previous ids stay.
    m_settingsFlags = static_cast<u8>((m_settingsFlags & ~0x70u) | ((m_auxFlags & 7u) << 4));
    if (m_auxFlags & 8)
        for (u32& bus : m_auxBus)
            bus = cursor.U32();
    // These bytes are unpacked after the failure check below, so a record that ends here changes
    // none of the flags built from them. The bits of a change places: 0x15 ends up as 0x25 in
    // m_behaviour, whose bits 4, 6 and 7 were set earlier and are kept.
    const u8 a = cursor.U8();
    const u8 b = cursor.U8();
    // Ten bits are kept, so the limit ranges from 0 to 1023.
    m_limit = static_cast<u16>(cursor.U16() & 0x3FF);
    const u8 c = cursor.U8();
    const u8 d = cursor.U8();
    if (cursor.Failed())
        return kAuInvalidFile;
    // Advanced flags: tie rule, limit behaviour, limit scope, own limit, kill newest.
    m_behaviour = static_cast<u8>((m_behaviour & ~0x2Fu) | (a & 3u) | ((a & 4u) << 3) | (a & 8u) | ((a & 16u) >> 2));
    // Packs b into bits 0 to 2 and c into bits 3 to 6: b = 5 and c = 2 give 0x15.
    m_voiceSettings = static_cast<u8>((b & 7u) | ((c & 15u) << 3));
    m_settingsFlags = static_cast<u8>((m_settingsFlags & 0x7F) | ((d & 1u) << 7));
    m_dynamics = static_cast<u8>((d >> 1) & 7u);
    result = ReadStates(cursor);
    if (result == kAuSuccess)
        result = ReadCurves(cursor);
    if (result == kAuSuccess && feedback)
        result = ReadMotionBus(cursor);
    return result;
}
} // namespace NZyrEngine
