// Fuzz target for the scene asset: the input is the primary stream, bound persistent. Each input is attached; an
// accepted one has its shapes looked up by index, kind and the names its name table holds, its surface attributes
// queried with keys made from its own bytes, its box trees checked, and its lights brought up as a scene's are
// (record copies over the default record, light geometry, shadow matrices and GPU packing, light order slots).
// Every outcome is an error or a result; nothing may read outside the input, and a reset leaves nothing behind.
#include "containers/testing/fuzz_error_db.h"
#include "gs/graphics_scene.h"
#include "gs/scene_resource.h"
#include "gs/shape_list.h"
#include "io/mem_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
void QueryShapes(const SGSceneData& data)
{
    const SShapeData list = data.GetShapeList();
    volatile u64 seen = 0;
    for (i64 index = -1; index < 6; ++index)
        for (u32 kind = 1; kind <= 5; ++kind)
            seen = seen + (CShapeList::GetShape(list, index, kind) != nullptr ? 1u : 0u);
    if (data.boundsshape != kSceneNoBoundsShape)
        seen = seen + (CShapeList::GetShape(list, data.boundsshape, kShapeKindBox) != nullptr ? 1u : 0u);
    // Names taken from the list's own bytes at a few places, and the extremes.
    std::vector<i64> names = {0, -1, static_cast<i64>(0x8000000000000000ull), 0x7FFFFFFFFFFFFFFF};
    for (u64 at = 0; at + 8 <= list.size && names.size() < 16; at += 16)
        names.push_back(LoadStored<i64>(list.data, at));
    for (i64 name : names)
        seen = seen + static_cast<u64>(CShapeList::FindShapeIndex(list, name) + 1);
}

void QuerySurfaces(const SGSceneData& data, const std::uint8_t* bytes, std::size_t size)
{
    volatile i64 seen = 0;
    for (std::size_t at = 0; at + 8 <= size && at < 256; at += 8)
    {
        SSceneSurfaceKey hit;
        std::memcpy(hit.bytes, bytes + at, 8);
        for (u32 key = 0; key < 3; ++key)
            seen = seen + data.FindSurfaceAttribute(hit, key);
    }
}
void RunLights(const SGSceneData& data)
{
    const u64 count = data.lights.Count() < 64 ? data.lights.Count() : 64;
    std::vector<u8> records(count * kLightRecordCopyBytes);
    std::vector<CGLightInstance> lights(count);
    CMatrix44 world = IdentityMatrix44();
    world.m[12] = 3.0f;
    for (u64 j = 0; j < count; ++j)
    {
        u8* record = records.data() + j * kLightRecordCopyBytes;
        InitDefaultLightRecord(record);
        ApplyLightRecordDefaults(record);
        std::memcpy(record, data.lights[j].bytes, kLightRecordBytes);
        lights[j].Attach(record);
    }
    for (u64 i = 0; i < data.lightorder.Count(); ++i)
        if (const u32 light = data.lightorder[i].U32(0); light < count)
            lights[light].lightSlot = static_cast<i32>(i);
    for (CGLightInstance& light : lights)
    {
        SGLightFrame frame;
        light.ComputeLocalFrame(&frame);
        light.UpdateShadowMatrix(world);
        u8 gpu[kGpuLightBytes];
        light.PackLightRecord(gpu, 1.0f);
        ResetLightRecord(gpu);
        light.Detach();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    std::vector<u8> primary(data, data + size);
    CGSceneResource resource;
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
    ErrCode code = resource.Load(streams);
    const SGSceneData& scene = resource.GetData();
    QueryShapes(scene);
    QuerySurfaces(scene, data, size);
    if (code == kOk)
    {
        RunLights(scene);
        volatile bool sound = scene.cullboxes.IsSound() && scene.cullboxes2.IsSound();
        (void)sound;
    }
    resource.Unload();
    if (scene.lights.Count() + scene.groups.Count() + scene.idlists.Count() + scene.cullboxes.GetNodeCount() != 0)
        __builtin_trap();
    if (code != kOk)
        ReleaseError(&code);
    return 0;
}
