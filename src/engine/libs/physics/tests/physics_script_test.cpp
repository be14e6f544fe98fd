#include "physics/physics_script.h"

#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"

#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The owner of a script's entries: one body per entry, made on code 0 until the owner runs out.
struct SOwner
{
    CPhZone* zone = nullptr;
    u32 budget = 1000;
    std::vector<std::unique_ptr<CArray<SPhItemHandle>>> lists;
    std::vector<std::pair<u32, u64>> calls; // code, entry position in the pool
    const SPhScriptEntry* first = nullptr;

    static void Handle(void* context, SPhScriptMessage* message)
    {
        SOwner* self = static_cast<SOwner*>(context);
        if (message->code == SPhScriptMessage::kCreate)
        {
            if (self->first == nullptr)
                self->first = message->entry;
            if (self->budget == 0)
                return;
            --self->budget;
            auto list = std::make_unique<CArray<SPhItemHandle>>(1);
            list->Add(self->zone->bodies.At(self->zone->CreateBody())->self);
            message->entry->bodies = list.get();
            self->lists.push_back(std::move(list));
            return;
        }
        self->calls.emplace_back(message->code, static_cast<u64>(message->entry - self->first));
    }
};

class CScriptTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        world->CreateZone(&slot);
        ASSERT_EQ(Zone()->Init(4.0f, 2.0f, GetCurrentAllocator()), kOk);
        ASSERT_TRUE(SetThreadRandom(&random));
        owner.zone = Zone();
    }
    void TearDown() override
    {
        Zone()->RemoveItemNow(EPhItemKind::Script, handle.index);
        SetThreadRandom(nullptr);
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }
    CPhScript* Script() { return PhGetScript(handle); }

    // A spawner of templateCount templates (byte 0 = the template's number) and maxLive, one spawn sphere.
    void MakeSpawner(u32 templateCount, u32 maxLive, f32 rate)
    {
        handle = Zone()->scripts.At(Zone()->CreateScript())->self;
        CPhScript* s = Script();
        s->scriptFlags = CPhScript::kFlagSpawner;
        for (u32 t = 0; t < templateCount; ++t)
        {
            SPhSpawnTemplate tmpl = {};
            tmpl.bytes[0] = static_cast<u8>(t);
            s->templates.Add(tmpl);
        }
        s->maxLive = maxLive;
        s->rate = rate;
        s->ranges[0] = {100.0f, 100.0f};
        s->spawnSpheres.Add(CVector4{0, 0, 0, 1});
        s->callback = &SOwner::Handle;
        s->callbackContext = &owner;
        s->Setup();
    }
    u32 Count(u32 code) const
    {
        u32 n = 0;
        for (const auto& c : owner.calls)
            n += c.first == code ? 1 : 0;
        return n;
    }

    CPhWorld* world = nullptr;
    u32 slot = 0;
    CRandom random;
    SOwner owner;
    SPhItemHandle handle = kPhNullHandle;
};

TEST_F(CScriptTest, ThePoolHoldsWholeRoundsOfTheTemplatesInOrder)
{
    MakeSpawner(2, 5, 0.0f);
    ASSERT_EQ(Script()->pool.Count(), 6u);
    for (u64 i = 0; i < 6; ++i)
        EXPECT_EQ(Script()->pool[i].spawnTemplate.bytes[0], i % 2) << i;
    EXPECT_EQ(Script()->freeEntries.Count(), 6u);
    Script()->Teardown();
    EXPECT_EQ(Count(SPhScriptMessage::kDestroy), 6u);
    EXPECT_TRUE(Script()->pool.IsEmpty());
}

TEST_F(CScriptTest, FractionalRatesCarryFromStepToStep)
{
    MakeSpawner(1, 10, 2.5f);
    std::vector<u64> liveAfter;
    for (int step = 0; step < 8; ++step)
    {
        Script()->StepSpawner(0.1f, 0.1f, true);
        liveAfter.push_back(Script()->live.Count());
    }
    EXPECT_EQ(liveAfter, (std::vector<u64>{0, 0, 0, 1, 1, 1, 1, 2}));
    EXPECT_EQ(Count(SPhScriptMessage::kPlaced), 2u);
    // A spawned body lands in the spawn sphere.
    const CPhBody* body = PhGetBody((*Script()->pool[Script()->live[0]].bodies)[0]);
    ASSERT_NE(body, nullptr);
    EXPECT_LT(Length(body->centre), 1.0f);
}

TEST_F(CScriptTest, AnEmptyGateRegionNeitherSpawnsNorCarries)
{
    MakeSpawner(1, 10, 25.0f);
    CPhRegionEvent* region = Zone()->regionEvents.At(Zone()->CreateRegionEvent());
    Script()->spawnGate = region->self;
    Script()->StepSpawner(0.1f, 0.1f, true);
    EXPECT_EQ(Script()->live.Count(), 0u);
    EXPECT_EQ(Script()->carry, 0.0f);
    // A body inside opens the gate.
    PhGetRegionEvent(Script()->spawnGate)->inside.Add(owner.lists[0]->Data()[0]);
    Script()->StepSpawner(0.1f, 0.1f, true);
    EXPECT_EQ(Script()->live.Count(), 2u);
}

