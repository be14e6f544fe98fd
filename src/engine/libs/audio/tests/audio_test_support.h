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

    bool SetParameter(u32 parameter, f32 value, f32) override
    {
        parameters[parameter] = value;
        ++parameterCalls[parameter];
        return true;
    }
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
    bool SetAuxSends(const CArray<SAuxSend>& sends, i32 useAlternate) override
    {
        lastSends.assign(sends.begin(), sends.end());
        lastUseAlternate = useAlternate;
        return true;
    }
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
    i32 lastUseAlternate = -1;
    f32 ambienceLevel = -1.0f;
    int clears = 0;
};

// A world for the audio tests: an error database, the tag table, a factory registry with the stub back-end and
// the recording emitter over it, a current scene container and a current stub sound player.
class CAudioTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_NE(AttachPresenceReg(), nullptr);
        SetFactoryRegistry(&m_registry);
        ASSERT_EQ(m_container.Init(), kOk);
        SetSceneContainer(&m_container);
        InstallStubBackEnd();
        m_recording = std::make_unique<CFactoryOverrideInstaller<CRecordingEmitter, CSoundEmitter>>();
        CPresence* made = m_registry.Create(CSoundPlayer::kTypeSymbol, CSoundPlayer::kTypeSymbol);
        ASSERT_NE(made, nullptr);
        m_player = static_cast<CSoundPlayer*>(made);
        SetCurrentSoundPlayer(m_player);
    }
    void TearDown() override
    {
        if (m_player != nullptr)
        {
            EXPECT_EQ(m_player->Shutdown(), kOk);
            DestroyPresence(m_player);
        }
        SetCurrentSoundPlayer(nullptr);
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
