/*
 * Provides a sound back end that finishes playing sounds as soon as their emitter ticks, along
 * with the installers for the engine's sound classes. The generic factories go in first and the
 * stub's overrides on top of them. The player asks the factory registry for an emitter of its own
 * in Init, steps it on each successful Update and destroys it in Shutdown or, failing that, in its
 * destructor. Installing records the current allocator, and uninstalling frees through that same
 * one.
 */
#include "audio/stub_backend.h"

#include "audio/audio_input_registry.h"
#include "audio/audio_shape.h"
#include "audio/sound_listener.h"
#include "audio/sound_volume.h"
#include "memory/object_new.h"
#include "resource/factory_installer.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CStubSound)
ZYR_PRESENCE_TYPE_DEFINE(CStubSoundEmitter)
ZYR_PRESENCE_TYPE_DEFINE(CStubSoundPlayer)

namespace
{
// The five shape classes' installers, held together.
struct SShapeInstallers
{
    CFactoryInstaller<CAudioShape> shape;
    CFactoryInstaller<CCurveAudioShape> curve;
    CFactoryInstaller<CLinearAudioShape> linear;
    CFactoryInstaller<CBoxAudioShape> box;
    CFactoryInstaller<CSphereAudioShape> sphere;
};

struct SSoundFactories
{
    CFactoryInstaller<CSound>* sound = nullptr;
    CFactoryInstaller<CSoundEmitter>* emitter = nullptr;
    CFactoryInstaller<CSoundListener>* listener = nullptr;
    CFactoryInstaller<CSoundListenerLocator>* locator = nullptr;
    CFactoryInstaller<CSoundVolume>* volume = nullptr;
    CFactoryInstaller<CSoundPortal>* portal = nullptr;
    CFactoryInstaller<CSoundPlayer>* player = nullptr;
    CFactoryInstaller<CAudioInputCallbackRegistry>* inputs = nullptr;
    SShapeInstallers* shapes = nullptr;
};

struct SStubOverrides
{
    CFactoryOverrideInstaller<CStubSoundEmitter, CSoundEmitter>* emitter = nullptr;
    CFactoryOverrideInstaller<CStubSoundPlayer, CSoundPlayer>* player = nullptr;
    CFactoryOverrideInstaller<CStubSound, CSound>* sound = nullptr;
};

SSoundFactories g_factories;
SStubOverrides g_stub;
// The allocators current when the generic classes and the stub's overrides were installed; they free them.
CAllocator* g_factoriesAllocator = nullptr;
CAllocator* g_stubAllocator = nullptr;

template <class T> void Make(T** slot, CAllocator* allocator)
{
    *slot = NewWith<T>(allocator);
}

// Deletes an installer through the allocator that made it and clears the pointer; null is skipped.
template <class T> void Drop(T** slot, CAllocator* allocator)
{
    if (*slot == nullptr)
        return;
    DeleteWith(allocator, *slot);
    *slot = nullptr;
}
} // namespace

// Finishes the playing sounds before the base tick, so the base tick runs with their playback
// already ended. Sounds in other states are left alone.
void CStubSoundEmitter::Tick(f32 dt)
{
    for (SSoundEntry* entry : m_sounds)
    {
        if (entry->object->GetState() == CSound::kStatePlaying)
            entry->object->FinishPlayback();
    }
    CSoundEmitter::Tick(dt);
}

CStubSoundPlayer::~CStubSoundPlayer()
{
    // Shutdown clears the pointer, so after it GetOwnEmitter returns null here and the emitter is
    // not destroyed twice.
    if (CSoundEmitter* emitter = GetOwnEmitter())
        DestroyPresence(emitter);
}

