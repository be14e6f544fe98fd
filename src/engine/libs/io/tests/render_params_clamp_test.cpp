#include "io/render_params_clamp.h"

#include "io/render_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace NZyrEngine
{
namespace
{
template <class T> T ReadParam(const SRenderParams& params, u64 offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const u8*>(&params) + offset, sizeof(T));
    return value;
}

template <class T> void WriteParam(SRenderParams& params, u64 offset, T value)
{
    std::memcpy(reinterpret_cast<u8*>(&params) + offset, &value, sizeof(T));
}

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

// A float field, the value written there and what the clamp leaves.
struct SFloatCase
{
    u64 offset;
    f32 written;
    f32 expected;
};

TEST(RenderParamsClamp, FloatFieldsComeIntoTheirRanges)
{
    const SFloatCase cases[] = {
        {120, -1.0f, 0.0f},          // bokeh value: at least 0
        {144, -3.0f, 0.0f},          // tone-mapping D
        {160, 0.0f, 0.0001f},        // exposure speed floor
        {160, kNaN, 0.0001f},        // NaN gives the lower bound
        {208, -0.5f, 0.0f},          // fog colour red
        {220, 3.0f, 1.0f},           // fog colour alpha at most 1
        {224, -2.0f, -2.0f},         // fog intensity has no range
        {288, 5.0f, 2.0f},           // fog value in [0, 2]
        {328, 40.0f, 32.0f},         // motion blur [0, 32]
        {332, kNaN, 0.0f},           // motion blur [0, 1], NaN
        {364, 0.0f, 0.00001f},       // ssao floor
        {360, -7.0f, -7.0f},         // unranged ssao value
        {404, -1.0f, 0.0f},          // screen tint value
        {420, -4.0f, -1.0f},         // tint shift [-1, 1]
        {508, 0.5f, 1.0f},           // tessellation at least 1
        {544, 0.0f, 0.001f},         // grain size [0.001, 110000]
        {544, 2e5f, 110000.0f},      //
        {552, -1.0f, 0.0f},          // outline intensity
        {668, 1.5f, 1.0f},           // alternate depth-of-field strength
        {724, 2.0f, 1.0f},           // alternate fog alpha
        {788, -1.0f, 0.0f},          // alternate fog blur
        {860, -1.0f, -1.0f},         // alternate tint intensity has no range
        {880, -1.0f, 0.0f},          // alternate tint value
        {952, -3.0f, -1.0f},         // alternate distortion
        {960, 0.0f, 0.001f},         // alternate vignette
        {1032, kNaN, 0.0f},          // depth-of-field strength
        {1120, 9.0f, 1.0f},          // distortion
        {1144, -1.0f, 0.001f},       // vignette
    };
    for (const SFloatCase& c : cases)
    {
        auto params = std::make_unique<SRenderParams>();
        WriteParam(*params, c.offset, c.written);
        ClampRenderParams(params.get(), 0.0f);
        EXPECT_EQ(ReadParam<f32>(*params, c.offset), c.expected) << "offset " << c.offset << " from " << c.written;
    }
}

TEST(RenderParamsClamp, EnumerationsAreCappedAndCountsRaised)
{
    auto params = std::make_unique<SRenderParams>();
    WriteParam<u32>(*params, 128, 9);          // tone-mapping operator <= 7
    WriteParam<u32>(*params, 496, 0xFFFFFFFF); // FXAA quality <= 6 (as unsigned)
    WriteParam<u32>(*params, 176, 300);        // <= 255
    WriteParam<u32>(*params, 1104, 8);         // bokeh shape <= 7
    WriteParam<u32>(*params, 112, 0);          // count 0 becomes 1
    ClampRenderParams(params.get(), 0.0f);
    EXPECT_EQ(ReadParam<u32>(*params, 128), 7u);
    EXPECT_EQ(ReadParam<u32>(*params, 496), 6u);
    EXPECT_EQ(ReadParam<u32>(*params, 176), 255u);
    EXPECT_EQ(ReadParam<u32>(*params, 1104), 7u);
    EXPECT_EQ(ReadParam<u32>(*params, 112), 1u);
}

TEST(RenderParamsClamp, PairsAreOrderedByRaisingTheMaximum)
{
    auto params = std::make_unique<SRenderParams>();
    WriteParam(*params, 164, 2.0f);
    WriteParam(*params, 168, -3.0f);
    WriteParam(*params, 236, 70.0f); // fog pair 236/240
    WriteParam(*params, 240, kNaN);
    WriteParam(*params, 732, 30.0f); // alternate fog pair 732/736
    WriteParam(*params, 736, 10.0f);
    ClampRenderParams(params.get(), 0.0f);
    EXPECT_EQ(ReadParam<f32>(*params, 164), 2.0f);
    EXPECT_EQ(ReadParam<f32>(*params, 168), 2.0f);
    EXPECT_EQ(ReadParam<f32>(*params, 240), 70.0f);
    EXPECT_EQ(ReadParam<f32>(*params, 736), 30.0f);
}

TEST(RenderParamsClamp, ShadowDistanceRisesToTheLargestNearPlane)
{
    auto params = std::make_unique<SRenderParams>();
    ClampRenderParams(params.get(), 0.1f);
    EXPECT_EQ(ReadParam<f32>(*params, 452), 150.0f);
    ClampRenderParams(params.get(), 400.0f);
    EXPECT_EQ(ReadParam<f32>(*params, 452), 400.0f);
    WriteParam(*params, 452, kNaN);
    ClampRenderParams(params.get(), 5.0f);
    EXPECT_EQ(ReadParam<f32>(*params, 452), 5.0f);
}

TEST(RenderParamsClamp, DefaultsAreAlreadyInRange)
{
    auto params = std::make_unique<SRenderParams>();
    auto clamped = std::make_unique<SRenderParams>();
    ClampRenderParams(clamped.get(), 0.0f);
    EXPECT_EQ(std::memcmp(params.get(), clamped.get(), sizeof(SRenderParams)), 0);
}
} // namespace
} // namespace NZyrEngine
