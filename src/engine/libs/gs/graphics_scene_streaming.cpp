// The scene's registration with the texture streamer, its ray hierarchy and its volumetric lights: made by
// activation steps 6, 9 and 8, given back by deactivation steps 1, 2 and 4.
#include "containers/error.h"
#include "gs/graphics_scene.h"
#include "gs/texture_streamer.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
// Hands the scene's stored data to the helpers that work on it and keeps their state in members.
// RequestTextures goes through the handle that StartTextureStreaming initialises and
// StopTextureStreaming releases, while CastRay needs the hierarchy that WireRayCasts makes. A step
// that fails returns its code without undoing earlier work, so partly built state stays in the
// members.
ErrCode CGScene::StartTextureStreaming(f32 argument)
{
    m_streamingArgument = argument;
    return m_streamHandle.Init(&m_textureStreaming.Get()->GetData(), argument);
}

ErrCode CGScene::StopTextureStreaming()
{
    return m_streamHandle.Release();
}

void CGScene::RequestTextures(const CVector3& viewer) const
{
    const f32 position[3] = {viewer.x, viewer.y, viewer.z};
    const f32 sphere[4] = {m_worldSphere.centre.x, m_worldSphere.centre.y, m_worldSphere.centre.z,
                           m_worldSphere.radius};
    m_streamHandle.Request(position, sphere);
}

ErrCode CGScene::WireRayCasts()
{
    // A hierarchy that already exists is kept and only wired again.
    if (m_rayCasts == nullptr)
    {
        SSceneBVH::Create(&m_rayCasts);
        if (m_rayCasts == nullptr)
            return ZYR_RAISE(kDataError, "No memory for the scene's ray hierarchy");
    }
    return SSceneBVH::Wire(&m_rayCasts, Get()->GetData().rays);
}

// Without a hierarchy the result is 0 and hit is left unwritten.
int CGScene::CastRay(const SSceneRay& ray, SSceneRayHit* hit)
{
    return m_rayCasts != nullptr ? SSceneBVH::CastRay(&m_rayCasts, ray, hit) : 0;
}

ErrCode CGScene::CreateVolumetricLights()
{
    const CArray<SStoredRecord<kSceneVolumetricLightBytes>>& records = Get()->GetData().volumetriclights;
    m_volumetricLights.reserve(records.Count());
    for (u64 i = 0; i < records.Count(); ++i)
    {
        SGSceneVolumetricLight& entry = m_volumetricLights.emplace_back();
        // The colour is read from byte 24 of the record; the same bytes also reach the light in
        // params below.
        std::memcpy(entry.colour, records[i].bytes + 24, sizeof entry.colour);
        entry.light.reset(new (std::nothrow) CGVolumetricLight);
        if (entry.light == nullptr)
            return ZYR_RAISE(kDataError, "No memory for the scene's volumetric lights");
        SGVolumetricLightParams params;
        static_assert(sizeof params == kSceneVolumetricLightBytes);
        std::memcpy(&params, records[i].bytes, sizeof params);
        if (const ErrCode code = entry.light->Create(params); code != kOk)
            return code;
        // Set only after Create succeeds; a light that failed stays in the list without the flag.
        entry.flags |= kSceneVolumetricLightCreated;
    }
    return kOk;
}

ErrCode CGScene::ReleaseVolumetricLights()
{
    // Goes by the pointer, not the created flag, so a light whose Create failed is released too.
    // An error leaves the whole list in place, and a later call starts again from the first entry.
    for (SGSceneVolumetricLight& entry : m_volumetricLights)
        if (entry.light != nullptr)
            if (const ErrCode code = entry.light->Release(); code != kOk)
                return code;
    m_volumetricLights.clear();
    // clear() keeps the capacity, so this asks for the storage to be given back.
    m_volumetricLights.shrink_to_fit();
    return kOk;
}
} // namespace NZyrEngine