ErrCode CStubSoundPlayer::Init(const SSoundPlayerSettings& settings)
{
    if (const ErrCode code = CSoundPlayer::Init(settings); code != kOk)
        return code;
    // A second Init keeps the emitter of the first.
    if (GetOwnEmitter() != nullptr)
        return kOk;
    CSoundEmitter* emitter = nullptr;
    if (CFactoryRegistry* registry = GetFactoryRegistry())
    {
        // Asks the registry by type symbol instead of constructing the class directly, so an
        // installed override can supply the object. The kind is checked before the cast, and an
        // object of another kind is destroyed.
        CPresence* made = registry->Create(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol);
        if (made != nullptr && made->IsKindOf(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol))
            emitter = static_cast<CSoundEmitter*>(made);
        else if (made != nullptr)
            DestroyPresence(made);
    }
    // Having no emitter is not an error: without a registry or a fitting object, the pointer is
    // null, the handle is empty and Init still returns kOk. The other methods then skip the
    // emitter.
    m_emitter = emitter;
    m_emitterHandle = emitter != nullptr ? emitter->GetHandle() : SPresenceHandle{};
    if (emitter != nullptr)
        emitter->Setup(nullptr, 0, 1);
    return kOk;
}

CSoundEmitter* CStubSoundPlayer::GetOwnEmitter()
{
    if (m_emitter == nullptr)
        return nullptr;
    // Without a tag table the handle cannot be checked; the pointer is the player's own until Shutdown.
    if (m_emitterHandle.tag == kNoTag)
        return m_emitter;
    // A handle that no longer resolves to the stored pointer counts as no emitter, so callers get
    // null instead of a stale pointer.
    return ResolvePresenceHandle(m_emitterHandle) == m_emitter ? m_emitter : nullptr;
}

ErrCode CStubSoundPlayer::Shutdown()
{
    if (CSoundEmitter* emitter = GetOwnEmitter())
    {
        emitter->Deactivate();
        DestroyPresence(emitter);
    }
    // Both fields are cleared before the base shutdown, whatever it returns. The destructor then
    // finds nothing to destroy, and a later Init can make a new emitter.
    m_emitterHandle = SPresenceHandle{};
    m_emitter = nullptr;
    return CSoundPlayer::Shutdown();
}

ErrCode CStubSoundPlayer::Update(f32 seconds)
{
    if (const ErrCode code = CSoundPlayer::Update(seconds); code != kOk)
        return code;
    // Reached only when the base update succeeded; a failure there leaves the emitter unstepped
    // for this call.
    if (CSoundEmitter* emitter = GetOwnEmitter())
        emitter->UpdateSounds();
    return kOk;
}

void InstallSoundFactories()
{
    // The allocator is remembered because another one may be current when UninstallSoundFactories
    // frees these installers.
    CAllocator* allocator = g_factoriesAllocator = GetCurrentAllocator();
    Make(&g_factories.sound, allocator);
    Make(&g_factories.emitter, allocator);
    Make(&g_factories.listener, allocator);
    Make(&g_factories.locator, allocator);
    Make(&g_factories.volume, allocator);
    Make(&g_factories.portal, allocator);
    Make(&g_factories.player, allocator);
    Make(&g_factories.inputs, allocator);
    Make(&g_factories.shapes, allocator);
}

// Drop leaves each slot null, so calling this again without a new install does nothing.
void UninstallSoundFactories()
{
    CAllocator* allocator = g_factoriesAllocator;
    Drop(&g_factories.sound, allocator);
    Drop(&g_factories.listener, allocator);
    Drop(&g_factories.locator, allocator);
    Drop(&g_factories.player, allocator);
    Drop(&g_factories.emitter, allocator);
    Drop(&g_factories.shapes, allocator);
    Drop(&g_factories.volume, allocator);
    Drop(&g_factories.portal, allocator);
    Drop(&g_factories.inputs, allocator);
}

void InstallStubBackEnd()
{
    InstallSoundFactories();
    CAllocator* allocator = g_stubAllocator = GetCurrentAllocator();
    Make(&g_stub.emitter, allocator);
    Make(&g_stub.player, allocator);
    Make(&g_stub.sound, allocator);
}

// Takes the overrides out before the generic factories beneath them, the reverse of the install
// order. Each set is freed through the allocator recorded for it.
void UninstallStubBackEnd()
{
    CAllocator* allocator = g_stubAllocator;
    Drop(&g_stub.emitter, allocator);
    Drop(&g_stub.player, allocator);
    Drop(&g_stub.sound, allocator);
    UninstallSoundFactories();
}
} // namespace NZyrEngine
