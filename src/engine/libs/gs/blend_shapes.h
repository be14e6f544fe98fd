#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "gs/standalone_shader.h"

#include <vector>

namespace NZyrEngine
{
// One vertex as the blend-shape pass reads and writes it (40 bytes): position, normal and tangent with its
// handedness. The mesh's first data buffer holds the base vertices, its second one record per shape and vertex
// (shape-major: shape j, vertex i at j · vertex count + i) with the offsets of that shape.
struct SGBlendShapeVertex
{
    f32 position[3];
    f32 normal[3];
    f32 tangent[4];
};
static_assert(sizeof(SGBlendShapeVertex) == 40);

// An active weight: the weight and the shape it scales.
struct SGBlendShapeWeight
{
    f32 weight;
    u32 shape;
};
static_assert(sizeof(SGBlendShapeWeight) == 8);

// Weights at or below this magnitude (2^-22) leave a shape out.
constexpr f32 kBlendShapeWeightFloor = 2.3841858e-7f;
constexpr u32 kBlendShapeGroupSize = 64;

// The blend shapes of one mesh instance: its active weights, a constant block {vertex count, active count, shape
// count, 0} and the output buffer of deformed vertices the mesh draws read. The two data buffers are the mesh's and
// are borrowed. Buffer creation failures leave the buffer empty; such a set is never dispatched.
class CGBlendShapeSet
{
public:
    CGBlendShapeSet() = default;
    ~CGBlendShapeSet() { Release(); }
    CGBlendShapeSet(const CGBlendShapeSet&) = delete;
    CGBlendShapeSet& operator=(const CGBlendShapeSet&) = delete;

    // Sizes the weights (all zero), makes the weight, output and constant buffers; group count ⌈vertices / 64⌉.
    void Init(u32 vertexCount, u32 shapeCount, const CGBuffer* data0, const CGBuffer* data1);
    // Stores the weights above the floor as (weight, shape) pairs in shape order, marks the set dirty and uploads.
    // Weights past the shape count are ignored.
    void WriteWeights(const f32* weights, u32 count);
    // Copies the weights (when changed since the last copy) and the constant block to their buffers.
    void Upload();
    void Release();

    bool IsDirty() const { return m_dirty; }
    void ClearDirty() { m_dirty = false; }
    u32 GetGroupCount() const { return m_groups; }
    u32 GetActiveCount() const { return m_constants[1]; }
    // Whether every buffer the pass binds exists.
    bool IsComplete() const;
    const CGBuffer& GetOutput() const { return m_output; }
    const CGBuffer& GetWeightBuffer() const { return m_weightBuffer; }
    const CGBuffer& GetConstantBuffer() const { return m_constantBuffer; }
    const CGBuffer* GetData(u32 i) const { return m_data[i]; }

private:
    bool m_dirty = false;
    u32 m_groups = 0;
    u32 m_constants[4] = {};
    const CGBuffer* m_data[2] = {};
    CGBuffer m_weightBuffer;
    std::vector<SGBlendShapeWeight> m_weights;
    bool m_uploadNeeded = false;
    CGBuffer m_constantBuffer;
    CGBuffer m_output;
};

// Every blend-shape set of the canvas and the pass that deforms the dirty ones with the "blendshape" compute
// shader, once per set per change.
class CGBlendShapeManager
{
public:
    // Loads "blendshape"; 0 or the load's error.
    ErrCode CreateResources();
    // Releases the shader (an unload error is reported and the release goes on) and empties the list. 0.
    ErrCode ReleaseResources();
    void Add(CGBlendShapeSet* set);
    // Removes the first entry of that set, keeping the order of the rest; an unknown set is ignored.
    void Remove(CGBlendShapeSet* set);
    // Dispatches each dirty, complete set in list order (dirty flag cleared); sets whose buffers are missing keep
    // their flag. Nothing without the shader.
    void Compute(CGRawInterface* raw);

    const std::vector<CGBlendShapeSet*>& GetSets() const { return m_sets; }
    // Dispatches of the last Compute (for tests).
    u32 GetLastDispatchCount() const { return m_lastDispatches; }

private:
    bool m_loaded = false;
    std::vector<CGBlendShapeSet*> m_sets;
    CGStandaloneShader m_shader;
    u32 m_lastDispatches = 0;
};
} // namespace NZyrEngine
