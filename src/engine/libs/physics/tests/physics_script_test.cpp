#include "physics/physics_script.h"

#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"
#include "physics/spatial_hash.h"

#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"
#include "numerics/random.h"
#include "os/asset_selection.h"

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

// A rate beyond any count (infinite, or too large for the counters), also over a step without time, fills the
// room each step and never leaves the spawner stuck.
TEST_F(CScriptTest, AnUnboundedRateFillsTheRoomEveryStep)
{
    struct SCase
    {
        f32 rate;
        f32 firstElapsed;
    };
    const SCase cases[] = {{INFINITY, 0.1f}, {INFINITY, 0.0f}, {1e30f, 0.1f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.firstElapsed);
        if (PhGetScript(handle) != nullptr)
            Zone()->RemoveItemNow(EPhItemKind::Script, handle.index);
        owner = SOwner();
        owner.zone = Zone();
        MakeSpawner(1, 3, c.rate);
        // Entries run out at once, so every step recycles the live ones and spawns again.
        Script()->ranges[0] = {0.0f, 0.0f};
        Script()->StepSpawner(0.1f, c.firstElapsed, true);
        for (int step = 0; step < 3; ++step)
        {
            Script()->StepSpawner(0.1f, 0.1f, true);
            EXPECT_EQ(Script()->live.Count(), 3u) << step;
            EXPECT_TRUE(std::isfinite(Script()->carry)) << step;
        }
    }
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

namespace
{
// A stirring script with one effect sphere and a box.
CPhScript* MakeStirrer(CPhZone* zone, SPhItemHandle* handle)
{
    CPhScript* s = zone->scripts.At(zone->CreateScript());
    *handle = s->self;
    s->AddEffectSphere({0, 0, 0}, 2.0f);
    s->AddEffectBox(CTransformTRS({10, 0, 0}, {0, 0, 0, 1}, {1, 2, 3}));
    s->strength = 0.5f;
    s->extent = {1.0f, 2.0f, 3.0f};
    s->magnitudeMin = 0.5f;
    s->magnitudeMax = 2.0f;
    s->speedScale = 1.0f;
    s->InitMotions();
    return s;
}

TEST_F(CScriptTest, TurbulenceIsTheStepsChangeOfAxisTimesMagnitude)
{
    CPhScript* s = MakeStirrer(Zone(), &handle);
    ASSERT_TRUE(s->IsStirring());
    EXPECT_EQ(s->axisMotion[1].current, 0.0f);
    EXPECT_EQ(s->magnitudeMotion.current, 1.25f);
    // The deltas telescope: their sum is the last axis value x magnitude x strength (the axes start at 0).
    CVector3 sum = {0, 0, 0};
    f32 largest = 0.0f;
    for (u32 k = 0; k < 200; ++k)
    {
        s->Step(0.02f, 0.02f, true);
        sum.Add(s->turbulenceDelta);
        largest = std::fmax(largest, Length(s->turbulenceDelta));
    }
    const f32 m = s->magnitudeMotion.current;
    EXPECT_NEAR(sum.x, s->axisMotion[0].current * m * 0.5f, 1e-4f);
    EXPECT_NEAR(sum.y, s->axisMotion[1].current * m * 0.5f, 1e-4f);
    EXPECT_NEAR(sum.z, s->axisMotion[2].current * m * 0.5f, 1e-4f);
    EXPECT_GT(largest, 0.0f);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_LE(std::fabs(s->axisMotion[i].current), (&s->extent.x)[i] + 1e-5f) << i;
    EXPECT_GE(m, 0.5f - 1e-5f);
    EXPECT_LE(m, 2.0f + 1e-5f);
}

TEST_F(CScriptTest, OnlyAStirringScriptMovesItsTurbulence)
{
    struct SCase
    {
        const char* what;
        f32 strength;
        bool volumes;
        int gate; // 0 none, 1 empty region, 2 occupied region
        bool stirs;
    };
    const SCase cases[] = {{"stirring", 0.5f, true, 0, true},
                           {"no strength", 0.0f, true, 0, false},
                           {"negative strength", -1.0f, true, 0, false},
                           {"no volumes", 0.5f, false, 0, false},
                           {"empty gate", 0.5f, true, 1, false},
                           {"occupied gate", 0.5f, true, 2, true}};
    for (const SCase& c : cases)
    {
        CPhScript* s = MakeStirrer(Zone(), &handle);
        s->strength = c.strength;
        if (!c.volumes)
        {
            s->spheres.Clear();
            s->boxes.Clear();
        }
        if (c.gate != 0)
        {
            CPhRegionEvent* region = Zone()->regionEvents.At(Zone()->CreateRegionEvent());
            if (c.gate == 2)
                region->inside.Add(Zone()->bodies.At(Zone()->CreateBody())->self);
            PhGetScript(handle)->turbulenceGate = region->self;
        }
        s = PhGetScript(handle);
        EXPECT_EQ(s->IsStirring(), c.stirs) << c.what;
        f32 moved = 0.0f;
        for (u32 k = 0; k < 50; ++k)
        {
            s->Step(0.02f, 0.02f, true);
            moved += Length(s->turbulenceDelta);
        }
        EXPECT_EQ(moved > 0.0f, c.stirs) << c.what;
        Zone()->RemoveItemNow(EPhItemKind::Script, handle.index);
    }
    handle = kPhNullHandle;
}

TEST_F(CScriptTest, AMovingFrameCarriesPointsFromThePreviousToTheCurrentPose)
{
    const f32 h = std::sqrt(0.5f);
    struct SCase
    {
        const char* what;
        SPhTransform pose;
        CVector3 from, to;
    };
    const SCase cases[] = {
        {"translation", {{0, 0, 0, 1}, {1, 2, 3}, 1.0f}, {5, 0, 0}, {6, 2, 3}},
        {"quarter turn about z", {{0, 0, h, h}, {0, 0, 0}, 1.0f}, {1, 0, 0}, {0, 1, 0}},
        {"turn, shift and scale", {{0, 0, h, h}, {0, 0, 1}, 2.0f}, {1, 0, 0}, {0, 2, 1}},
    };
    for (const SCase& c : cases)
    {
        CPhScript* s = MakeStirrer(Zone(), &handle);
        s->scriptFlags |= CPhScript::kFlagMovingFrame;
        s->currentPose = c.pose;
        s->Step(0.02f, 0.02f, true);
        ASSERT_TRUE(s->frameMoved) << c.what;
        CVector3 p = c.from;
        p.MulMatrix34(s->frameDelta);
        EXPECT_NEAR(p.x, c.to.x, 1e-5f) << c.what;
        EXPECT_NEAR(p.y, c.to.y, 1e-5f) << c.what;
        EXPECT_NEAR(p.z, c.to.z, 1e-5f) << c.what;
        // Held still for a step, the frame carries nothing.
        s->Step(0.02f, 0.02f, true);
        p = c.to;
        p.MulMatrix34(s->frameDelta);
        EXPECT_NEAR(Length(p - c.to), 0.0f, 1e-5f) << c.what;
        Zone()->RemoveItemNow(EPhItemKind::Script, handle.index);
    }
    // Without the flag (or without stirring) the frame never moves.
    CPhScript* s = MakeStirrer(Zone(), &handle);
    s->currentPose = cases[0].pose;
    s->Step(0.02f, 0.02f, true);
    EXPECT_FALSE(s->frameMoved);
    CVector3 p = {5, 0, 0};
    p.MulMatrix34(s->frameDelta);
    EXPECT_EQ(p.x, 5.0f);
}

TEST_F(CScriptTest, OwnerCallbacksRunUnderTheAssetContextOfTheSetUp)
{
    // Stand-ins for the thread's archive and table, compared only, never used.
    alignas(16) static u8 archives[2][16];
    alignas(16) static u8 tables[2][16];
    auto pair = [](u32 i) {
        return SAssetSelection{reinterpret_cast<CArchive*>(archives[i]), reinterpret_cast<CResourceTable*>(tables[i])};
    };
    struct SSeen
    {
        std::vector<SAssetSelection> selections;
        static void Handle(void* context, SPhScriptMessage* message)
        {
            static_cast<SSeen*>(context)->selections.push_back(GetCurrentAssetSelection());
            if (message->code == SPhScriptMessage::kCreate)
                message->entry->bodies = &static_cast<SSeen*>(context)->bodies;
        }
        CArray<SPhItemHandle> bodies{1};
    } seen;
    const SAssetSelection before = GetCurrentAssetSelection();
    SetCurrentAssetSelection(pair(0));
    handle = Zone()->scripts.At(Zone()->CreateScript())->self;
    CPhScript* s = Script();
    s->templates.Add(SPhSpawnTemplate{});
    s->maxLive = 1;
    s->callback = &SSeen::Handle;
    s->callbackContext = &seen;
    s->Setup();
    // Later calls come from another context: the callback still sees the set-up's, and the caller's comes back.
    SetCurrentAssetSelection(pair(1));
    s->Teardown();
    ASSERT_EQ(seen.selections.size(), 2u);
    for (const SAssetSelection& a : seen.selections)
    {
        EXPECT_EQ(a.archive, pair(0).archive);
        EXPECT_EQ(a.resourceTable, pair(0).resourceTable);
    }
    EXPECT_EQ(GetCurrentAssetSelection().archive, pair(1).archive);
    EXPECT_EQ(GetCurrentAssetSelection().resourceTable, pair(1).resourceTable);
    SetCurrentAssetSelection(before);
}

TEST_F(CScriptTest, EffectVolumesRegisterInTheScriptGridAndTestBodies)
{
    CPhScript* s = MakeStirrer(Zone(), &handle);
    s->transform.position = {100, 0, 0};
    ASSERT_EQ(s->RegisterInGrid(), kOk);
    const CPhSpatialHash* grid = Zone()->grids.grids[SPhZoneHashSet::kCoarse];
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->GetItemCount(), 1u);
    const CVector3 o = grid->GetOrigin();
    auto cellAt = [&](const CVector3& p) {
        return grid->FindCell({grid->CellOf(p.x, o.x), grid->CellOf(p.y, o.y), grid->CellOf(p.z, o.z), -1});
    };
    EXPECT_NE(cellAt({100, 0, 0}), nullptr);
    EXPECT_NE(cellAt({110, 0, 2.5f}), nullptr);
    EXPECT_EQ(cellAt({0, 0, 0}), nullptr);
    // Registering again replaces the cells; unregistering empties the grid.
    const u32 cells = grid->GetCellCount();
    ASSERT_EQ(s->RegisterInGrid(), kOk);
    EXPECT_EQ(grid->GetCellCount(), cells);
    EXPECT_EQ(grid->GetItemCount(), 1u);
    s->UnregisterFromGrid();
    EXPECT_EQ(grid->GetItemCount(), 0u);
    EXPECT_EQ(grid->GetCellCount(), 0u);
    // Bodies are tested by their centre against the placed sphere and box.
    CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    s = Script();
    const struct
    {
        CVector3 centre;
        bool inside;
    } cases[] = {{{101, 0, 0}, true}, {{103, 0, 0}, false}, {{110.5f, 1.5f, -2.5f}, true}, {{110, 2.5f, 0}, false}};
    for (const auto& c : cases)
    {
        body->centre = c.centre;
        EXPECT_EQ(s->Overlaps(*body), c.inside) << c.centre.x << " " << c.centre.y << " " << c.centre.z;
    }
    // Box bounds grow with every box.
    EXPECT_EQ(s->boundsMin.x, 9.0f);
    EXPECT_EQ(s->boundsMax.z, 3.0f);
}

TEST_F(CScriptTest, ABodyFindsTheActiveScriptsWhoseVolumesItTouches)
{
    // Spheres of the scripts (cell size of the script grid: 16): two over the origin (a medium inside a plain
    // one), a disabled medium, a medium whose cell the body shares without touching its sphere, two media on one
    // spot.
    auto make = [&](const CVector3& at, f32 radius, bool medium, bool enabled)
    {
        CPhScript* s = Zone()->scripts.At(Zone()->CreateScript());
        s->scriptFlags = medium ? CPhScript::kFlagMedium : 0u;
        s->AddEffectSphere(at, radius);
        s->SetEnabledFlag(enabled);
        EXPECT_EQ(s->RegisterInGrid(), kOk);
        return s->self;
    };
    const SPhItemHandle medium = make({0, 0, 0}, 1.0f, true, true);
    const SPhItemHandle plain = make({0, 0, 0}, 2.0f, false, true);
    make({20, 0, 0}, 1.0f, true, false);
    make({40, 0, 0}, 1.0f, true, true);
    const SPhItemHandle twinA = make({60, 0, 0}, 1.0f, true, true);
    const SPhItemHandle twinB = make({60, 0, 0}, 1.0f, true, true);
    CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    auto find = [&](const CVector3& centre)
    {
        body->centre = centre;
        body->bounds = SPhDop18::FromBox(centre - CVector3{0.1f, 0.1f, 0.1f}, centre + CVector3{0.1f, 0.1f, 0.1f});
        // Whatever was found before is forgotten.
        body->frameScript = body->flowMedium = twinA;
        body->FindScriptVolumes();
    };
    find({0.5f, 0, 0});
    EXPECT_TRUE(body->frameScript.IsSameItem(medium) || body->frameScript.IsSameItem(plain));
    EXPECT_TRUE(body->flowMedium.IsSameItem(medium));
    find({1.5f, 0, 0});
    EXPECT_TRUE(body->frameScript.IsSameItem(plain));
    EXPECT_EQ(body->flowMedium.index, kPhNoIndex);
    for (const CVector3& none : {CVector3{20, 0, 0}, CVector3{42, 0, 0}, CVector3{100, 0, 0}})
    {
        find(none);
        EXPECT_EQ(body->frameScript.index, kPhNoIndex) << none.x;
        EXPECT_EQ(body->flowMedium.index, kPhNoIndex) << none.x;
    }
    // Of two media, the last met is the frame's script and the first met the medium (no priority outranks it).
    find({60, 0, 0});
    EXPECT_TRUE(body->flowMedium.IsSameItem(twinA) || body->flowMedium.IsSameItem(twinB));
    EXPECT_TRUE(body->frameScript.IsSameItem(twinA) || body->frameScript.IsSameItem(twinB));
    EXPECT_FALSE(body->frameScript.IsSameItem(body->flowMedium));
}

TEST_F(CScriptTest, TheBodyAdvanceFindsEveryBodysScriptsBeforeTheFirstPostFrame)
{
    CPhScript* s = Zone()->scripts.At(Zone()->CreateScript());
    handle = s->self;
    s->scriptFlags = CPhScript::kFlagMedium;
    s->AddEffectSphere({0, 0, 0}, 1.0f);
    ASSERT_EQ(s->RegisterInGrid(), kOk);
    CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    body->SetEnabledFlag(true);
    body->centre = {0.5f, 0, 0};
    body->bounds = SPhDop18::FromBox({0.4f, -0.1f, -0.1f}, {0.6f, 0.1f, 0.1f});
    // A countdown that does not run out this step: the refresh comes from the zone not having been stepped yet.
    body->zoneState.refreshCountdown = 5;
    const u64 stamp = Zone()->scriptStamp = 77;
    Zone()->AdvanceBodies();
    body = Zone()->bodies.At(body->self.index);
    EXPECT_TRUE(body->frameScript.IsSameItem(handle));
    EXPECT_TRUE(body->flowMedium.IsSameItem(handle));
    EXPECT_EQ(body->zoneState.scriptStamp, stamp);
    // Once stepped, only a countdown that runs out refreshes.
    Zone()->zoneFlags |= CPhZone::kZoneFlagStepped;
    body->frameScript = body->flowMedium = kPhNullHandle;
    Zone()->AdvanceBodies();
    EXPECT_EQ(body->frameScript.index, kPhNoIndex);
}

TEST_F(CScriptTest, TheZoneStepsItsScriptsUnlessItForbidsSpawning)
{
    MakeSpawner(1, 10, 30.0f);
    world->Step(100000);
    const u64 spawned = Script()->live.Count();
    EXPECT_GE(spawned, 1u);
    Zone()->zoneFlags |= CPhZone::kZoneFlagNoSpawning;
    world->Step(100000);
    EXPECT_EQ(Script()->live.Count(), spawned);
}
} // namespace
