#pragma once

#include "gs/gpu_buffer.h"
#include "gs/renderer.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
struct SGLightingRecord;

// Bytes of the three constant records of an object.
constexpr u32 kObjectConstantBytes = 136;
constexpr u32 kObjectLightingBytes = 128;
constexpr u32 kObjectProbeBytes = 16;
// Their constant-buffer slots.
constexpr u8 kObjectConstantSlot = 3;
constexpr u8 kObjectLightingSlot = 4;
constexpr u8 kObjectProbeSlot = 6;

// The constants every drawn object binds: its world and previous world matrices with its id (slot 3), its
// lighting (slot 4, only when created with lighting) and its reflection-probe constants (slot 6, only when
// created with them). Owners change the records during the frame (one job per set) and queue the set with the
// renderer, which uploads each dirty record whose buffer exists on the render thread. Only the first
// SetTransforms of a frame counts; Upload clears that flag for the next frame.
class CGObjectConstantSet : public CGFrameUpdateObject
{
public:
    CGObjectConstantSet();
    ~CGObjectConstantSet() override { Release(); }
    CGObjectConstantSet(const CGObjectConstantSet&) = delete;
    CGObjectConstantSet& operator=(const CGObjectConstantSet&) = delete;

    // Creates the dynamic buffers (object always, lighting and probe when asked) with the records' current
    // contents, and marks every record dirty.
    void CreateBuffers(bool lighting, bool probe);
    // The first call of a frame stores the transforms and id (dirty when any differs); later calls are ignored.
    void SetTransforms(const CMatrix44& world, const CMatrix44& previousWorld, i32 objectId);
    // Converts the record (matrix, light mode, slot, GPU light) into the lighting constants.
    void SetLighting(const SGLightingRecord& record);
    // Stores four words (probe index, mesh tag, 0, −1 by default) when they differ from the stored ones.
    void SetProbeConstants(const u32 words[4]);
    // Copies each dirty record into its buffer and ends the frame's transforms.
    void Upload(CGRawInterface* raw) override;
    void Release();

    const u8* GetObjectConstants() const { return m_object; }
    const u8* GetLightingConstants() const { return m_lighting; }
    const u8* GetProbeConstants() const { return m_probe; }
    const CGBuffer& GetObjectBuffer() const { return m_objectBuffer; }
    const CGBuffer& GetLightingBuffer() const { return m_lightingBuffer; }
    const CGBuffer& GetProbeBuffer() const { return m_probeBuffer; }
    bool IsObjectDirty() const { return m_objectDirty != 0; }
    bool IsLightingDirty() const { return m_lightingDirty != 0; }
    bool IsProbeDirty() const { return m_probeDirty != 0; }

private:
    alignas(16) u8 m_object[kObjectConstantBytes];
    CGBuffer m_objectBuffer;
    alignas(16) u8 m_lighting[kObjectLightingBytes];
    CGBuffer m_lightingBuffer;
    alignas(16) u8 m_probe[kObjectProbeBytes];
    CGBuffer m_probeBuffer;
    u32 m_lightingEnabled = 0;
    u32 m_probeEnabled = 0;
    u16 m_objectDirty = 1;
    u16 m_transformsSet = 0;
    u16 m_probeDirty = 1;
    u16 m_lightingDirty = 1;
};
} // namespace NZyrEngine
