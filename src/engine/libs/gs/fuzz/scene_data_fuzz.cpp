// Fuzz target for the readers of scene data. The first byte picks the reader (mod 7), the rest is the primary
// stream, bound persistent: texture streaming data (its region lists walked), a GPU particle effect (each emitter's evaluator tree built over its parameter block,
// with the effect's curve list of missing curves, and advanced), level visibility (with points located), the
// record block, the locator section, the graph section, and a ray-query section wired and cast 64 rays. Every
// outcome is an error or a result; nothing may read outside the input.
#include "containers/testing/fuzz_error_db.h"
#include "gs/gpu_particle_effect.h"
#include "gs/particle_evaluators.h"
#include "gs/scene_bvh.h"
#include "gs/scene_graph_section.h"
#include "gs/scene_locators.h"
#include "gs/scene_record_block.h"
#include "gs/texture_streaming_data.h"
#include "gs/visibility_data.h"
#include "io/mem_stream.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

namespace
{
ErrCode Particles(CMemStream& stream)
{
    SGPUParticleEffectData data;
    const ErrCode code = data.Read(stream);
    if (code == kOk)
    {
        std::vector<const CQuantizer*> curves(data.curves.Count(), nullptr);
        const SGParticleCurveList list{curves.data(), static_cast<u32>(curves.size())};
        for (u64 i = 0; i < data.emitters.Count(); ++i)
        {
            const u8* record = data.emitters[i].bytes;
            SGEmitterEvaluators tree;
            u32 state = static_cast<u32>(i);
            InitEmitterEvaluators(tree, record + kGEmitterParameterBlock, list,
                                  LoadStored<f32>(record, kGEmitterDuration), state);
            for (int step = 0; step < 3; ++step)
                AdvanceEmitterEvaluators(tree, 0.25f, state);
            u8 segment[44];
            GetGroupBSegment(tree, 4, segment);
        }
    }
    data.Release();
    return code;
}

ErrCode StreamingData(CMemStream& stream)
{
    CGTextureStreamingData data;
    const ErrCode code = data.Read(stream);
    if (code == kOk)
        for (u64 r = 0; r < data.regions.Count(); ++r)
            for (u64 e = 0; e < data.regionLists[r].Count(); ++e)
                (void)data.regionLists[r][e].Level();
    data.Release();
    return code;
}

ErrCode Visibility(CMemStream& stream)
{
    SGVisibilityData data;
    if (const ErrCode code = SGVisibilityData::Read(data, stream); code != kOk)
        return code;
    for (u64 v = 0; v < data.volumes.Count(); ++v)
    {
        u32 volume = 0;
        u64 cell = 0;
        if (SGVisibilityData::LocateCell(data, data.volumes[v].Position(), &volume, &cell))
        {
            const u64 word = cell * data.wordsPerCell;
            if (word < data.rowsA.Count())
                (void)data.rowsA[word].U32(0);
        }
    }
    // Every accepted data set answers queries at its volumes' centres and at a NaN point (in no volume) with
    // outputs of the sizes it asks for, capped to keep a hostile count from exhausting memory.
    const auto capped = [](u64 n) { return n < 4096 ? n : 4096; };
    std::vector<u32> a(capped(SGVisibilityData::WordsA(data))), b(capped(SGVisibilityData::WordsB(data))),
        c(capped(SGVisibilityData::WordsC(data)));
    const CVector3 nan{NAN, 0.0f, 0.0f};
    for (u64 v = 0; v < data.volumes.Count() && v < 64; ++v)
        QueryVisibility(&data, data.volumes[v].Position(), &nan, {a.data(), a.size()}, {b.data(), b.size()},
                        {c.data(), c.size()}, true);
    QueryVisibility(&data, nan, nullptr, {a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}, false);
    for (u32 word : a)
        if (word != 0)
            __builtin_trap(); // a NaN point lies in no volume and nothing is visible without the flag
    (void)SGVisibilityData::FindPointBlock(data, nan);
    return kOk;
}

ErrCode Rays(CMemStream& stream, const std::uint8_t* data, std::size_t size)
{
    SSceneBVHData section;
    if (const ErrCode code = SSceneBVHData::Read(section, stream); code != kOk)
        return code;
    SSceneBVH* holder = nullptr;
    SSceneBVH::Create(&holder);
    const ErrCode code = SSceneBVH::Wire(&holder, section);
    if (code == kOk)
        for (u32 r = 0; r < 64; ++r)
        {
            // Rays from a small grid towards the input's own bytes, with some exact zero components.
            const f32 a = static_cast<f32>(data[r % size]) / 16.0f - 8.0f;
            const SSceneRay ray{{a, static_cast<f32>(r % 8) - 4.0f, 10.0f},
                                {r % 3 == 0 ? 0.0f : 0.1f * a, 0.0f, r % 2 == 0 ? -1.0f : -2.0f}};
            SSceneRayHit hit;
            SSceneBVH::CastRay(&holder, ray, &hit);
        }
    SSceneBVH::Destroy(&holder);
    return code;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    FuzzThreadErrorDb();
    std::vector<u8> primary(data + 1, data + size);
    CMemStream stream;
    stream.Bind(primary.data(), primary.size(), true);
    ErrCode code = kOk;
    switch (data[0] % 7)
    {
    case 0:
        code = Particles(stream);
        break;
    case 1:
        code = Visibility(stream);
        break;
    case 2:
    {
        SGSceneRecordBlock block;
        code = SGSceneRecordBlock::Read(block, stream);
        break;
    }
    case 3:
    {
        SGSceneLocators locators;
        code = SGSceneLocators::Read(locators, stream);
        break;
    }
    case 4:
    {
        SSceneGraphSection graph;
        code = SSceneGraphSection::Read(graph, stream);
        break;
    }
    case 5:
        code = Rays(stream, data, size);
        break;
    default:
        code = StreamingData(stream);
        break;
    }
    ReleaseError(&code);
    return 0;
}
