/*
 * Checks that an audio shape gives each listener an emitter at the point of its geometry closest
 * to that listener, and that the emitter goes back to the pool when the listener or the shape
 * goes. The fixture keeps a small shape image in memory, connects shapes to it by name and adds
 * them to the stub player, whose listener calls then reach the shapes. A last test, without the
 * fixture, covers the audio input registry, whose parallel tables must stay in the same order.
 */
#include "audio_test_support.h"

#include "audio/audio_input_registry.h"
#include "audio/audio_shape.h"
#include "nodes/testing/shape_data_image.h"

using namespace NZyrEngine;
using namespace NZyrEngine::NShapeImages;

namespace
{
// The connection record of a shape name: the name symbol, then bytes up to 16 (byte 11 is the no-shape mark).
std::vector<u8> ConnectionRecord(i64 name, bool hasShape = true)
{
    std::vector<u8> record(16, 0);
    // Copying the bytes avoids writing an i64 through a u8 buffer; the name fills bytes 0 to 7,
    // well clear of the mark in byte 11.
    std::memcpy(record.data(), &name, sizeof(name));
    record[SAudioShapeConnection::kNoShapeByte] = hasShape ? 0 : 0xFF;
    return record;
}

class AudioShapeTest : public CAudioTest
{
protected:
    // Names 3 and 4 have the same two points, but only 3 has knots, so 4 is the input for the
    // invalid curve case.
    void SetUp() override
    {
        CAudioTest::SetUp();
        m_image = ShapeListImage({
            {1, kShapeKindSphere, SphereRecord({0, 0, 0}, 2.0f)},
            {2, kShapeKindBox, BoxRecord({0, 0, 0}, {0, 0, 0, 1}, {1, 2, 3})},
            {3, kShapeKindSpline, SplineRecord(1, 0, {0, 0, 1, 1}, {{0, 0, 0}, {10, 0, 0}})},
            {4, kShapeKindSpline, SplineRecord(1, 0, {}, {{0, 0, 0}, {10, 0, 0}})},
        });
    }
    // Shapes are destroyed first, while the player they were added to and the scene container
    // still exist; the base TearDown takes both away.
    void TearDown() override
    {
        // Whatever is still listed gets destroyed here, so a test that destroys a shape itself
        // must also take it out of m_shapes.
        for (CAudioShape* shape : m_shapes)
            DestroyPresence(shape);
        CAudioTest::TearDown();
    }

    // Makes a shape of class T, connects it to the named record of the image and adds it to the
    // player. The connection holds raw pointers, so everything it points to is stored in the
    // fixture and outlives the shape.
    template <class T> T* Connected(i64 name, const CTransform& transform = CTransform{}, bool hasShape = true)
    {
        T* shape = NewPresence<T>();
        m_shapes.push_back(shape);
        m_records.push_back(ConnectionRecord(name, hasShape));
        // Each transform has its own heap block, so its address stays the same when the vector
        // grows.
        m_transforms.push_back(std::make_unique<CTransform>(transform));
        SAudioShapeConnection connection;
        connection.transform = m_transforms.back().get();
        // Growing m_records moves the inner vectors but not their heap buffers, so pointers handed
        // out earlier stay valid.
        connection.record = m_records.back().data();
        connection.shapes = SShapeData{m_image.data(), m_image.size()};
        shape->Connect(connection);
        m_player->AddAudioShape(shape);
        return shape;
    }
    // The world position of the emitter serving the first listener after an update with the listener at p.
    CVector3 Placed(CAudioShape* shape, CSoundListener* listener, const CVector3& p)
    {
        // The emitter only moves during the shape's update, so the position has to be set first.
        // Entry 0 exists only if the player has a listener.
        listener->SetPosition(p);
        shape->UpdateEmitters(0.016f);
        return CNode3D::GetWorldTransform(shape->ListenerEmitters()[0].emitterEntry->object).translation;
    }

    // Filled once in SetUp and not resized afterwards, because the connections point straight into
    // it.
    std::vector<u8> m_image;
    std::vector<std::vector<u8>> m_records;
    std::vector<std::unique_ptr<CTransform>> m_transforms;
    std::vector<CAudioShape*> m_shapes;
};

void ExpectNear(const CVector3& a, const CVector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f);
    EXPECT_NEAR(a.y, b.y, 1e-4f);
    EXPECT_NEAR(a.z, b.z, 1e-4f);
}

