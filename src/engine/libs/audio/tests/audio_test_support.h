/*
 * Builds the world the audio tests run in, without a sound engine. The fixture installs the stub
 * back-end, lays the recording emitter over it and lets the factory registry make the player, so
 * emitters taken from the player's pool note the calls made on them. A level source backed by
 * plain containers answers questions about volumes, portals, sound sources, rays and materials
 * with whatever a test has put in. Order matters: the factories must be in place before the player
 * is made, and teardown runs the other way round.
 */
#pragma once

#include "audio/sound.h"
#include "audio/sound_listener.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"
#include "audio/stub_backend.h"
#include "containers/error_db.h"
#include "containers/testing/test_support.h"
#include "containers/presence_tagged.h"
#include "nodes/scene_container.h"
#include "resource/factory_installer.h"
#include "resource/factory_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace NZyrEngine
{
// A stub emitter that notes the back-end calls the audio layer makes on it.
class CRecordingEmitter : public CStubSoundEmitter
{
    ZYR_PRESENCE_TYPE(CRecordingEmitter, CStubSoundEmitter, false, "CRecordingEmitter")

    explicit CRecordingEmitter(const CPresenceInit& init = GetInit()) : CStubSoundEmitter(init) {}

    // The unnamed last argument is not recorded. Calls are counted as well as values, so a test
    // can tell a repeated write of the same value from no write.
    bool SetParameter(u32 parameter, f32 value, f32) override
    {
        parameters[parameter] = value;
        ++parameterCalls[parameter];
        return true;
    }
    // Appends instead of overwriting, so tests can check both the number and the order of the
    // calls.
    bool SetSwitch(u32 group, u32 state) override
    {
        switchCalls.push_back({group, state});
        return true;
    }
    bool SetAmbienceLevel(f32 level) override
    {
        ambienceLevel = level;
        return true;
    }
    // Replaces the earlier sends with a copy, so the record does not depend on how long the
    // caller's array lives.
    bool SetAuxSends(const CArray<SAuxSend>& sends, i32 useAlternate) override
    {
        lastSends.assign(sends.begin(), sends.end());
        lastUseAlternate = useAlternate;
        return true;
    }
    // The counter shows a clear even when the list was already empty; lastUseAlternate keeps its
    // value.
    bool ClearAuxSends() override
    {
        lastSends.clear();
        ++clears;
        return true;
    }

    std::map<u32, f32> parameters;
    std::map<u32, int> parameterCalls;
    std::vector<SVolumeSwitch> switchCalls;
    std::vector<SAuxSend> lastSends;
    // -1 until the first SetAuxSends, so a recorded 0 can be told from no call.
    i32 lastUseAlternate = -1;
    f32 ambienceLevel = -1.0f;
    int clears = 0;
};

// A world for the audio tests: an error database, the tag table, a factory registry with the stub back-end and
// the recording emitter over it, a current scene container and a current stub sound player.
class CAudioTest : public CErrorDbTest
{
protected:
    // A failed ASSERT leaves this function early; gtest then skips the test body but still runs
    // TearDown, which has to cope with a half-built world.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_NE(AttachPresenceReg(), nullptr);
        // The registry has to be current before the installers run, because they register their
        // classes in it.
        SetFactoryRegistry(&m_registry);
        ASSERT_EQ(m_container.Init(), kOk);
        SetSceneContainer(&m_container);
        InstallStubBackEnd();
        // Has to come before the player is made: the emitter pool is filled by the time SetUp
        // ends, with objects of the class registered at that moment.
        m_recording = std::make_unique<CFactoryOverrideInstaller<CRecordingEmitter, CSoundEmitter>>();
        CPresence* made = m_registry.Create(CSoundPlayer::kTypeSymbol, CSoundPlayer::kTypeSymbol);
        ASSERT_NE(made, nullptr);
        m_player = static_cast<CSoundPlayer*>(made);
        SetCurrentSoundPlayer(m_player);
    }
    void TearDown() override
    {
        // Null when SetUp stopped before the player was made.
        if (m_player != nullptr)
        {
            // The player goes first, while the container, the registry and the tag table it was
            // made with are still there.
            EXPECT_EQ(m_player->Shutdown(), kOk);
            DestroyPresence(m_player);
        }
        SetCurrentSoundPlayer(nullptr);
        // The override was laid over the stub's classes, so it is removed before them.
        m_recording.reset();
        UninstallStubBackEnd();
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        SetFactoryRegistry(nullptr);
        DetachPresenceReg();
        CErrorDbTest::TearDown();
    }

    // A pooled emitter taken and set up (no auto-detach, mask 1).
    CRecordingEmitter* TakeEmitter(i32 autoDetach = 0)
    {
        SEmitterEntry* entry = m_player->AcquireEmitter();
        // The cast holds because the override makes the pool's emitters of this class. The entry
        // is not checked for null, so the pool must be able to give one.
        auto* emitter = static_cast<CRecordingEmitter*>(entry->object);
        emitter->Setup(nullptr, autoDetach, 1);
        return emitter;
    }

    CFactoryRegistry m_registry;
    CSceneContainer m_container;
    std::unique_ptr<CFactoryOverrideInstaller<CRecordingEmitter, CSoundEmitter>> m_recording;
    CSoundPlayer* m_player = nullptr;
};
} // namespace NZyrEngine

