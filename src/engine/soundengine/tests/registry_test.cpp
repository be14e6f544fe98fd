/*
 * Exercises lookup of reference-counted objects by id, then the registry that maps game object ids
 * to objects, and finally the rays measured from emitter positions to listeners. Both fixture
 * names are aliases of one engine fixture, and the tests use the global index and registry without
 * creating them. Ownership is the common thread: a successful GetAndAddRef-style lookup adds a
 * reference that the caller must release, while adding an object to the index adds none.
 */
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/object_index.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Makes destruction observable by bumping a counter owned by the test, which must therefore
// outlive the object.
class CPlainObject : public CAuIndexable
{
public:
    CPlainObject(u32 id, int* destroyed) : CAuIndexable(id, EAuIndexKind::Attenuation), m_destroyed(destroyed) {}
    ~CPlainObject() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

using ObjectIndex = AuEngineFixture;

// The ids 193, 386 and 579 are one, two and three times 193, so they collide in any table that
// buckets by id modulo 193. The absent 579 must miss even with its neighbours present.
TEST_F(ObjectIndex, IdsOfOneBucketAreFoundByTheirId)
{
    int destroyed = 0;
    auto* a = AuNew<CPlainObject>(193u, &destroyed);
    auto* b = AuNew<CPlainObject>(386u, &destroyed);
    a->AddToIndex();
    b->AddToIndex();
    CAuIndexTable& table = g_auObjectIndex->Table(EAuIndexKind::Attenuation);
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.GetAndAddRef(193), a);
    EXPECT_EQ(table.GetAndAddRef(386), b);
    EXPECT_EQ(table.GetAndAddRef(579), nullptr);
    // One reference from creation plus one from the lookup; being in the table counts for nothing,
    // which is why the second release below destroys the object.
    EXPECT_EQ(a->RefCount(), 2u);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(table.GetAndAddRef(193), nullptr) << "the last release leaves the table";
    EXPECT_EQ(table.GetAndAddRef(386), b);
    // Three holds to drop: creation and the two successful lookups of 386.
    for (int hold = 0; hold < 3; ++hold)
        b->Release();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(destroyed, 2);
}

TEST_F(ObjectIndex, TermReleasesOnlyEngineMadeNodes)
{
    int destroyed = 0;
    class CNode : public CAuIndexable
    {
    public:
        CNode(u32 id, int* counter) : CAuIndexable(id, EAuIndexKind::Node), m_counter(counter) {}
        ~CNode() override { ++*m_counter; }
        int* m_counter;
    };
    // The two ids differ only in kAuEngineMadeIdBit, so that bit alone decides which node the
    // engine's release destroys.
    auto* engineMade = AuNew<CNode>(kAuEngineMadeIdBit | 5, &destroyed);
    auto* loaded = AuNew<CNode>(5u, &destroyed);
    engineMade->AddToIndex();
    loaded->AddToIndex();
    g_auObjectIndex->ReleaseEngineObjects();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(g_auObjectIndex->GetNodeAndAddRef(5, false), loaded);
    // The first release pays for the lookup above, the second for creation.
    loaded->Release();
    loaded->Release();
    EXPECT_EQ(destroyed, 2);
}

using Registry = AuEngineFixture;

TEST_F(Registry, ObjectZeroHasEveryListenerAtTheOrigin)
{
    CAuGameObject* engineObject = g_auGameObjectRegistry->GetObjectAndAddRef(0);
    ASSERT_NE(engineObject, nullptr);
    EXPECT_EQ(engineObject->ListenerMask(), 255u);
    ASSERT_EQ(engineObject->PositionCount(), 1u);
    EXPECT_EQ(engineObject->Positions()[0].position.z, 0.0f);
    engineObject->Release();
}

TEST_F(Registry, RegisteringTwiceKeepsOneObject)
{
    CAuGameObject* first = g_auGameObjectRegistry->Register(50, 1);
    CAuGameObject* second = g_auGameObjectRegistry->Register(50, 6);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->ListenerMask(), 6u);
    // Object 0 is already present, so the single new id brings the count to two.
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 2u);
}

TEST_F(Registry, AnObjectUnregisteredWhileHeldIsDeferredUntilItsLastHolder)
{
    CAuGameObject* old = g_auGameObjectRegistry->Register(60, 1);
    old->AddRef(); // a playing event's hold
    g_auGameObjectRegistry->Unregister(60);
    EXPECT_EQ(g_auGameObjectRegistry->GetObjectAndAddRef(60), nullptr);
    EXPECT_FALSE(old->IsRegistered());
    EXPECT_EQ(g_auGameObjectRegistry->DeferredCount(), 1u);
    // Still refreshed while deferred.
    old->MarkChanged();
    g_auGameObjectRegistry->UpdatePositions();
    EXPECT_FALSE(old->HasChanged());
    // The replacement is registered while the old object is still held. Were the old one freed
    // first, the allocator could reuse its address and the pointer comparison would prove nothing.
    CAuGameObject* fresh = g_auGameObjectRegistry->Register(60, 1);
    EXPECT_NE(fresh, old);
    old->Release();
    EXPECT_EQ(g_auGameObjectRegistry->DeferredCount(), 0u);
}

