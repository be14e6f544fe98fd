/*
 * Checks two kinds of item that live in a physics zone: constraint events, which hand a record to
 * a callback when its key and body match, and force fields, which save their current state as the
 * previous one and name the body they are attached to. The fixture builds a world with one zone
 * for each test, and the tests create their items in that zone's pools. Each test walks a table of
 * cases and also removes an item, to show how stale handles and freed slots behave. The callback
 * is a free function, so it reports through a shared vector that is cleared before each dispatch.
 */
#include "physics/field_items.h"

#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
class CFieldItemsTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        world->CreateZone(&slot);
        // A fatal failure here skips the test body, but TearDown still runs and deletes the world.
        ASSERT_EQ(Zone()->Init(4.0f, 2.0f, GetCurrentAllocator()), kOk);
    }
    void TearDown() override
    {
        // Cleared before the delete, so that the current world never points at freed memory.
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }
    // Gives back a handle, not a pointer, so a test can go on naming the body after it is removed.
    SPhItemHandle Body(u32 filter)
    {
        CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
        body->constraintFilter = filter;
        return body->self;
    }

    CPhWorld* world = nullptr;
    u32 slot = 0;
};

std::vector<u64> g_calls;
void RecordCall(const SPhCustomConstraintRecord& record, u64 userValue)
{
    // One number proves that both arguments arrived: key 0x10 with user value 1 gives 0x11.
    g_calls.push_back(record.key.Value() ^ userValue);
}

TEST_F(CFieldItemsTest, ConstraintEventsPassRecordsByKeyAndBodyFilter)
{
    const SPhItemHandle a = Body(7);
    const SPhItemHandle b = Body(9);
    SPhItemHandle gone = Body(7);
    // The body had filter 7, so the last case below fails only because its handle no longer
    // resolves, not because the filter differs.
    Zone()->RemoveItemNow(EPhItemKind::Body, gone.index);
    const CSymbol64 k1(0x10);
    const CSymbol64 k2(0x20);
    struct SCase
    {
        CSymbol64 eventKey;
        u32 filter;
        SPhItemHandle body;
        CSymbol64 recordKey;
        bool called;
    };
    const SCase cases[] = {
        {CSymbol64(), CPhConstraintEvent::kAnyBody, a, k1, true}, // empty key, any body: every record
        {CSymbol64(), CPhConstraintEvent::kAnyBody, gone, k2, true},
        {k1, CPhConstraintEvent::kAnyBody, a, k1, true},
        {k1, CPhConstraintEvent::kAnyBody, a, k2, false},
        {CSymbol64(), 7, a, k1, true},
        {CSymbol64(), 7, b, k1, false},
        {CSymbol64(), 7, gone, k1, false}, // a filter needs the body to resolve
    };
    for (const SCase& c : cases)
    {
        CPhConstraintEvent* e = Zone()->constraintEvents.At(Zone()->CreateConstraintEvent());
        e->callback = &RecordCall;
        e->userValue = 1;
        e->key = c.eventKey;
        e->bodyFilter = c.filter;
        g_calls.clear();
        SPhCustomConstraintRecord record;
        record.event = e->self;
        record.body = c.body;
        record.key = c.recordKey;
        e->Dispatch(record);
        // Fatal on a mismatch, so g_calls[0] below is read only when a call was recorded.
        ASSERT_EQ(g_calls.size(), c.called ? 1u : 0u) << c.filter;
        if (c.called)
        {
            EXPECT_EQ(g_calls[0], c.recordKey.Value() ^ 1u);
        }
        // Destroyed, the event forgets its callback and value.
        const u32 index = e->self.index;
        Zone()->RemoveItemNow(EPhItemKind::ConstraintEvent, index);
        const CPhConstraintEvent* freed = Zone()->constraintEvents.At(index);
        EXPECT_EQ(freed->callback, nullptr);
        EXPECT_EQ(freed->userValue, 0u);
    }
}

TEST_F(CFieldItemsTest, ForceFieldsCommitTheirStateAndReportTheirBody)
{
    CPhForceField* f = Zone()->forceFields.At(Zone()->CreateForceField());
    EXPECT_EQ(f->params.flags, 14u);
    // All eight components differ, so a centre copied from the wrong sphere or component would
    // show.
    f->params.sphereA = {1, 2, 3, 4};
    f->params.sphereB = {5, 6, 7, 8};
    f->transform.translation = {9, 9, 9};
    f->stateFlags = CPhForceField::kStateReset | CPhForceField::kStateWorldSpace;
    f->CommitState();
    EXPECT_EQ(f->previousCentreA.z, 3.0f);
    EXPECT_EQ(f->previousCentreB.x, 5.0f);
    EXPECT_EQ(f->previousTransform.translation.y, 9.0f);
    // The commit drops the reset bit, adds the previous-valid bit and leaves the world-space bit
    // alone.
    EXPECT_EQ(f->stateFlags, CPhForceField::kStatePreviousValid | CPhForceField::kStateWorldSpace);

    const SPhItemHandle field = f->self;
    const SPhItemHandle a = Body(0);
    const SPhItemHandle b = Body(0);
    f = PhGetForceField(field);
    f->attachA = a;
    f->attachB = b;
    struct SCase
    {
        u32 flags;
        bool expectA;
        bool expectB;
    };
    // An attach flag rules its side out as a body. A is preferred when neither side is flagged, B
    // is used when only A is flagged, and with both flagged the handle is empty.
    const SCase cases[] = {
        {0, true, false},
        {CPhForceField::kAttachJointA, false, true},
        {CPhForceField::kAttachJointB, true, false},
        {CPhForceField::kAttachJointA | CPhForceField::kAttachJointB, false, false},
    };
    for (const SCase& c : cases)
    {
        PhGetForceField(field)->attachFlags = c.flags;
        const SPhItemHandle got = PhGetForceField(field)->GetAttachedBody();
        EXPECT_EQ(got.IsSameItem(a), c.expectA) << c.flags;
        EXPECT_EQ(got.IsSameItem(b), c.expectB) << c.flags;
        if (!c.expectA && !c.expectB)
        {
            EXPECT_EQ(got.index, kPhNoIndex);
        }
    }
    // A body that no longer resolves is passed over.
    PhGetForceField(field)->attachFlags = 0;
    Zone()->RemoveItemNow(EPhItemKind::Body, a.index);
    EXPECT_TRUE(PhGetForceField(field)->GetAttachedBody().IsSameItem(b));
}
} // namespace
