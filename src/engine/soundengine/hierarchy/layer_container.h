#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/continuation.h"
#include "engine/soundengine/hierarchy/parent_node.h"

namespace NZyrEngine
{
class CAuCurve;
class CAuLayerContainer;

// One layer of a layer container: the children it affects (associations, each with a cross-fade curve from the
// cross-fade game parameter to a gain factor), the properties game parameters drive on them, and its owner. An
// association is linked (holds the child, and the child lists the layer) only while the child is loaded and a
// child of the owner. Layers live in the object index's layer table and belong to their container.
class CAuContainerLayer final : public CAuIndexable, public IAuGameParamSubscriber
{
public:
    // A layer entered into the layer table; null when memory runs out.
    static CAuContainerLayer* Create(u32 id);
    ~CAuContainerLayer() override;

    // Reads the layer record after its id: its game-parameter subscriptions (results ignored), the cross-fade
    // parameter and the associations: 1; 7 when the record ends early; 52 when memory runs out.
    AuResult ReadBankRecord(CAuItemCursor& cursor);
    // Unlinks every association from the old owner's children and links them to the new owner's.
    void SetOwner(CAuLayerContainer* owner);
    // Sets the cross-fade parameter (0: none): 1, or the subscription's failure.
    AuResult SetCrossfadeParameter(u32 id, u32 kind);
    // Adds (or updates) the association of a child with its cross-fade curve: 1; 52; 2 when the child has
    // another parent.
    AuResult AddAssociation(u32 childId, const AuCurvePoint* points, u32 count);
    // The owner gained a child: its association links.
    void OnChildAdded(u32 childId);
    // The owner lost a child: its association goes (16 when there was none).
    AuResult OnChildRemoved(u32 childId);
    // Adds the layer's driven volume, pitch and filters to node's block and its cross-fade gain to contributions:
    // a global cross-fade value giving exactly 1.0 adds nothing, a per-object value always adds its factor.
    void ContributeParameters(const CAuHierarchyNode* node, AuParameterBlock& block, u32 mask,
                              AuGainContributions& contributions, const AuGameParamKey* key) const;

    u32 AssociationCount() const { return m_associations.Count(); }
    bool IsLinked(u32 childId) const;
    u32 CrossfadeParameter() const { return m_crossfadeId; }

    // Game-parameter notices: the layer plays while a linked child does.
    bool IsLayerPlaying() override;

    // Use Create; public for placement construction.
    explicit CAuContainerLayer(u32 id) : CAuIndexable(id, EAuIndexKind::Layer) {}

private:
    struct SAssociation
    {
        u32 childId;
        CAuHierarchyNode* child; // no reference: set while linked
        CAuCurve* curve;
    };
    AuResult Link(SAssociation& association);
    void Unlink(SAssociation& association);
    SAssociation* Find(u32 childId);

    CAuArray<SAssociation> m_associations{1};
    u64 m_subscribed = 0;
    CAuLayerContainer* m_owner = nullptr;
    u32 m_crossfadeId = 0;
    u32 m_crossfadeKind = 0;
};

// A container that plays all its children at once, each with its own copy of the request; its layers shape the
// children's mix.
class CAuLayerContainer final : public CAuParentNode
{
public:
    // A container entered into the node table; null when memory runs out.
    static CAuLayerContainer* Create(u32 id);
    ~CAuLayerContainer() override;

    u8 Category() const override { return AuNodeCategory_Layer; }
    // Reads an item payload (id, node block, children, layers): 1 or the first failure (2 when a layer can't be
    // made or kept).
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);
    // Plays every child in id order: 1 when one of them played, else the last child's result (1 without children).
    // Inside a continuous chain each of several children plays as a branch, and the last branch to finish carries
    // the chain on; a single child carries it on itself; when nothing played the chain goes on at once.
    AuResult Play(AuPlayRequest& request) override;
    // Chains with branches of this container still playing.
    u32 BranchedChains() const { return m_branches.Count(); }
    AuResult AddChild(CAuHierarchyNode* node) override;
    void RemoveChild(CAuHierarchyNode* node) override;

    u32 LayerCount() const { return m_layers.Count(); }
    CAuContainerLayer* Layer(u32 index) const { return m_layers[index]; }

private:
    explicit CAuLayerContainer(u32 id) : CAuParentNode(id) {}
    CAuArray<CAuContainerLayer*> m_layers{1};
    CAuBranchTracker m_branches;
};
} // namespace NZyrEngine
