#pragma once

#include "containers/array.h"
#include "containers/symbol64.h"
#include "gs/lighting_record.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CResource;

// An oriented box of a scene's volume set: centre, rotation (unit quaternion x, y, z, w) and half-extents.
struct SGVolumeRecord
{
    f32 centre[3];
    f32 rotation[4];
    f32 halfExtents[3];
};

// A rigid transform with uniform scale: rotation (unit quaternion x, y, z, w), position, scale.
struct SGTransform
{
    f32 rotation[4];
    f32 position[3];
    f32 scale;
};

// One environment entry: three 16-byte irradiance vectors.
using SGEnvironmentEntry = u8[3][16];

// The lighting side of a graphics scene, as the scene list asks it.
class IGLightingScene
{
public:
    virtual ~IGLightingScene() = default;
    // Layer bits; a query's mask must share one.
    virtual u32 GetLayerMask() const = 0;
    // Scene to world.
    virtual const CMatrix44& GetWorldMatrix() const = 0;
    // The probe holding a point of scene space closer than *bestDistance: its index (lowering *bestDistance),
    // or −1.
    virtual i32 FindReflectionProbe(const CVector3& localPoint, f32* bestDistance) const = 0;
    // The irradiance sample for a world point: its distance, weight and sample index (−1: none).
    virtual void QueryIrradiance(const CVector3& point, f32* distance, f32* weight, i32* sample) const = 0;
    // Fills a lighting record from a sample.
    virtual void FillLighting(i32 sample, SGLightingRecord* record) const = 0;
    // The scene's environment index and its table of three irradiance vectors per entry (null: none).
    virtual u32 GetEnvironmentIndex() const = 0;
    virtual const SGEnvironmentEntry* GetEnvironmentTable() const = 0;
    // Volume records of the scene's volume set (0 without one), and whether the set is loaded and enabled.
    virtual u32 GetVolumeRecordCount() const = 0;
    virtual bool HasEnabledVolumeSet() const = 0;
    // Appends the scene-space volume records and their values; the number appended (at most room).
    virtual u32 AppendVolumes(SGVolumeRecord* records, u16* values, u32 room) const = 0;
    // The scene's resource (null: the renderer's default one) and its value for a key.
    virtual const CResource* GetSceneResource() const = 0;
    virtual u16 GetSceneValue(CSymbol64 key) const = 0;
};

// Uniform scale = length of the first axis; the axes normalised into a unit quaternion; position = the fourth row.
void MatrixToTransform(SGTransform* out, const CMatrix44& matrix);

// The scenes registered for rendering this frame and the lighting lookups across them: the nearest reflection
// probe, the irradiance at a point and the value of the scene volume a point stands in. BuildVolumeTables moves
// every scene's volume records into world space once a frame; the queries then only read, from any thread.
// The tables hold at most 4,096 records and 16 scenes (references keep a 12-bit record and a 4-bit scene index);
// scenes or records past that are left out of the tables.
class CGSceneList
{
public:
    static constexpr u32 kMaxVolumeRecords = 4096;
    static constexpr u32 kMaxVolumeScenes = 16;

    void AddScene(const IGLightingScene* scene) { m_scenes.Add(scene); }
    void ClearScenes() { m_scenes.Clear(); }
    u64 GetSceneCount() const { return m_scenes.Count(); }
    // The fallbacks: the default probe's index, the default irradiance texture and irradiance vectors.
    void SetDefaults(i32 probeIndex, u64 irradianceTexture, const u8 (&irradiance)[3][16]);

    // Gathers the volume records of every scene into world space with their bounds and references.
    void BuildVolumeTables();
    void ReleaseVolumeTables();
    // Per point, the value of the first flagged volume (table order) holding it, else 0.
    void AssignVolumeValues(const CVector3* points, u16* out, u64 count) const;
    bool HasVolumeSet() const;
    // The first scene whose resource is resource (null matches scenes without one) gives its value; 1 found.
    u32 LookupSceneValue(CSymbol64 key, const CResource* resource, u16* out) const;

    // The nearest probe holding the point among the scenes sharing a layer with mask, else the default probe.
    i32 FindProbeForPoint(const CVector3& point, u32 mask) const;
    // The lighting of a point: the nearest scene's sample (equal distance: the larger weight, then the earlier
    // scene), else the defaults with a, b, c = 1, 9, 1 and the first scene's environment entry when below 7.
    void SampleIrradiance(const CVector3& point, SGLightingRecord* record, u32 mask) const;

    u64 GetVolumeRecordCount() const { return m_recordCount; }
    u64 GetVolumeBoundsCount() const { return m_bounds.Count() / 4; }

private:
    CArray<const IGLightingScene*> m_scenes{16};
    // Room for every scene's records; the first m_recordCount are filled.
    CArray<SGVolumeRecord> m_records;
    u64 m_recordCount = 0;
    CArray<u32> m_sceneCounts;
    CArray<f32> m_bounds;
    CArray<u16> m_references;
    CArray<u16> m_values;
    i32 m_defaultProbe = -1;
    u64 m_defaultIrradianceTexture = 0;
    u8 m_defaultIrradiance[3][16] = {};
};
} // namespace NZyrEngine