TEST_F(AudioShapeTest, EmittersGoToTheClosestPoint)
{
    auto* sphere = Connected<CSphereAudioShape>(1);
    auto* box = Connected<CBoxAudioShape>(2);
    auto* segment = Connected<CLinearAudioShape>(3);
    auto* curve = Connected<CCurveAudioShape>(3);
    // The shapes are added before the listener is taken, so this also shows that a new listener
    // reaches shapes that already exist.
    CSoundListener* listener = m_player->AcquireListener()->object;
    ASSERT_EQ(sphere->ListenerEmitters().Count(), 1u);
    EXPECT_EQ(sphere->ListenerEmitters()[0].emitterEntry->object->GetParent(), sphere);

    // Radius 2 around the origin: a listener at x = 10 is pulled back to the surface at x = 2,
    // while one at x = 1 is inside and gets its own position.
    ExpectNear(Placed(sphere, listener, {10, 0, 0}), {2, 0, 0});
    ExpectNear(Placed(sphere, listener, {1, 0, 0}), {1, 0, 0});
    // Each axis is limited to the half extents by itself, so (5, 5, 5) becomes (1, 2, 3); a point
    // inside the box is left as it is.
    ExpectNear(Placed(box, listener, {5, 5, 5}), {1, 2, 3});
    ExpectNear(Placed(box, listener, {0.5f, -1, 2}), {0.5f, -1, 2});
    // The segment runs from x = 0 to x = 10. The listener is projected onto it and limited to its
    // ends: -5 gives 0, 5 stays 5 and 15 gives 10.
    ExpectNear(Placed(segment, listener, {-5, 1, 0}), {0, 0, 0});
    ExpectNear(Placed(segment, listener, {5, 1, 0}), {5, 0, 0});
    ExpectNear(Placed(segment, listener, {15, 1, 0}), {10, 0, 0});
    // The curve runs straight between the same two points, so it gives the same kind of answer: x
    // = 4 stays and x = 12 stops at the end, 10.
    ExpectNear(Placed(curve, listener, {4, 3, 0}), {4, 0, 0});
    ExpectNear(Placed(curve, listener, {12, 3, 0}), {10, 0, 0});
}

TEST_F(AudioShapeTest, ConnectionTransformPlacesTheGeometry)
{
    CTransform moved;
    moved.translation = {0, 10, 0};
    moved.scale = 2.0f;
    auto* sphere = Connected<CSphereAudioShape>(1, moved);
    // The scale applies to sizes, 2 * 2 = 4, and the translation to the centre, 0 + 10 on y.
    EXPECT_EQ(sphere->radius, 4.0f);
    EXPECT_EQ(sphere->center.y, 10.0f);
    auto* segment = Connected<CLinearAudioShape>(3, moved);
    // The end point's offset of 10 is scaled by 2; the translation has no x part.
    EXPECT_EQ(segment->segment.x, 20.0f);
}

TEST_F(AudioShapeTest, MissingShapesKeepTheDefaultGeometry)
{
    // Name 1 is in the image, but the record carries the no-shape mark, so the sphere is not taken
    // from it.
    auto* none = Connected<CSphereAudioShape>(1, CTransform{}, false);
    EXPECT_EQ(none->radius, 0.0f);
    // Name 1 is a sphere; a box shape asking for it does not accept the other kind and keeps zero
    // extents.
    auto* wrongKind = Connected<CBoxAudioShape>(1);
    EXPECT_EQ(wrongKind->halfExtents.x, 0.0f);
    auto* unknown = Connected<CSphereAudioShape>(99);
    EXPECT_EQ(unknown->radius, 0.0f);
    // A spline without knots: the error is raised and released, and the closest point is the connection's origin.
    CTransform moved;
    moved.translation = {3, 0, 0};
    auto* invalid = Connected<CCurveAudioShape>(4, moved);
    EXPECT_FALSE(invalid->curveValid);
    CVector3 out;
    invalid->ClosestPoint(&out, CVector3{50, 50, 50}, 0.0f, 0.001f);
    ExpectNear(out, {3, 0, 0});
}

