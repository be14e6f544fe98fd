// Fuzz target for the platform's keyframe tracks as a peer sends them: byte 0 picks the builder (vertical, path,
// rotation), then f32 start, f32 duration, a count byte and that many f32 values (as many as the input holds). The
// track is built and the platform stepped 200 times across the track's span; the zone's transform must stay
// finite and every key the step reports must be one of the track's.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A match environment without players.
class CFuzzCommon : public CQorCommon
{
public:
    CFuzzCommon() : CQorCommon(nullptr, 1, 33333, CSymbol64(CSymbol64::HashString("fuzz_platform")), ~0u, nullptr) {}
    SQorEntity* GetEntityA() override { return nullptr; }
    SQorEntity* GetEntityB() override { return nullptr; }
    SQorEntity* GetPlayerEntity(u64) override { return nullptr; }
    SQorEntity* GetActivePlayerEntity(u64) override { return nullptr; }
    CPhBody* GetPlayerBody(u64) override { return nullptr; }
    void* GetPlayerRecord(u64) override { return nullptr; }
    const char* GetPlayerFormText(u64) override { return ""; }
    u64 GetPlayerClass(u64) override { return 0; }
    u64 GetPlayerBits9to24(u64) override { return 0; }
    u64 GetPlayerBits25to40(u64) override { return 0; }
    void* GetPlayerController(u64) override { return nullptr; }
    SQorPlayerState* GetPlayerState(u64) override { return nullptr; }
    i64 GetPlayerSlotOfEntity(u64) override { return -1; }
    CSymbol64* GetGameType(CSymbol64* out) override
    {
        *out = CSymbol64();
        return out;
    }
    int IsTeamGameType() override { return 0; }
};

struct SWorld
{
    SWorld()
    {
        FuzzThreadErrorDb();
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        SetScenePhysicsWorld(world->GetSceneLink());
        CQorvale::CreateEnvironmentRegistry();
        common = std::make_unique<CFuzzCommon>();
        // The zone is dereferenced without a check in the stepping loop, so a world that could not
        // give the environment one ends the process here.
        if (common->GetZone() == nullptr)
            std::abort();
    }
    std::unique_ptr<CPhWorld> world;
    // Declared after world, so on destruction the environment goes first, while the world it was
    // made in still exists.
    std::unique_ptr<CFuzzCommon> common;
};

f32 ReadF32(const uint8_t* p)
{
    f32 v;
    // The floats begin at odd offsets such as data + 1, so the bytes are copied rather than read
    // through a cast pointer. Every bit pattern passes, NaN and infinity included.
    std::memcpy(&v, p, sizeof(v));
    return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and kept for the whole process, so all inputs share one environment.
    static SWorld* world = new SWorld();
    // The fixed part is 1 + 4 + 4 + 1 = 10 bytes; an input of exactly 10 gives a track without
    // values.
    if (size < 10)
        return 0;
    CFuzzCommon& common = *world->common;
    const u32 kind = data[0] % 3;
    const f32 start = ReadF32(data + 1);
    const f32 duration = ReadF32(data + 5);
    // Whole floats only: an input of 21 bytes leaves 11 after the fixed part, which gives 2 values
    // and ignores the last 3 bytes.
    const u64 available = (size - 10) / 4;
    const u64 count = data[9] < available ? data[9] : available;
    std::vector<f32> values(count);
    for (u64 i = 0; i < count; ++i)
        values[i] = ReadF32(data + 10 + 4 * i);
    const f32* list = values.empty() ? nullptr : values.data();
    if (kind == 0)
        common.SetVerticalTrack(start, duration, list, count);
    else if (kind == 1)
        common.SetPathTrack(start, duration, list, count);
    else
        common.SetRotationTrack(start, duration, list, count);
    // Copied before stepping, so reported keys are compared with the track as it was built.
    const std::vector<SQorPlatformKey> keys(common.platformKeys.begin(), common.platformKeys.end());
    SQorPlatformState state;
    const SQorPlatformSettings settings;
    // Sampling begins 0.05 before the track and ends 0.05 after it: start 2 and duration 1 give
    // times from 1.95 to 3.05. A start or duration that is not usable is replaced, which keeps the
    // sampled times finite.
    const f32 from = std::isfinite(start) ? start - 0.05f : 0.0f;
    const f32 span = std::isfinite(duration) && duration > 0.0f && duration < 1e6f ? duration + 0.1f : 1.0f;
    for (u32 step = 0; step < 200; ++step)
    {
        SQorPlatformKey key;
        // A marker value: if speed still holds it after the step, no key was reported and the
        // lookup is skipped.
        key.speed = -12345.0f;
        // The time step stays 1/60 while the track time advances by span / 199, so the two are
        // independent of each other.
        common.UpdatePlatform(&state, settings, 1.0f / 60.0f, from + span * static_cast<f32>(step) / 199.0f, &key);
        const CTransformRTS& t = common.GetZone()->transform.transform;
        const f32 parts[7] = {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w,
                              t.translation.x, t.translation.y, t.translation.z};
        for (f32 v : parts)
            if (!std::isfinite(v))
                std::abort();
        if (key.speed != -12345.0f)
        {
            bool known = false;
            // Compared as bytes, so a key holding NaN still matches its own copy, which a float
            // comparison would deny.
            for (const SQorPlatformKey& k : keys)
                known = known || std::memcmp(&k, &key, sizeof(key)) == 0;
            if (!known)
                std::abort();
        }
    }
    // The environment outlives this input, so the track is stopped and the platform reset before
    // the next one.
    common.StopPlatformTrack();
    SQorPlatformState rest;
    common.ResetPlatform(&rest);
    return 0;
}
