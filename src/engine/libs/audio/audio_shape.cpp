/*
 * Places sound emitters on the nearest point of a box, sphere, segment or curve to each listener.
 * Connect turns a level connection into a matrix and hands it to the class's ReadGeometry, which
 * fills the fields that ClosestPoint later reads. AddListener and RemoveListener maintain the
 * listener-emitter pairs, and UpdateEmitters walks them, taking each listener into the shape's
 * frame, asking ClosestPoint and moving the emitter there. Emitters come from the sound player's
 * pool and are given up by flagging them finished, not by deleting them.
 */
#include "audio/audio_shape.h"

#include "audio/sound_player.h"
#include "containers/error.h"
#include "nodes/scene_container.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAudioShape)
ZYR_PRESENCE_TYPE_DEFINE(CBoxAudioShape)
ZYR_PRESENCE_TYPE_DEFINE(CSphereAudioShape)
ZYR_PRESENCE_TYPE_DEFINE(CLinearAudioShape)
ZYR_PRESENCE_TYPE_DEFINE(CCurveAudioShape)

namespace
{
// Newton steps of the curve's closest-point search after the nearest sample.
constexpr int kCurveRefineSteps = 16;
} // namespace

CAudioShape::CAudioShape(const CPresenceInit& init) : CNode3D(init), m_listenerEmitters(kDefaultArrayGrowStep) {}

CAudioShape::~CAudioShape()
{
    // The emitters must be flagged while the entries still exist, since the array holds the only
    // link from this shape to them.
    for (SShapeListenerEmitter& entry : m_listenerEmitters)
    {
        if (entry.emitterEntry != nullptr && entry.emitterEntry->object != nullptr)
            entry.emitterEntry->object->SetSoundFlags(CSoundObject::kSoundFinished);
    }
    m_listenerEmitters.Free();
    if (CSoundPlayer* player = GetCurrentSoundPlayer())
        player->RemoveAudioShape(this);
}

SSceneSlot CAudioShape::AcquireSceneSlot()
{
    // A shape outside a container, or in one without node tables, gets a default slot instead of a
    // table entry.
    CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
    return tables != nullptr ? tables->AcquireAudioShape(this) : SSceneSlot{};
}

u32 CAudioShape::UsesLocalFrame()
{
    return 1;
}

void CAudioShape::Connect(const SAudioShapeConnection& connection)
{
    SetParent(connection.parent);
    m_connection = connection.record;
    // Parent and record are already stored here, so a connection without a shape still attaches
    // the node; its geometry just keeps its present values.
    if (connection.record == nullptr || connection.record[SAudioShapeConnection::kNoShapeByte] == 0xFF)
        return;
    i64 name = 0;
    // The name is copied out because the record is a plain byte pointer with no promised alignment
    // for an i64.
    std::memcpy(&name, connection.record, sizeof(name));
    const i64 index = FindShapeIndex(connection.shapes, name);
    CMatrix44 m;
    CTransform transform = connection.transform != nullptr ? *connection.transform : CTransform{};
    CTransform::ToMatrix44(transform, &m);
    ReadGeometry(connection, index, m);
}

void CAudioShape::ReadGeometry(const SAudioShapeConnection&, i64, const CMatrix44&) {}

void CAudioShape::UpdateEmitters(f32)
{
    const bool local = UsesLocalFrame() != 0;
    // Inverted once per call, as the shape's own transform is the same for every listener in the
    // loop.
    const CTransform toLocal = local ? CNode3D::GetInverseWorldTransform(this) : CTransform{};
    for (SShapeListenerEmitter& entry : m_listenerEmitters)
    {
        CVector3 p = CNode3D::GetWorldTransform(entry.listener).translation;
        if (local)
            CTransform::TransformPoint(&p, p, toLocal);
        CVector3 q;
        // Of the last two arguments only the tolerance is used, and only by the curve, where it is
        // the parameter change below which the search stops.
        ClosestPoint(&q, p, 0.0f, 0.001f);
        entry.emitterEntry->object->SetPosition(q);
    }
}

void CAudioShape::ClosestPoint(CVector3* out, const CVector3&, f32, f32)
{
    *out = CVector3{0.0f, 0.0f, 0.0f};
}

