// A sound player for the entity tests: every emitter it hands out records what was asked of it.
#pragma once

#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"

#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;

// Stands in for the game's sound link and client clock so that tests can check calls without any
// audio. Once installed, the sound link creates a recording emitter for each request, keeps
// ownership of it and hands out a plain pointer. Setters overwrite the last value, while events,
// parameters and switches are appended in call order, repeats included. Releasing an emitter only
// marks it, so its records stay readable for as long as the sound object lives.
class CRecordingEmitter final : public CQorSoundEmitter
{
public:
    void Initialise(const char* name, u32 flag, u32 listenerMask) override
    {
        // A std::string must not be assigned a null pointer, so a missing name is stored as a
        // visible marker that differs from an empty name.
        this->name = name != nullptr ? name : "<null>";
        this->flag = flag;
        listeners = listenerMask;
    }
    void SetParent(CNode3D* node) override { parent = node; }
    void SetPosition(const CVector3& p) override { position = p; }
    void SetRotation(const CVector4& q) override { rotation = q; }
    void SetScale(const CVector3&) override {}
    ErrCode SetActiveListeners(u32 mask) override
    {
        // Overwrites the mask given to Initialise, so the field shows whichever call came last.
        listeners = mask;
        return kOk;
    }
    // Posting an event does not change this answer; a test sets the field itself to imitate a
    // sound that is still running.
    bool IsPlaying() override { return playing; }
    i64 GetGameObjectId() override { return objectId; }
    void PostEvent(u32 id) override { events.push_back(id); }
    void SetParameter(u32 id, f32 value) override { parameters.emplace_back(id, value); }
    void SetSwitch(u32 group, u32 state) override { switches.emplace_back(group, state); }
    CNode3D* GetNode() override { return node; }
    void Release() override { released = true; }

    std::string name;
    u32 flag = ~0u;
    u32 listeners = 0;
    CNode3D* parent = nullptr;
    // The scene node the emitter answers with (null: none).
    CNode3D* node = nullptr;
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    bool playing = false;
    i64 objectId = 1;
    bool released = false;
    std::vector<u32> events;
    std::vector<std::pair<u32, f32>> parameters;
    std::vector<std::pair<u32, u32>> switches;
};

class CRecordingSound final : public CQorSoundLink
{
public:
    CRecordingSound() = default;
    // Installs itself as the game's sound link; the previous link comes back when it goes.
    void Install()
    {
        // Call this once per object: m_saved takes whatever link is current at that moment, and
        // the destructor puts it back.
        m_saved = CQorvale::GetLinks().sound;
        CQorvale::GetLinks().sound = this;
        m_installed = true;
    }
    ~CRecordingSound() override
    {
        // If another link has been installed since, it is left in place. Without an Install there
        // is no saved link to restore.
        if (m_installed && CQorvale::GetLinks().sound == this)
            CQorvale::GetLinks().sound = m_saved;
    }
    void SetVolume(EVolume, f32) override {}
    f32 GetVolume(EVolume) override { return 1.0f; }
    CQorSoundEmitter* AcquireEmitter() override
    {
        emitters.push_back(std::make_unique<CRecordingEmitter>());
        // The vector may move its unique_ptrs as it grows, but the emitters themselves stay put,
        // so pointers handed out earlier remain valid.
        return emitters.back().get();
    }
    // Emitters handed out and not released.
    u32 Live() const
    {
        u32 n = 0;
        // Released emitters still count in the vector's size: three handed out and one released
        // give 2 here.
        for (const auto& e : emitters)
            n += e->released ? 0 : 1;
        return n;
    }

    std::vector<std::unique_ptr<CRecordingEmitter>> emitters;

private:
    CQorSoundLink* m_saved = nullptr;
    bool m_installed = false;
};

// A client clock whose flags and counts the test sets.
class CTestClientClock final : public IQorClientClock
{
public:
    u64 GetServerTimestamp() const override { return 0; }
    u64 GetClock() const override { return 0; }
    f32 GetScaledFrameTime() const override { return 0.0f; }
    void GetCurve(ECurve, f32 out[4]) const override
    {
        // All four values are written, so a caller may pass an uninitialised array.
        for (u32 i = 0; i < 4; ++i)
            out[i] = 0.0f;
    }
    bool IsRoundPrepared() const override { return roundPrepared; }
    bool HasBodyUpdates() const override { return bodyUpdates; }
    f32 GetQuantizationSpring() const override { return spring; }
    u32 GetLocalPlayerCount() const override { return localPlayers; }

    bool roundPrepared = false;
    bool bodyUpdates = false;
    f32 spring = 0.0f;
    u32 localPlayers = 1;
};
} // namespace NZyrQorTest