TEST_F(AudioShapeTest, ListenersComeAndGo)
{
    auto* sphere = Connected<CSphereAudioShape>(1);
    SListenerEntry* first = m_player->AcquireListener();
    SListenerEntry* second = m_player->AcquireListener();
    ASSERT_EQ(sphere->ListenerEmitters().Count(), 2u);
    // Kept now, because the entry leaves the list with its listener.
    CSoundEmitter* firstEmitter = sphere->ListenerEmitters()[0].emitterEntry->object;
    m_player->ReleaseListenerEntry(first);
    // The second listener's entry moves up to index 0. The freed emitter is only marked finished
    // here; it returns to the pool at the player's next Update.
    ASSERT_EQ(sphere->ListenerEmitters().Count(), 1u);
    EXPECT_EQ(sphere->ListenerEmitters()[0].listener, second->object);
    EXPECT_NE(firstEmitter->GetSoundFlags() & CSoundObject::kSoundFinished, 0u);
    // A listener the shape does not serve changes nothing.
    sphere->RemoveListener(first->object);
    EXPECT_EQ(sphere->ListenerEmitters().Count(), 1u);
    // Destroying the shape hands its emitters back at the next update.
    CSoundEmitter* secondEmitter = sphere->ListenerEmitters()[0].emitterEntry->object;
    DestroyPresence(sphere);
    // Taken out of the list so that TearDown does not destroy it a second time.
    m_shapes.erase(std::find(m_shapes.begin(), m_shapes.end(), sphere));
    // One update takes back both emitters: the one of the released listener and the one of the
    // destroyed shape.
    ASSERT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(secondEmitter->GetPoolEntry()->inUse, 0u);
    EXPECT_EQ(firstEmitter->GetPoolEntry()->inUse, 0u);
}

TEST(AudioInputRegistry, KeepsTheTablesSortedAndInStep)
{
    CAudioInputCallbackRegistry registry;
    SAudioInputFormat format;
    for (u32 id : {5u, 1u, 3u})
    {
        // The id is also stored in the format and in the user data, so a row that got out of step
        // between the tables would show a wrong number.
        format.bytes[0] = static_cast<u8>(id);
        registry.Register(id, SAudioInputCallback{{id, 0}, nullptr}, format);
    }
    ASSERT_EQ(registry.Callbacks().Count(), 3u);
    const u32 expected[] = {1, 3, 5};
    for (u64 i = 0; i < 3; ++i)
    {
        EXPECT_EQ(registry.Callbacks()[i].id, expected[i]);
        EXPECT_EQ(registry.Callbacks()[i].callback.userData[0], expected[i]);
        EXPECT_EQ(registry.Formats()[i].format.bytes[0], expected[i]);
        EXPECT_EQ(registry.States()[i].formatDelivered, 0u);
    }
    // Ids 1, 3 and 5 sit at indices 0, 1 and 2, so marking id 3 must change index 1 only.
    registry.MarkFormatDelivered(3);
    EXPECT_EQ(registry.States()[1].formatDelivered, 1u);
    EXPECT_EQ(registry.States()[0].formatDelivered + registry.States()[2].formatDelivered, 0u);
    EXPECT_EQ(registry.FindFormat(5)->bytes[0], 5u);
    EXPECT_EQ(registry.FindCallback(4), nullptr);

    // An unknown id removes nothing, and the lock word must be back at 0 on this path too.
    registry.Unregister(4);
    EXPECT_EQ(registry.Callbacks().Count(), 3u);
    EXPECT_EQ(registry.GetLock().GetWord()->load(), 0u);
    // A repeated registration needs its own Unregister: after one more of each, id 3 is still
    // found and the tables still hold three rows.
    registry.Register(3, SAudioInputCallback{}, format);
    registry.Unregister(3);
    ASSERT_EQ(registry.Callbacks().Count(), 3u);
    EXPECT_NE(registry.FindCallback(3), nullptr);
    EXPECT_EQ(registry.Formats().Count(), 3u);
}
} // namespace
