// A replay written byte by byte for the tests, sharing no code with the recorder: frames, player records, entity
// records with bodies and particle records, effects, then any trailer text. Offsets can be patched afterwards to make
// damaged files.
#pragma once

#include "base/types.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorReplayTest
{
using namespace NZyrEngine;

class CReplayBytes
{
public:
    CReplayBytes()
    {
        PutU32(0x516F7276);
        PutU32(0x616C655F);
        PutU64(0);
    }

    // Starts a frame block: its 80-byte header (offsets patched by EndFrame) and eight empty player records.
    u64 BeginFrame(u32 index, f32 time, const f32 zoneTranslation[3] = nullptr, const f32 zoneRotation[3] = nullptr)
    {
        frame = bytes.size();
        PutU32(index);
        PutU32(0);
        PutU32(0);
        PutF32(time);
        for (u32 i = 0; i < 40; ++i)
            bytes.push_back(0);
        for (u32 i = 0; i < 3; ++i)
            PutF32(zoneTranslation != nullptr ? zoneTranslation[i] : 0.0f);
        for (u32 i = 0; i < 3; ++i)
            PutF32(zoneRotation != nullptr ? zoneRotation[i] : 0.0f);
        bytes.resize(bytes.size() + 256, 0);
        return frame;
    }
    // Stats bytes of the open frame's header.
    void SetStats(const u8 (&stats)[40]) { std::memcpy(bytes.data() + frame + 16, stats, 40); }
    // A player record of the open frame.
    void SetPlayer(u32 slot, const f32 position[3], const f32 rotation[3], u16 bits)
    {
        u8* record = bytes.data() + frame + 80 + 32 * slot;
        std::memcpy(record, position, 12);
        std::memcpy(record + 12, rotation, 12);
        std::memcpy(record + 26, &bits, 2);
    }

    struct SBody
    {
        u32 index;
        f32 centre[3];
        f32 rotation[3];
        // Empty: a pose-only body.
        std::vector<u8> particles;
    };
    // An entity record and its payload; its end offset is right unless endOverride is given.
    u64 AddEntity(u64 id, u64 archive, const f32 position[3], const f32 rotation[3], u32 flags,
                  const std::vector<SBody>& bodies, const u8* meshMask = nullptr, u32 parms = 0)
    {
        const u64 start = bytes.size();
        u64 particleMask = 0, poseMask = 0;
        for (const SBody& body : bodies)
            (body.particles.empty() ? poseMask : particleMask) |= 1ull << body.index;
        PutU64(id);
        PutU64(archive);
        for (u32 i = 0; i < 3; ++i)
            PutF32(position[i]);
        for (u32 i = 0; i < 3; ++i)
            PutF32(rotation[i]);
        PutU32(0);
        PutU32(flags | (meshMask != nullptr ? 1u << 11 : 0) | (parms << 12));
        PutU64(particleMask);
        PutU64(poseMask);
        if (meshMask != nullptr)
            bytes.insert(bytes.end(), meshMask, meshMask + 32);
        for (u32 i = 0; i < parms; ++i)
        {
            PutU64(100 + i);
            PutU64(200 + i);
            PutF32(0.5f * static_cast<f32>(i + 1));
            PutU32(0);
        }
        for (const SBody& body : bodies)
        {
            for (u32 i = 0; i < 3; ++i)
                PutF32(body.centre[i]);
            for (u32 i = 0; i < 3; ++i)
                PutF32(body.rotation[i]);
            bytes.insert(bytes.end(), body.particles.begin(), body.particles.end());
        }
        PatchU32(start + 40, static_cast<u32>(bytes.size()));
        return start;
    }
    // Ends the entity section and the open frame after effectCount 112-byte effect records with the given ids.
    void EndFrame(const std::vector<u64>& effectIds = {})
    {
        PatchU32(frame + 8, static_cast<u32>(bytes.size()));
        for (u64 id : effectIds)
        {
            const u64 start = bytes.size();
            bytes.resize(start + 112, 0);
            std::memcpy(bytes.data() + start, &id, 8);
            const f32 scale = 2.0f;
            std::memcpy(bytes.data() + start + 40, &scale, 4);
        }
        PatchU32(frame + 4, static_cast<u32>(bytes.size()));
    }
    // Appends the trailer text and points the header at it.
    void Finish(const std::string& trailer)
    {
        PatchU64(8, bytes.size());
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    }

    void PutU32(u32 v) { Put(&v, 4); }
    void PutU64(u64 v) { Put(&v, 8); }
    void PutF32(f32 v) { Put(&v, 4); }
    void Put(const void* v, u64 n)
    {
        const u8* p = static_cast<const u8*>(v);
        bytes.insert(bytes.end(), p, p + n);
    }
    void PatchU32(u64 at, u32 v) { std::memcpy(bytes.data() + at, &v, 4); }
    void PatchU64(u64 at, u64 v) { std::memcpy(bytes.data() + at, &v, 8); }

    std::vector<u8> bytes;
    u64 frame = 0;
};

// A trailer with one clip per {frames, offset, start, end} entry and the format given.
struct SClipText
{
    u64 frames;
    u64 offset;
    f32 start;
    f32 end;
};
inline std::string TrailerText(const std::vector<SClipText>& clips, long long format = 251660291,
                               const std::string& extraClipKeys = "")
{
    std::string text = "{\"version\": {\"format\": " + std::to_string(format) + ", \"version\": 1792}, \"clips\": [";
    for (size_t i = 0; i < clips.size(); ++i)
    {
        char clip[512];
        std::snprintf(clip, sizeof(clip),
                      "%s{\"frames\": %llu, \"frames_offset\": %llu, \"time_span\": [%.9g, %.9g]%s}",
                      i == 0 ? "" : ", ", static_cast<unsigned long long>(clips[i].frames),
                      static_cast<unsigned long long>(clips[i].offset), static_cast<double>(clips[i].start),
                      static_cast<double>(clips[i].end), extraClipKeys.c_str());
        text += clip;
    }
    return text + "]}";
}

// Writes bytes to a file; false when it cannot be written.
inline bool WriteBytes(const std::string& path, const std::vector<u8>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}
} // namespace NZyrQorReplayTest
