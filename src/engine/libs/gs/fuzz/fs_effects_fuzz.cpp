// Fuzz target for full-screen effects assets: the input bytes are loaded as the asset's primary stream, the block
// is applied over a parameter set, clamped as the renderer clamps it each frame and built into the frame
// constants. Short inputs must fail with the stream's error; no input may crash or reach undefined behaviour, and
// the clamped fields must be in their ranges afterwards.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/frame_constants.h"
#include "gs/graphics_resources.h"
#include "gs/render_constants.h"
#include "io/mem_stream.h"
#include "io/render_params.h"
#include "io/render_params_clamp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    // The asset data as an archive would hold it: aligned for the block's symbols.
    std::vector<u64> storage((size + 7) / 8 + 1);
    std::memcpy(storage.data(), data, size);
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(storage.data(), size, true);
    CGFSEffectsResource effects;
    ErrCode code = effects.Load(streams);
    FuzzCheck((code == kOk) == (size >= sizeof(SRenderParams)));
    FuzzCheck((effects.GetParams() != nullptr) == (code == kOk));
    ReleaseError(&code);
    if (effects.GetParams() == nullptr)
        return 0;

    auto params = std::make_unique<SRenderParams>();
    std::memcpy(params.get(), effects.GetParams(), sizeof(SRenderParams));
    ClampRenderParams(params.get(), 0.1f);
    const SRenderParams& p = *params;
    FuzzCheck(static_cast<u32>(p.toneMapping.op) <= 7 && static_cast<u32>(p.fxaa.quality) <= 6);
    FuzzCheck(p.lensBokeh.shape <= 7 && p.dofQuality.count != 0 && p.exposure.value6 <= 255);
    FuzzCheck(p.dof.strength >= 0.0f && p.dof.strength <= 1.0f);
    FuzzCheck(p.motionBlur.value3 >= 0.0f && p.motionBlur.value3 <= 1.0f);
    FuzzCheck(p.filmGrain.values[2] >= 0.001f && p.filmGrain.values[2] <= 110000.0f);
    FuzzCheck(p.fog.colour[3] >= 0.0f && p.fog.colour[3] <= 1.0f);
    FuzzCheck(p.shadow.distance >= 0.1f);
    FuzzCheck(!(p.exposure.maximum < p.exposure.minimum));

    auto constants = std::make_unique<SGFrameConstants>();
    BuildFrameConstants(constants.get(), p, true);
    u32 altActive = 0;
    std::memcpy(&altActive, constants->values + 600, 4);
    FuzzCheck(altActive <= 1);
    effects.Unload();
    return 0;
}
