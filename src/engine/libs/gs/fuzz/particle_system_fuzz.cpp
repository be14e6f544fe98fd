// Fuzz target for CPU particle systems. The input is a definition (its first 1,592 bytes, zero-padded) followed by
// up to four curve images, each a u16 length and that many bytes; the definition names itself as its child, so
// that spawning recurses until the pool is full. Curves are read by the curve reader (a refused one is missing).
// Floats of the definition's value block and curve values are brought into [-10, 10] and weights and restitution
// into [0, 1], so that a sound simulation stays finite: 60 updates of 16 ms must then leave every particle finite,
// and detaching must give every cycle back to the pool.
#include "containers/testing/fuzz_error_db.h"
#include "gs/particle_system.h"
#include "io/mem_stream.h"
#include "resource/quantizer_resource.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
f32 Tame(f32 v, f32 lo, f32 hi)
{
    return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0f;
}

class CFuzzSource : public IParticleSystemSource
{
public:
    const u8* GetDefinition() const override { return definition.data(); }
    const CQuantizer* GetCurve(u32 index) const override
    {
        return index < curves.size() ? curves[index].get() : nullptr;
    }
    IParticleSystemSource* GetChildSource() override { return this; }

    std::vector<u8> definition;
    std::deque<std::vector<u8>> curveBytes;
    std::vector<std::unique_ptr<CQuantizer>> curves;
};

void CheckFinite(const CParticleSystem& system)
{
    const SParticleCycle* cycle = system.GetCycle();
    if (cycle == nullptr)
        return;
    for (const SParticleState& state : cycle->states)
        for (f32 p : state.position)
            if (!std::isfinite(p))
                std::abort();
    for (const CParticleSystem* child = system.GetFirstChild(); child != nullptr; child = child->GetNextSibling())
        CheckFinite(*child);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    CFuzzSource source;
    source.definition.assign(kParticleDefBytes, 0);
    std::memcpy(source.definition.data(), data, std::min<size_t>(size, kParticleDefBytes));
    u8* def = source.definition.data();
    for (u64 at = NParticleDef::kStartDelay; at < NParticleDef::kOrientationMode; at += 4)
        StoreStored<f32>(def, at, Tame(LoadStored<f32>(def, at), -10.0f, 10.0f));
    for (u64 at : {NParticleDef::kGroundHeight, NParticleDef::kChildTriggerAge, NParticleDef::kChildProbability,
                   NParticleDef::kFrameRange, NParticleDef::kFrameRange + 4})
        StoreStored<f32>(def, at, Tame(LoadStored<f32>(def, at), -10.0f, 10.0f));
    for (u64 at : {NParticleDef::kRestitution, NParticleDef::kWeight, NParticleDef::kWeight + 4})
        StoreStored<f32>(def, at, Tame(LoadStored<f32>(def, at), 0.0f, 1.0f));
    for (u32 k = 0; k < kParticleAnimatorCount; ++k)
        for (u64 field : {8u, 12u, 16u, 20u, 24u, 32u})
        {
            const u64 at = NParticleDef::kAnimators + 48ull * k + field;
            StoreStored<f32>(def, at, Tame(LoadStored<f32>(def, at), -10.0f, 10.0f));
        }
    StoreStored<u64>(def, NParticleDef::kChildSystem, 1);

    size_t at = kParticleDefBytes;
    while (at + 2 <= size && source.curves.size() < 4)
    {
        u16 length = 0;
        std::memcpy(&length, data + at, 2);
        at += 2;
        const size_t take = std::min<size_t>(length, size - at);
        std::vector<u8> bytes(data + at, data + at + take);
        at += take;
        // Curve values are tamed in place before the reader sees them (count, then x, y pairs).
        if (bytes.size() >= 4)
        {
            u32 count = 0;
            std::memcpy(&count, bytes.data(), 4);
            for (u64 k = 0; k < count && 12 + 8 * k <= bytes.size(); ++k)
                StoreStored<f32>(bytes.data(), 8 + 8 * k, Tame(LoadStored<f32>(bytes.data(), 8 + 8 * k), -10, 10));
        }
        source.curveBytes.push_back(std::move(bytes));
        CMemStream stream;
        std::vector<u8>& held = source.curveBytes.back();
        stream.Bind(held.empty() ? nullptr : held.data(), held.size(), true);
        auto curve = std::make_unique<CQuantizer>();
        ErrCode code = curve->Read(&stream);
        if (code == kOk)
            source.curves.push_back(std::move(curve));
        else
        {
            ReleaseError(&code);
            source.curves.push_back(nullptr);
        }
    }

    CCyclePool pool(kGlobalCyclePoolCapacity, "Fuzz Cycle Pool");
    SetGlobalCyclePool(&pool);
    {
        CParticleSystem system;
        system.Bind(&source);
        system.Restart(true, true);
        for (u32 i = 0; i < 60; ++i)
        {
            system.Update(0.016f);
            system.FinishUpdate();
            CheckFinite(system);
        }
        system.Detach();
        if (pool.GetCount() != 0)
            std::abort();
    }
    SetGlobalCyclePool(nullptr);
    return 0;
}
