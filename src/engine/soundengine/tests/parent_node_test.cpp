/*
 * Exercises parent nodes of the sound hierarchy by two routes: banks built in memory and loaded
 * through the bank fixture, and nodes created directly in code. The bank tests check how children
 * are found, ordered and linked to their parent, and that a failed load leaves no nodes behind.
 * The direct tests count references by hand: a child holds a reference on its parent, while the
 * parent holds none on the child. Nodes of both routes land in the global object index, so a node
 * count of 0 at the end shows that each one was freed.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/parent_node.h"
#include "engine/soundengine/hierarchy/sound_node.h"

#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The one media id that the sounds use as their source; Bank puts a tone under it in each image.
constexpr u32 kMixerTone = 0x7777;

class ActorMixers : public AuBankFixture
{
protected:
    // A deque keeps references to its elements valid across push_back, so the returned bank stays
    // usable when further ones are built, and Unload can be given the same data address that was
    // loaded.
    BW::CAlignedBank& Bank(u32 bankId, const std::vector<BW::SItem>& items)
    {
        m_banks.push_back(BW::CBankBuilder()
                              .Header(bankId, BW::kBankVersion, 0)
                              .Media({{kMixerTone, BW::ToneWave(440.0f, 20)}})
                              .Hierarchy(items)
                              .Aligned());
        return m_banks.back();
    }
    static BW::SItem Sound(u32 id, u32 parent = 0)
    {
        return {BW::kItemSound, BW::SoundPayload({.id = id, .sourceId = kMixerTone, .parent = parent})};
    }
    static BW::SItem Mixer(u32 id, std::vector<u32> children, u32 parent = 0)
    {
        BW::SActorMixer mixer{.id = id, .children = std::move(children)};
        mixer.node.parent = parent;
        return {BW::kItemActorMixer, BW::ActorMixerPayload(mixer)};
    }
    // Returns a borrowed pointer: the reference taken by the lookup is given back at once, so the
    // result is usable only while something else keeps the node alive. An id that is not in the
    // index gives null.
    static CAuHierarchyNode* Find(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, false);
        if (found)
            found->Release();
        return static_cast<CAuHierarchyNode*>(found);
    }
    static u32 NodeCount() { return g_auObjectIndex->Table(EAuIndexKind::Node).Count(); }
    std::deque<BW::CAlignedBank> m_banks;
};

TEST_F(ActorMixers, ATreeLoadsFromABankAndGoesWithIt)
{
    // Children come before their parents; a sound naming a loaded mixer joins it through its own node block.
    BW::CAlignedBank& bank = Bank(1, {Sound(52), Sound(51), Mixer(60, {52, 51}), Mixer(70, {60}), Sound(53, 70)});
    ASSERT_EQ(Load(bank), kAuSuccess);
    auto* inner = static_cast<CAuParentNode*>(Find(60));
    auto* outer = static_cast<CAuParentNode*>(Find(70));
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(inner->Category(), AuNodeCategory_ActorMixer);
    ASSERT_EQ(inner->ChildCount(), 2u);
    EXPECT_EQ(inner->Child(0)->Id(), 51u) << "children are kept by ascending id";
    EXPECT_EQ(inner->Child(1)->Id(), 52u);
    EXPECT_EQ(Find(51)->Parent(), inner);
    EXPECT_EQ(inner->Parent(), outer);
    // Sound 53 joined by naming 70 as its parent, and mixer 60 came from the child list. Ascending
    // order puts 53 at index 0 and 60 at index 1.
    ASSERT_EQ(outer->ChildCount(), 2u);
    EXPECT_EQ(outer->Child(1)->Id(), 60u);
    EXPECT_EQ(Find(53)->Parent(), outer);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
    EXPECT_EQ(NodeCount(), 0u) << "children gave their parents back as they went";
}

TEST_F(ActorMixers, ChildrenThatAreNotLoadedFailTheItem)
{
    struct SCase
    {
        const char* name;
        std::vector<BW::SItem> items;
        AuResult expected;
    };
    // In the third case mixer 60 claims sound 51 first, so it is the later mixer 61 that fails the
    // load.
    const SCase cases[] = {
        {"child not loaded", {Mixer(60, {52})}, kAuIdNotFound},
        {"child id 0", {Mixer(60, {0})}, kAuInvalidId},
        {"child with a parent", {Sound(51), Mixer(60, {51}), Mixer(61, {51})}, kAuChildHasAParent},
        {"itself", {Mixer(60, {60})}, kAuCannotAddItself}, // a node is in the table before its record is read
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        BW::CAlignedBank& bank = Bank(2, c.items);
        EXPECT_EQ(Load(bank), c.expected);
        EXPECT_EQ(Manager().BankCount(), 0u);
    }
    // Items read before the failing one have to go as well: the third case had already created
    // sound 51 and mixer 60.
    EXPECT_EQ(NodeCount(), 0u);
}

// A node whose data preparation can be told to fail, counting what is prepared.
class CPreparingNode : public CAuHierarchyNode
{
public:
    // Builds the node by placement new in the engine's default pool. The caller owns the first
    // reference and has to release it.
    static CPreparingNode* Create(u32 id, bool fails, std::vector<u32>* prepared)
    {
        void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CPreparingNode));
        auto* node = new (memory) CPreparingNode(id, fails, prepared);
        node->Register();
        return node;
    }
    u8 Category() const override { return AuNodeCategory_Sound; }
    // A failing node adds nothing to the shared list, so the list names exactly the nodes that are
    // prepared at the moment, in the order they were prepared.
    AuResult PrepareData() override
    {
        if (m_fails)
            return kAuInsufficientMemory;
        m_prepared->push_back(Id());
        return kAuSuccess;
    }
    void UnprepareData() override { std::erase(*m_prepared, Id()); }

private:
    CPreparingNode(u32 id, bool fails, std::vector<u32>* prepared)
        : CAuHierarchyNode(id), m_fails(fails), m_prepared(prepared)
    {
    }
    bool m_fails;
    std::vector<u32>* m_prepared;
};

TEST_F(ActorMixers, AttachingRulesAndReferences)
{
    CAuActorMixer* first = CAuActorMixer::Create(60);
    CAuActorMixer* second = CAuActorMixer::Create(61);
    std::vector<u32> prepared;
    CPreparingNode* child = CPreparingNode::Create(50, false, &prepared);
    // AddChild uses up one reference whether it succeeds or fails. Three AddRef calls go with the
    // three attempts on this child, which leaves the one from Create, and the last Release
    // therefore returns 0.
    child->AddRef();
    EXPECT_EQ(first->AddChild(child), kAuSuccess);
    child->AddRef();
    EXPECT_EQ(second->AddChild(child), kAuChildHasAParent);
    child->AddRef();
    EXPECT_EQ(first->AddChild(child), kAuChildHasAParent) << "the parent link is set already: 21, not 5";
    EXPECT_EQ(child->Parent(), first);
    EXPECT_EQ(first->ChildCount(), 1u);
    EXPECT_EQ(second->ChildCount(), 0u);
    // Another node of the child's id that has no parent yet: the id is a child already (5). Released at once, it
    // leaves the index entry of the first (it was put in front of it).
    CPreparingNode* twin = CPreparingNode::Create(50, false, &prepared);
    EXPECT_EQ(first->CanAddChild(twin), kAuAlreadyAChild);
    // CanAddChild only asks and attaches nothing, so the twin still has a single reference and the
    // Release below frees it.
    EXPECT_EQ(second->CanAddChild(twin), kAuSuccess);
    EXPECT_EQ(twin->Release(), 0u);
    EXPECT_EQ(Find(50), child);
    first->AddRef();
    EXPECT_EQ(first->AddChild(first), kAuCannotAddItself);
    // The child keeps its parent alive: the parent's last outside reference goes first.
    EXPECT_EQ(first->Release(), 1u);
    // Freeing the child gives back the reference it held on its parent, which takes that count
    // from 1 to 0.
    EXPECT_EQ(child->Release(), 0u);
    EXPECT_EQ(Find(60), nullptr) << "the parent went with its last child";
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(NodeCount(), 0u);
}

TEST_F(ActorMixers, AFailedPreparationUnpreparesTheChildrenBeforeIt)
{
    CAuActorMixer* mixer = CAuActorMixer::Create(60);
    std::vector<u32> prepared;
    for (u32 id = 1; id <= 5; ++id)
    {
        // The test keeps one reference on each child; attaching takes one more and gives it back.
        CPreparingNode* child = CPreparingNode::Create(id, id == 3, &prepared);
        child->AddRef();
        EXPECT_EQ(mixer->AddChild(child), kAuSuccess);
    }
    EXPECT_EQ(mixer->PrepareData(), kAuInsufficientMemory);
    EXPECT_TRUE(prepared.empty()) << "children 1 and 2 were unprepared, 4 and 5 never prepared";
    // Index 2 holds id 3. The pointer is fetched before the removal because the mixer no longer
    // lists the node afterwards; the node itself lives on through the test's own reference.
    CAuHierarchyNode* failing = mixer->Child(2);
    mixer->RemoveChildById(3);
    EXPECT_EQ(failing->Parent(), nullptr);
    failing->Release();
    EXPECT_EQ(mixer->ChildCount(), 4u);
    EXPECT_EQ(mixer->PrepareData(), kAuSuccess);
    EXPECT_EQ(prepared, (std::vector<u32>{1, 2, 4, 5}));
    mixer->UnprepareData();
    EXPECT_TRUE(prepared.empty());
    // Freeing the children gives the mixer back its references.
    EXPECT_EQ(mixer->Release(), 4u);
    // Before its Release the mixer had 5 references, one from Create and one for each of 4
    // children. A freed child drops out of the list, so index 0 is always the next one. The loop
    // stops at one child so that the mixer can still be looked up; after the last child goes, the
    // mixer pointer is dead.
    while (mixer->ChildCount() > 1)
        mixer->Child(0)->Release();
    EXPECT_EQ(Find(60), mixer);
    mixer->Child(0)->Release();
    EXPECT_EQ(NodeCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