namespace NZyrEngine
{
// A triangle of a fake level scene, in the level's space, with the material of its hits.
struct STestTriangle
{
    CVector3 a, b, c;
    i32 material = 0;
};

// The acoustics of fake levels: structures, sound sources, triangles cast against by brute force (the hit
// record's first 16-bit layer is the triangle's index) and per-material acoustic properties.
class CFakeLevelSource : public ISoundLevelSource
{
public:
    struct SLevelData
    {
        std::vector<CSoundVolume*> volumes;
        std::vector<CSoundPortal*> portals;
        std::vector<SLevelSoundSource> sources;
        std::vector<STestTriangle> triangles;
        // When false, the level reports no sound sources; rays are still cast against its
        // triangles.
        bool hasScene = true;
    };

    CSoundVolume* const* GetVolumes(CLevel* level, u64* count) override
    {
        // A level not seen before gets an empty entry, so the answer is a count of 0. The returned
        // pointer is valid until the test changes the vector.
        SLevelData& data = levels[level];
        *count = data.volumes.size();
        return data.volumes.data();
    }
    CSoundPortal* const* GetPortals(CLevel* level, u64* count) override
    {
        SLevelData& data = levels[level];
        *count = data.portals.size();
        return data.portals.data();
    }
    const SLevelSoundSource* GetSoundSources(CLevel* level, u64* count) override
    {
        SLevelData& data = levels[level];
        *count = data.hasScene ? data.sources.size() : 0;
        return data.hasScene ? data.sources.data() : nullptr;
    }
    // Keeps the nearest hit over all triangles. The hit record is written only on success, so a
    // miss leaves the caller's record as it was.
    bool CastRay(CLevel* level, const SAcousticRay& ray, SAcousticHit* hit) override
    {
        ++casts;
        SLevelData& data = levels[level];
        f32 best = 3.0e38f;
        i64 bestIndex = -1;
        for (u64 i = 0; i < data.triangles.size(); ++i)
        {
            f32 t = 0.0f;
            // Strictly less keeps the lower index on a tie, for example where a ray meets the edge
            // shared by two triangles.
            if (Intersect(ray, data.triangles[i], &t) && t < best)
            {
                best = t;
                bestIndex = static_cast<i64>(i);
            }
        }
        if (bestIndex < 0)
            return false;
        *hit = SAcousticHit::Fresh();
        // The index travels in a signed 16-bit layer, so a level can hold at most 32768 triangles.
        hit->layers16[0] = static_cast<i16>(bestIndex);
        hit->distance = best;
        return true;
    }
    i32 FindHitMaterial(CLevel* level, const SAcousticHit& hit) override
    {
        SLevelData& data = levels[level];
        // The test for a negative index comes first, because the cast would turn it into a huge
        // unsigned number.
        if (!hit.IsValid() || hit.layers16[0] < 0 || static_cast<u64>(hit.layers16[0]) >= data.triangles.size())
            return -1;
        return data.triangles[static_cast<u64>(hit.layers16[0])].material;
    }
    // Looks up by material and selector alone; the outputs stay untouched when there is no entry.
    bool GetAcousticProperty(CLevel*, i32 material, u32 selector, u32* group, u32* state) override
    {
        const auto found = properties.find({material, selector});
        if (found == properties.end())
            return false;
        *group = found->second.group;
        *state = found->second.state;
        return true;
    }

    // Möller-Trumbore intersection along the ray (direction taken as given, distance in its units).
    static bool Intersect(const SAcousticRay& ray, const STestTriangle& tri, f32* t)
    {
        const CVector3 e1 = tri.b - tri.a;
        const CVector3 e2 = tri.c - tri.a;
        const CVector3 p = Cross(ray.direction, e2);
        const f32 det = Dot(e1, p);
        // Near zero the ray runs parallel to the triangle or the triangle has no area, and the
        // division below would blow up. Both signs pass, so a triangle is hit from either side.
        if (det > -1e-9f && det < 1e-9f)
            return false;
        const f32 inv = 1.0f / det;
        const CVector3 s = ray.origin - tri.a;
        // Example: from the origin along +x against (5,-10,-10), (5,10,-10), (5,10,10), det is
        // -400, u is 0, v is 0.5 and the distance is 5.
        const f32 u = Dot(s, p) * inv;
        if (u < 0.0f || u > 1.0f)
            return false;
        const CVector3 q = Cross(s, e1);
        const f32 v = Dot(ray.direction, q) * inv;
        if (v < 0.0f || u + v > 1.0f)
            return false;
        *t = Dot(e2, q) * inv;
        // Hits behind the origin or exactly at it do not count.
        return *t > 0.0f;
    }

    std::map<CLevel*, SLevelData> levels;
    std::map<std::pair<i32, u32>, SVolumeSwitch> properties;
    // Counts calls for all levels, misses included; a test that checks it sets it to 0 first.
    int casts = 0;
};
} // namespace NZyrEngine