TEST_F(Registry, ObstructionAndOcclusionAreHeldToZeroToOne)
{
    g_auGameObjectRegistry->Register(70, 1);
    EXPECT_EQ(g_auGameObjectRegistry->SetObstructionOcclusion(70, 8, 0.5f, 0.5f), kAuFail);
    EXPECT_EQ(g_auGameObjectRegistry->SetObstructionOcclusion(71, 0, 0.5f, 0.5f), kAuFail);
    struct SCase
    {
        f32 value;
        u8 expected;
    };
    // Scaling is by 255 with the fraction dropped: 0.5 gives 127.5, stored as 127. The huge value
    // and NaN matter because converting an out-of-range float to an integer is undefined in C++,
    // so they must be bounded beforehand.
    const SCase cases[] = {{0.5f, 127}, {1.0f, 255}, {2.0f, 255}, {-1.0f, 0}, {1e30f, 255},
                           {std::numeric_limits<f32>::quiet_NaN(), 0}};
    for (const SCase& c : cases)
    {
        ASSERT_EQ(g_auGameObjectRegistry->SetObstructionOcclusion(70, 7, c.value, c.value), kAuSuccess);
        CAuGameObject* object = g_auGameObjectRegistry->GetObjectAndAddRef(70);
        EXPECT_EQ(object->Obstruction(7), c.expected) << c.value;
        EXPECT_EQ(object->Occlusion(7), c.expected) << c.value;
        object->Release();
    }
}

TEST_F(Registry, ObjectValuesAreReplacedAndRemoved)
{
    CAuGameObject* a = g_auGameObjectRegistry->Register(80, 1);
    CAuGameObject* b = g_auGameObjectRegistry->Register(81, 1);
    EXPECT_EQ(g_auGameObjectRegistry->SetObjectValue(a, 1, 10), kAuSuccess);
    EXPECT_EQ(g_auGameObjectRegistry->SetObjectValue(a, 1, 11), kAuSuccess);
    EXPECT_EQ(g_auGameObjectRegistry->SetObjectValue(b, 1, 20), kAuSuccess);
    EXPECT_EQ(g_auGameObjectRegistry->GetObjectValue(a, 1), 11u);
    EXPECT_EQ(g_auGameObjectRegistry->GetObjectValue(nullptr, 1), 0u);
    // A null object here means the key is dropped for every object, and a read of an absent value
    // yields 0.
    g_auGameObjectRegistry->RemoveObjectValue(1, nullptr);
    EXPECT_EQ(g_auGameObjectRegistry->GetObjectValue(a, 1), 0u);
    EXPECT_EQ(g_auGameObjectRegistry->GetObjectValue(b, 1), 0u);
}

TEST_F(Registry, RaysMeasureScaledDistanceFromEachListener)
{
    // Listener 3 keeps its defaults: at the origin facing +z, scaling 1, spatialised.
    const AuListenerRecord& listener = AuListeners()[3];
    EXPECT_EQ(listener.scalingFactor, 1.0f);
    EXPECT_EQ(listener.spatialized, 1u);
    EXPECT_EQ(listener.front.z, 1.0f);
    const AuEmitterPosition ahead{{0, 0, 10}, {0, 0, -1}};
    CAuArray<AuRay> rays(4);
    f32 nearest = 0;
    u32 index = 9;
    AuComputeEmitterListenerRays({&ahead, 1, 1 << 3, 0}, 1.0f, &rays, &nearest, &index);
    ASSERT_EQ(rays.Count(), 1u);
    EXPECT_FLOAT_EQ(rays[0].distance, 10.0f);
    EXPECT_EQ(rays[0].listenerBit, 1u << 3);
    EXPECT_FLOAT_EQ(rays[0].azimuth, 0.0f);
    EXPECT_FLOAT_EQ(rays[0].coneAngle, 0.0f) << "the emitter faces the listener";
    EXPECT_FLOAT_EQ(nearest, 10.0f);
    // Two positions, two listeners, an attenuation scaling of 2; listener 0 moved to (0, 0, 8).
    AuSetListenerPosition(0, {0, 0, 1}, {0, 1, 0}, {0, 0, 8});
    const AuEmitterPosition two[2] = {{{3, 0, 0}, {0, 0, 1}}, {{0, 0, 10}, {0, 0, 1}}};
    AuComputeEmitterListenerRays({two, 2, 0x9, 1}, 2.0f, &rays, &nearest, &index);
    // Mask 0x9 selects listeners 0 and 3, each paired with both positions, and the earlier ray is
    // replaced. Rays are grouped by listener, so rays[2] is listener 3 with the point at x = 3.
    // The nearest is listener 0 at z = 8 to the point at z = 10: 2 units divided by the scaling of
    // 2 gives 1.
    ASSERT_EQ(rays.Count(), 4u);
    EXPECT_FLOAT_EQ(nearest, 1.0f);
    EXPECT_EQ(index, 1u) << "listener 0, second position";
    EXPECT_NEAR(rays[2].azimuth, 1.5707963f, 1e-6f) << "a point to the side";
    rays.Term();
}
} // namespace
} // namespace NZyrEngine
