#pragma once

// Light records and views for the lighting manager's tests, written field by field.
#include "gs/light_instance.h"
#include "gs/lighting_manager.h"

#include <cstring>
#include <memory>
#include <vector>

namespace NZyrEngine
{
template <class T> T ReadAt(const void* bytes, u64 offset)
{
    T value;
    std::memcpy(&value, static_cast<const u8*>(bytes) + offset, sizeof value);
    return value;
}
template <class T> void WriteAt(void* bytes, u64 offset, T value)
{
    std::memcpy(static_cast<u8*>(bytes) + offset, &value, sizeof value);
}

// A light over its own record copy: flags, type, position, range, direction (+z), spot cosine, white colour.
struct STestLight
{
    std::vector<u8> record = std::vector<u8>(kLightRecordCopyBytes, 0);
    CGLightInstance instance;

    STestLight(u32 flags, u32 type, CVector3 position, f32 range, CVector3 direction = {0.0f, 0.0f, 1.0f},
               f32 cosine = 0.8f)
    {
        WriteAt<u32>(record.data(), 0, flags);
        WriteAt<u32>(record.data(), 4, type);
        WriteAt<f32>(record.data(), 8, position.x);
        WriteAt<f32>(record.data(), 12, position.y);
        WriteAt<f32>(record.data(), 16, position.z);
        WriteAt<f32>(record.data(), 20, 1.0f);
        WriteAt<f32>(record.data(), 24, 1.0f);
        WriteAt<f32>(record.data(), 28, 1.0f);
        WriteAt<f32>(record.data(), 52, range);
        WriteAt<f32>(record.data(), 72, 1.0f); // rotation w
        WriteAt<f32>(record.data(), 92, direction.x);
        WriteAt<f32>(record.data(), 96, direction.y);
        WriteAt<f32>(record.data(), 100, direction.z);
        WriteAt<f32>(record.data(), 108, cosine);
        instance.Attach(record.data());
    }
    ~STestLight() { instance.Detach(); }
    STestLight(const STestLight&) = delete;
    STestLight& operator=(const STestLight&) = delete;
};

inline std::unique_ptr<STestLight> MakeTestLight(u32 flags, u32 type, CVector3 position, f32 range,
                                                 CVector3 direction = {0.0f, 0.0f, 1.0f}, f32 cosine = 0.8f)
{
    return std::make_unique<STestLight>(flags, type, position, range, direction, cosine);
}

inline CMatrix44 Identity44()
{
    CMatrix44 m{};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// A camera at the origin looking along +z with the world as view space; the inverse projection of a 90° square
// frustum from near to far (row vectors, depth 0 at the near plane).
inline SGLightingView TestView(f32 nearDistance, f32 farDistance)
{
    SGLightingView view;
    view.view = Identity44();
    view.nearDistance = nearDistance;
    view.farDistance = farDistance;
    // Projection P: x' = x, y' = y, z' = (z − n)·f/(f − n), w' = z. Its inverse (row vectors).
    const f32 a = farDistance / (farDistance - nearDistance);
    const f32 b = -nearDistance * a;
    CMatrix44 p{};
    p.m[0] = 1.0f;
    p.m[5] = 1.0f;
    p.m[10] = a;
    p.m[11] = 1.0f;
    p.m[14] = b;
    CMatrix44::Inverse(p, &view.inverseProjection);
    return view;
}
} // namespace NZyrEngine