void CAudioShape::AddListener(CNode3D* listener)
{
    CSoundPlayer* player = GetCurrentSoundPlayer();
    if (player == nullptr || listener == nullptr)
        return;
    // When the pool yields nothing the listener is simply not served; no pair is stored, so
    // UpdateEmitters never meets a null entry from here. Adding a listener twice gives it two
    // emitters.
    SEmitterEntry* entry = player->AcquireEmitter();
    if (entry == nullptr)
        return;
    entry->object->Setup("Audio shape", 0, 1);
    entry->object->SetParent(this);
    m_listenerEmitters.Add(SShapeListenerEmitter{listener, entry});
}

void CAudioShape::RemoveListener(CNode3D* listener)
{
    for (u64 i = 0; i < m_listenerEmitters.Count(); ++i)
    {
        if (m_listenerEmitters[i].listener != listener)
            continue;
        // The emitter is flagged before its pair is removed, because the pair holds the pointer to
        // it. Only the first match goes, so a listener added twice needs two calls.
        m_listenerEmitters[i].emitterEntry->object->SetSoundFlags(CSoundObject::kSoundFinished);
        m_listenerEmitters.RemoveAt(i);
        return;
    }
}

void CBoxAudioShape::ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m)
{
    SShapeBox box;
    if (!GetBoxShape(connection.shapes, index, &box))
        return;
    const CTransform transform = connection.transform != nullptr ? *connection.transform : CTransform{};
    // The centre goes through the full matrix, while the half extents take only the scale: they
    // are lengths along the box's own axes, and the rotation is kept apart in orientation.
    CMatrix44::TransformPoint(&center, box.centre, m);
    QuatMultiply(&orientation, transform.rotation, box.rotation);
    halfExtents = box.halfExtents * transform.scale;
}

void CBoxAudioShape::ClosestPoint(CVector3* out, const CVector3& p, f32, f32)
{
    // Starts at the centre and adds one clamped step per box axis. With no rotation, half extents
    // of 2 and an offset of (5, 1, 0), the steps are 2, 1 and 0, so the result is center + (2, 1,
    // 0). A point inside is not clamped and comes back as itself, within rounding.
    CVector3 result = center;
    const CVector3 offset = p - center;
    const CVector3 axes[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    const f32 half[3] = {halfExtents.x, halfExtents.y, halfExtents.z};
    for (int i = 0; i < 3; ++i)
    {
        CVector3 axis;
        QuatRotateVector(&axis, axes[i], orientation);
        f32 d = Dot(axis, offset);
        d = d < -half[i] ? -half[i] : (d > half[i] ? half[i] : d);
        result = result + axis * d;
    }
    *out = result;
}

void CSphereAudioShape::ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m)
{
    SShapeSphere sphere;
    if (!GetSphereShape(connection.shapes, index, &sphere))
        return;
    const f32 scale = connection.transform != nullptr ? connection.transform->scale : 1.0f;
    CMatrix44::TransformPoint(&center, sphere.centre, m);
    radius = sphere.radius * scale;
}

void CSphereAudioShape::ClosestPoint(CVector3* out, const CVector3& p, f32, f32)
{
    const CVector3 v = p - center;
    const f32 squared = LengthSquared(v);
    // Comparing squares puts off the square root until it is needed, and a point at the centre
    // takes the other branch, so nothing is divided by zero. For radius 2 and v = (6, 0, 0), 36 >
    // 4 and v is scaled by 2/6 to (2, 0, 0).
    if (squared > radius * radius)
        *out = center + v * (radius / std::sqrt(squared));
    else
        *out = p;
}

void CLinearAudioShape::ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m)
{
    SShapeSpline spline;
    if (!GetSplineShape(connection.shapes, index, &spline) || spline.pointCount == 0)
        return;
    const CVector3 first = {spline.points[0], spline.points[1], spline.points[2]};
    // Points are packed as three floats each, so the last of 4 points starts at float 9. The
    // zero-count test above keeps pointCount - 1 from going below the first point.
    const f32* lastPoint = spline.points + 3 * (spline.pointCount - 1);
    const CVector3 last = {lastPoint[0], lastPoint[1], lastPoint[2]};
    CVector3 end;
    CMatrix44::TransformPoint(&start, first, m);
    CMatrix44::TransformPoint(&end, last, m);
    segment = end - start;
}

