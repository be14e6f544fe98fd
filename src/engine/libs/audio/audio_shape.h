#pragma once

#include "audio/sound_emitter.h"
#include "base/types.h"
#include "containers/array.h"
#include "nodes/node3d.h"
#include "nodes/scene_interfaces.h"
#include "nodes/shape_data.h"
#include "numerics/curve.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"

namespace NZyrEngine
{
class CSoundListener;

// A connection of a shape to the level data: the connection record begins with the symbol of the shape's name
// and its byte 11 is 0xFF when the connection has no shape.
struct SAudioShapeConnection
{
    static constexpr u32 kNoShapeByte = 11;

    const CTransform* transform = nullptr;
    const u8* record = nullptr;
    CNode* parent = nullptr;
    SShapeData shapes;
};

// The emitter that serves one listener: the listener and the emitter's pool entry.
struct SShapeListenerEmitter
{
    CNode3D* listener = nullptr;
    SEmitterEntry* emitterEntry = nullptr;
};

// An extended sound source of a level (box, sphere, segment or curve): it
// keeps one pooled emitter per listener and moves each, every frame before
// the simulation, to the point of the shape closest to its listener. The
// emitters' users play the sounds; the shape only places them. Geometry is in
// the shape's local frame (the connection's transform applied); the emitters
// are the shape's children, so a local closest point is their position.
class CAudioShape : public CNode3D, public ISceneAudioShape
{
    ZYR_PRESENCE_TYPE(CAudioShape, CNode3D, false, "AudioShape")

    explicit CAudioShape(const CPresenceInit& init = GetInit());
    // Marks every serving emitter finished (the player takes them back) and leaves the player's shape list.
    ~CAudioShape() override;

    // An entry in the scene's audio-shape table (kind 0).
    SSceneSlot AcquireSceneSlot() override;

    // 1: closest points are taken in the shape's local frame.
    virtual u32 UsesLocalFrame();
    // Parents the shape, keeps the connection record and, when it names a shape, reads the geometry.
    virtual void Connect(const SAudioShapeConnection& connection);
    // Moves each serving emitter to the closest point to its listener; dt in seconds.
    virtual void UpdateEmitters(f32 dt);
    // The closest point of the shape to p (local frame); the origin here.
    virtual void ClosestPoint(CVector3* out, const CVector3& p, f32 start, f32 tolerance);

    // Takes a pooled emitter named "Audio shape" under the shape for listener.
    void AddListener(CNode3D* listener);
    // Marks the emitter serving listener finished and drops its entry; nothing for a listener not served.
    void RemoveListener(CNode3D* listener);

    CNode3D* GetSceneNode() override { return this; }
    void SimulationBefore(f32 dt) override { UpdateEmitters(dt); }

    const CArray<SShapeListenerEmitter>& ListenerEmitters() const { return m_listenerEmitters; }
    const u8* GetConnection() const { return m_connection; }

protected:
    // Reads the class's geometry from the connection (none here).
    virtual void ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m);

    CArray<SShapeListenerEmitter> m_listenerEmitters;
    const u8* m_connection = nullptr;
};

// A box: the closest point clamps p along each axis of the box.
class CBoxAudioShape : public CAudioShape
{
    ZYR_PRESENCE_TYPE(CBoxAudioShape, CAudioShape, false, "BoxAudioShape")

    explicit CBoxAudioShape(const CPresenceInit& init = GetInit()) : CAudioShape(init) {}
    void ClosestPoint(CVector3* out, const CVector3& p, f32 start, f32 tolerance) override;
    virtual CSymbol64 GetShapeType() { return kTypeSymbol; }

    CVector3 center = {0.0f, 0.0f, 0.0f};
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 halfExtents = {0.0f, 0.0f, 0.0f};

protected:
    void ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m) override;
};

// A sphere: points outside are pulled onto its surface.
class CSphereAudioShape : public CAudioShape
{
    ZYR_PRESENCE_TYPE(CSphereAudioShape, CAudioShape, false, "SphereAudioShape")

    explicit CSphereAudioShape(const CPresenceInit& init = GetInit()) : CAudioShape(init) {}
    void ClosestPoint(CVector3* out, const CVector3& p, f32 start, f32 tolerance) override;
    virtual CSymbol64 GetShapeType() { return kTypeSymbol; }

    CVector3 center = {0.0f, 0.0f, 0.0f};
    f32 radius = 0.0f;

protected:
    void ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m) override;
};

// A segment from the spline's first to its last control point.
class CLinearAudioShape : public CAudioShape
{
    ZYR_PRESENCE_TYPE(CLinearAudioShape, CAudioShape, false, "LinearAudioShape")

    explicit CLinearAudioShape(const CPresenceInit& init = GetInit()) : CAudioShape(init) {}
    void ClosestPoint(CVector3* out, const CVector3& p, f32 start, f32 tolerance) override;
    virtual CSymbol64 GetShapeType() { return kTypeSymbol; }

    CVector3 start = {0.0f, 0.0f, 0.0f};
    CVector3 segment = {0.0f, 0.0f, 0.0f};

protected:
    void ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m) override;
};

// A NURBS curve read from a spline, in its own space (the inverse of the connection transform maps into it).
class CCurveAudioShape : public CAudioShape
{
    ZYR_PRESENCE_TYPE(CCurveAudioShape, CAudioShape, false, "CurveAudioShape")

    explicit CCurveAudioShape(const CPresenceInit& init = GetInit()) : CAudioShape(init) {}
    void ClosestPoint(CVector3* out, const CVector3& p, f32 start, f32 tolerance) override;
    virtual CSymbol64 GetShapeType() { return kTypeSymbol; }

    CNurbsCurve curve;
    CMatrix44 inverseTransform = {};
    // True once a curve read from the level data passed its validation.
    bool curveValid = false;

protected:
    void ReadGeometry(const SAudioShapeConnection& connection, i64 index, const CMatrix44& m) override;
};
} // namespace NZyrEngine
