#pragma once

// Dynamic-instance mesh assets for the manager's tests: a quad mesh (one sub-mesh, six 16-bit indices, its box
// given) over a material of the asked type and a shader set of our GLSL stages.
#include "gs_asset_test_support.h"

#include "gs/instance_resources.h"

#include <string>

namespace NZyrEngine
{
const char* const kDynInstanceQuadVertex = R"(#version 450
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 1.0); }
)";
const char* const kDynInstanceWhitePixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(1.0); }
)";

// Adds the shader set "dyn/set" to the table once.
inline void AddDynInstanceShaderSet(CTestAssetTable& table)
{
    SGfxShaderSet set;
    set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "dyn_vs", kDynInstanceQuadVertex, {{"POSITION", 0, 0}}, {});
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "dyn_ps", kDynInstanceWhitePixel, {}, {});
    set.hashes[0] = 0x91;
    set.hashes[4] = 0x92;
    CGfxBytes primary, gpu;
    WriteShaderSet(set, &primary, &gpu);
    table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("dyn/set"), primary, gpu);
}

// Adds the material "dyn/material<type>" and the mesh asset name over it, the mesh's box [lo, hi] on each axis.
inline void AddDynInstanceMesh(CTestAssetTable& table, const char* name, u16 materialType, f32 lo = -1.0f,
                               f32 hi = 1.0f)
{
    const std::string material = "dyn/material" + std::to_string(materialType);
    SGfxMaterial record;
    record.type = materialType;
    record.blendMode = 7;
    // Every pass permutation a mesh's draws may ask for draws with the one set.
    for (u32 key : {0x0u, 0x8u, 0x108u, 0x4008u, 0x80000u, 0x2000008u, 0x2080000u})
        record.permutations.push_back({key, CSymbol64::HashString("dyn/set")});
    CGfxBytes primary, gpu;
    WriteMaterial(record, &primary);
    table.Add(CGMaterialResource::kTypeSymbol, AssetSym(material.c_str()), primary);

    SGfxMeshData data;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    stream.vertices.assign(4 * 12, 0);
    data.vertexStreams.push_back(stream);
    data.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    data.meshes.resize(1);
    data.meshes[0].boxMin = {lo, lo, lo};
    data.meshes[0].boxMax = {hi, hi, hi};
    data.subMeshRecords.resize(1);
    primary.clear();
    WriteDynamicInstance(data, {AssetSym(material.c_str()).Value()}, {AssetSym("dyn/set").Value()}, &primary, &gpu);
    table.Add(CGDynamicInstanceResource::kTypeSymbol, AssetSym(name), primary, gpu);
}
} // namespace NZyrEngine