void CLinearAudioShape::ClosestPoint(CVector3* out, const CVector3& p, f32, f32)
{
    // The segment is not normalised, so g is compared with the squared length instead of the
    // length. For segment (4, 0, 0) and p - start = (1, 3, 0), g is 4 of 16 and the result lies a
    // quarter of the way along.
    const f32 g = Dot(p - start, segment);
    const f32 lengthSquared = LengthSquared(segment);
    // The negated test also sends a NaN to the start point. A segment of zero length gives g = 0,
    // which meets the next branch and so never reaches the division.
    if (!(g >= 0.0f))
        *out = start;
    else if (g >= lengthSquared)
        *out = start + segment;
    else
        *out = start + segment * (g / lengthSquared);
}

void CCurveAudioShape::ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m)
{
    SShapeSpline spline;
    if (GetSplineShape(connection.shapes, index, &spline))
    {
        BuildCurveFromSpline(spline, &curve);
        ErrCode validation = curve.Validate();
        // ClosestPoint evaluates the curve only when this is set, so both checks must pass first.
        curveValid = validation == kOk && curve.IsValid();
        if (validation != kOk)
        {
            i64 name = 0;
            std::memcpy(&name, connection.record, sizeof(name));
            ErrCode code = ZYR_RAISE(kCodeError, "AudioShape Connection: %s has an invalid nurbs curve",
                                     CSymbol64::ToString(CSymbol64(static_cast<u64>(name))));
            // This method returns nothing, so both error codes have to be released here.
            ReleaseError(&validation);
            ReleaseError(&code);
        }
    }
    // Stored even when no spline was read, because ClosestPoint maps through it in either case.
    CMatrix44::Inverse(m, &inverseTransform);
}

void CCurveAudioShape::ClosestPoint(CVector3* out, const CVector3& p, f32, f32 tolerance)
{
    CVector3 l;
    CMatrix44::TransformPoint(&l, p, inverseTransform);
    CVector3 result = {0.0f, 0.0f, 0.0f};
    if (curveValid)
    {
        // The nearest sample, then Newton steps on f(t) = (C(t) - l) . C'(t), kept inside the curve's range.
        const f32 first = curve.GetStartParameter();
        const f32 last = curve.GetEndParameter();
        f32 t = curve.FindClosestSampleParameter(l);
        for (int step = 0; step < kCurveRefineSteps; ++step)
        {
            CVector3 c;
            CVector3 d1;
            CVector3 d2;
            curve.Evaluate(t, &c);
            curve.EvaluateFirstDerivative(t, &d1);
            curve.EvaluateSecondDerivative(t, &d2);
            const CVector3 diff = c - l;
            // The derivative of f: C'(t) . C'(t) + (C(t) - l) . C''(t). The test below stops on
            // zero and on NaN alike, before the division.
            const f32 slope = Dot(d1, d1) + Dot(diff, d2);
            if (!(std::fabs(slope) > 0.0f))
                break;
            f32 next = t - Dot(diff, d1) / slope;
            // On an open curve with range 0..1, a step from 0.9 to 1.2 is held at 1. A periodic
            // curve has no ends to stop at, so its parameter may run past the range.
            if (curve.IsPeriodic() == 0)
                next = next < first ? first : (next > last ? last : next);
            // Must be worked out before t is overwritten, or the difference would be zero at once.
            const bool done = std::fabs(next - t) < tolerance;
            t = next;
            if (done || !(t == t))
                break;
        }
        // Evaluated again because c belongs to the parameter before the last step. A NaN parameter
        // leaves the result at the curve space's origin, as does an invalid curve.
        if (t == t)
            curve.Evaluate(t, &result);
    }
    CMatrix44 back;
    CMatrix44::Inverse(inverseTransform, &back);
    CMatrix44::TransformPoint(out, result, back);
}
} // namespace NZyrEngine