TEST_F(CScriptTest, InOrderFreeEntriesAreTakenFirstInFirstOut)
{
    MakeSpawner(1, 4, 0.0f);
    Script()->scriptFlags |= CPhScript::kFlagFreeInOrder;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Script()->SpawnOne());
    // Entries 2 and then 0 run out and are recycled in that order (the live list is walked from its end).
    Script()->pool[2].timer = 0.0f;
    Script()->StepSpawner(0.0f, 0.0f, false);
    Script()->pool[0].timer = 0.0f;
    Script()->StepSpawner(0.0f, 0.0f, false);
    EXPECT_EQ(Count(SPhScriptMessage::kRecycled), 2u);
    owner.calls.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Script()->SpawnOne());
    ASSERT_EQ(owner.calls.size(), 3u);
    EXPECT_EQ(owner.calls[0].second, 3u); // never used: first in the free list
    EXPECT_EQ(owner.calls[1].second, 2u);
    EXPECT_EQ(owner.calls[2].second, 0u);
    EXPECT_FALSE(Script()->SpawnOne());
}

TEST_F(CScriptTest, APoolCutShortByItsOwnerStopsSpawningWhenItRunsDry)
{
    owner.budget = 2;
    MakeSpawner(1, 5, 1000.0f);
    ASSERT_EQ(Script()->pool.Count(), 2u);
    Script()->StepSpawner(0.1f, 0.1f, true);
    EXPECT_EQ(Script()->live.Count(), 2u);
    EXPECT_TRUE(Script()->freeEntries.IsEmpty());
    // No spawning while the zone forbids it.
    Script()->pool[0].timer = Script()->pool[1].timer = 0.0f;
    Script()->StepSpawner(0.1f, 0.1f, false);
    EXPECT_EQ(Script()->live.Count(), 0u);
    EXPECT_EQ(Script()->freeEntries.Count(), 2u);
}
} // namespace

TEST_F(CScriptTest, ASpawnSeenWhereItLandsIsUndone)
{
    MakeSpawner(1, 2, 0.0f);
    Script()->scriptFlags |= CPhScript::kFlagOutOfView;
    // Every entry's body is visible (second flag word bit 31) and has no view threshold: seen by its visibility.
    for (const auto& list : owner.lists)
        PhGetBody(list->Data()[0])->secondFlags |= 0x80000000u;
    ASSERT_TRUE(Script()->SpawnOne());
    EXPECT_TRUE(Script()->live.IsEmpty());
    EXPECT_EQ(Script()->freeEntries.Count(), 2u);
    EXPECT_EQ(Count(SPhScriptMessage::kPlaced), 1u);
    EXPECT_EQ(Count(SPhScriptMessage::kRecycled), 1u);
    // Out of sight, the spawn stands.
    for (const auto& list : owner.lists)
        PhGetBody(list->Data()[0])->secondFlags &= ~0x80000000u;
    ASSERT_TRUE(Script()->SpawnOne());
    EXPECT_EQ(Script()->live.Count(), 1u);
    EXPECT_EQ(Count(SPhScriptMessage::kRecycled), 1u);
}

TEST_F(CScriptTest, RandomRotationTurnsAnEntryRigidlyAboutItsSpawnPoint)
{
    MakeSpawner(1, 1, 0.0f);
    Script()->scriptFlags |= CPhScript::kFlagRandomRotation;
    CPhBody* body = PhGetBody(owner.lists[0]->Data()[0]);
    body->positions.Add(CVector3{1, 0, 0});
    body->positions.Add(CVector3{-1, 0, 0});
    body->positions.Add(CVector3{0, 0.5f, 0});
    ASSERT_TRUE(Script()->SpawnOne());
    // Distances between particles are kept and the particles' mean stays inside the spawn sphere.
    EXPECT_NEAR(Length(body->positions[0] - body->positions[1]), 2.0f, 1e-5f);
    EXPECT_NEAR(Length(body->positions[0] - body->positions[2]), Length(CVector3{1, -0.5f, 0}), 1e-5f);
    const CVector3 mean = (body->positions[0] + body->positions[1] + body->positions[2]) * (1.0f / 3.0f);
    EXPECT_LT(Length(mean), 1.2f);
    // The turn is not the identity: the particles' offsets from the second one changed.
    const CVector3 a = body->positions[0] - body->positions[1] - CVector3{2, 0, 0};
    const CVector3 b = body->positions[2] - body->positions[1] - CVector3{1, 0.5f, 0};
    EXPECT_GT(Length(a) + Length(b), 1e-3f);
}
