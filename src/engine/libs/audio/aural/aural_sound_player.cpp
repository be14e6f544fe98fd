/*
 * Drives the embedded sound engine on behalf of the generic sound player. Init builds everything
 * in dependency order and Shutdown starts its teardown with the audio-thread callback. Calls take
 * two main routes: global parameters and states go straight to the sound engine and need it
 * initialized, while switches, triggers and non-positioned sounds go through the global emitter.
 * Volumes are kept unscaled here and sent as global parameters. The install functions put the
 * Aural classes over the generic ones in the factory registry, which Init relies on when it
 * creates its listener and emitter by generic type.
 */
#include "audio/aural/aural_sound_player.h"

#include "audio/aural/aural_audio_input.h"
#include "audio/aural/aural_bank.h"
#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_result.h"
#include "audio/aural/aural_sound.h"
#include "audio/aural/aural_sound_emitter.h"
#include "audio/aural/aural_sound_listener.h"
#include "audio/aural/aural_watches.h"
#include "audio/stub_backend.h"
#include "containers/error.h"
#include "containers/presence_tagged.h"
#include "engine/soundengine/core/sound_engine.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "resource/factory_installer.h"
#include "resource/factory_registry.h"
#include "resource/resource_type_install.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAuralSoundPlayer)

namespace
{
AuralVrAudioHook g_vrHook = nullptr;

// The sound-engine id of a parameter name.
u32 Symbol(const char* name)
{
    return AU::SoundEngine::GetIDFromString(name);
}

// A ramp in seconds as the sound engine's milliseconds.
i32 RampMs(f32 seconds)
{
    // Adding 0.5 before the cast rounds to the nearest millisecond: 0.1 s gives 100.5 and so 100,
    // while 0.0004 s gives 0.9 and so 0. Zero and negative ramps give 0.
    return seconds > 0.0f ? static_cast<i32>(seconds * 1000.0f + 0.5f) : 0;
}

// The installers live on the heap so that InstallAuralBackEnd and UninstallAuralBackEnd decide
// their lifetime, not static construction and destruction. A null pointer means that override is
// not installed.
struct SAuralOverrides
{
    CFactoryOverrideInstaller<CAuralSound, CSound>* sound = nullptr;
    CFactoryOverrideInstaller<CAuralSoundEmitter, CSoundEmitter>* emitter = nullptr;
    CFactoryOverrideInstaller<CAuralSoundPlayer, CSoundPlayer>* player = nullptr;
    CFactoryOverrideInstaller<CAuralSoundListener, CSoundListener>* listener = nullptr;
    CFactoryOverrideInstaller<CAuralAudioInputCallbackRegistry, CAudioInputCallbackRegistry>* inputs = nullptr;
};
SAuralOverrides g_overrides;
CAllocator* g_overridesAllocator = nullptr;
} // namespace

// The hook is read only inside Init, just before the sound engine starts, so setting it later has
// no effect on an engine already running.
void SetAuralVrAudioHook(AuralVrAudioHook hook)
{
    g_vrHook = hook;
}

CAuralSoundPlayer::~CAuralSoundPlayer()
{
    // A set m_host means Init got at least as far as making the host and no Shutdown has finished
    // since. A destructor cannot return the error code, so it is logged.
    if (m_host)
        ReportError(Shutdown(), kLogError);
}

// Bit 0 is tested first and wins when both bits are set: a word of 3 gives 0x3, not 0x60F. A
// result of 0 tells Init to leave the channel configuration as it is.
u32 CAuralSoundPlayer::OutputMaskFor(u32 settingsWord)
{
    if (settingsWord & 0x1)
        return 0x3;
    if (settingsWord & 0x2)
        return 0x60F;
    return 0;
}

ErrCode CAuralSoundPlayer::Init(const SSoundPlayerSettings& settings)
{
    // The generic part runs before the check for a running host, so a second Init still passes its
    // settings to CSoundPlayer.
    if (const ErrCode code = CSoundPlayer::Init(settings); code != kOk)
        return code;
    if (m_host)
        return kOk; // a second Init keeps the running sound engine
    // The host, made from the thread's allocator and known to the other Aural classes.
    m_host = NewWith<CAuralEngine>(GetCurrentAllocator());
    if (!m_host)
        return ZYR_RAISE(kCodeError, "Aural: no memory for the sound engine host");
    // The host is published before the listener and the emitter are created below, because the
    // Aural classes reach it through GetAuralEngine. From here on a failing step returns without
    // undoing the earlier ones; m_host is set, so the destructor's Shutdown takes down what
    // exists.
    SetAuralEngine(m_host);
    if (const ErrCode code = m_host->Init(); code != kOk)
        return code;
    AuEngineInitSettings init{};
    AuEnginePlatformSettings platform{};
    AU::SoundEngine::GetDefaultInitSettings(&init);
    AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
    init.mainOutput.channelConfig = 0;
    static_cast<void>(m_host->SetInitSettings(&init, &platform));
    // The low 12 bits are kept and the speaker mask goes above them: with a configuration of 0,
    // mask 0x3 gives 0x3000 and mask 0x60F gives 0x60F000. This follows SetInitSettings so that
    // the mask is applied to the settings as the host left them.
    if (const u32 mask = OutputMaskFor(settings.flags))
        init.mainOutput.channelConfig = (init.mainOutput.channelConfig & 0xFFFu) | (mask << 12);
    // The hook comes last before the start, so it sees the final settings and its changes reach
    // AU::SoundEngine::Init.
    if (g_vrHook)
        g_vrHook(&init, &platform);
    if (const AuResult result = AU::SoundEngine::Init(&init, &platform); result != kAuSuccess)
        return ZYR_AURAL_RESULT("AU::SoundEngine::Init(&initSettings, &platformInitSettings)", result);
    if (const AuResult result = AuralMusicEngineInit(); result != kAuSuccess)
        return ZYR_AURAL_RESULT("AU::MusicEngine::Init(&musicinit)", result);
    if (const ErrCode code = m_host->RegisterPlugins(); code != kOk)
        return code;
    // The player's own listener 7 hears without spatialization; the global emitter is heard by it alone.
    CFactoryRegistry* registry = GetFactoryRegistry();
    // The registry is asked for the generic listener type; the override from InstallAuralBackEnd
    // is what makes the result a CAuralSoundListener. The kind check below guards the static_cast,
    // and an object of another kind is destroyed before the error is raised.
    CPresence* listener = registry ? registry->Create(CNode3D::kTypeSymbol, CSoundListener::kTypeSymbol) : nullptr;
    if (!listener || !listener->IsKindOf(CNode3D::kTypeSymbol, CAuralSoundListener::kTypeSymbol))
    {
        if (listener)
            DestroyPresence(listener);
        return ZYR_RAISE(kCodeError, "Aural: the sound player's listener could not be made");
    }
    m_listener = static_cast<CAuralSoundListener*>(listener);
    m_listenerHandle = m_listener->GetHandle();
    // The index must be set before spatialization is turned off, since a new listener holds index
    // -1 and the sound engine is told about a listener by its index.
    m_listener->UseFixedIndex();
    ZYR_AURAL_REPORT(m_listener->DisableSpatialization());
    CPresence* emitter = registry->Create(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol);
    if (!emitter || !emitter->IsKindOf(CNode3D::kTypeSymbol, CAuralSoundEmitter::kTypeSymbol))
    {
        if (emitter)
            DestroyPresence(emitter);
        return ZYR_RAISE(kCodeError, "Aural: the sound player's global emitter could not be made");
    }
    m_globalEmitter = static_cast<CAuralSoundEmitter*>(emitter);
    m_globalHandle = m_globalEmitter->GetHandle();
    m_globalEmitter->SetOwner(this, nullptr);
    m_globalEmitter->SetupDefault();
    if (const AuResult result = AU::SoundEngine::SetPanningRule(m_speakers != 0 ? 0 : 1, 32, 0); result != kAuSuccess)
        return ZYR_AURAL_RESULT("AU::SoundEngine::SetPanningRule(rule)", result);
    // The banks of archives loaded from now on go into the sound engine.
    m_banks = NewWith<CAuralBankList>(GetCurrentAllocator());
    // Without memory for the bank list Init carries on, and Banks() stays null.
    if (m_banks)
        m_banks->Register();
    // Reset has to precede the first Watch, because it gives each record the slot number that
    // Watch uses as an index. It also precedes the callback, so the first poll finds an empty
    // table.
    AuralParameterWatches().Reset();
    if (const AuResult result = AU::SoundEngine::RegisterGlobalCallback(&AuralGlobalCallback); result != kAuSuccess)
        return ZYR_AURAL_RESULT("AU::SoundEngine::RegisterGlobalCallback(AuralGlobalCallback)", result);
    m_callbackRegistered = true;
    return kOk;
}

ErrCode CAuralSoundPlayer::Shutdown()
{
    // The callback goes first, so that the audio thread no longer polls the watches while the rest
    // is taken down. When unregistering fails the flag stays set, and a later Shutdown tries
    // again.
    if (m_callbackRegistered)
    {
        // A sound engine that keeps the callback keeps running: nothing else is taken down.
        if (const AuResult result = AU::SoundEngine::UnregisterGlobalCallback(&AuralGlobalCallback);
            result != kAuSuccess)
            return ZYR_AURAL_RESULT("AU::SoundEngine::UnregisterGlobalCallback(AuralGlobalCallback)", result);
        m_callbackRegistered = false;
    }
    AuralParameterWatches().Clear();
    // The generic result is held back and returned at the end, so a failure there does not stop
    // the teardown of the sound engine.
    const ErrCode generic = CSoundPlayer::Shutdown();
    // The list is unregistered before it is cleared, so no newly loaded archive can add a bank in
    // between. This happens while the sound engine has not been terminated yet.
    if (m_banks)
    {
        m_banks->Unregister();
        m_banks->Clear();
        DeleteWith(GetCurrentAllocator(), m_banks);
        m_banks = nullptr;
    }
    if (AU::SoundEngine::IsInitialized())
        AU::SoundEngine::StopAll(kAuGlobalGameObject);
    // Resolving through the handle keeps an emitter that was already destroyed elsewhere from
    // being destroyed twice; the listener below is treated the same way.
    if (CAuralSoundEmitter* emitter = ResolveGlobalEmitter())
    {
        emitter->Deactivate();
        DestroyPresence(emitter);
    }
    m_globalHandle = SPresenceHandle{};
    m_globalEmitter = nullptr;
    if (CAuralSoundListener* listener = ResolveListener())
    {
        listener->Deactivate();
        DestroyPresence(listener);
    }
    m_listenerHandle = SPresenceHandle{};
    m_listener = nullptr;
    if (m_host)
    {
        // After an Init that failed early the host can exist without a running sound engine, hence
        // the check. The music engine was started after the sound engine and so ends before it.
        if (AU::SoundEngine::IsInitialized())
        {
            AuralMusicEngineTerm();
            AU::SoundEngine::Term();
        }
        static_cast<void>(m_host->Term());
        DeleteWith(GetCurrentAllocator(), m_host);
        // The published pointer is cleared only when it is this player's host, so a host published
        // by another player stays in place.
        if (GetAuralEngine() == m_host)
            SetAuralEngine(nullptr);
        m_host = nullptr;
    }
    return generic;
}

// The resolved pointer is written back, so the methods that test m_globalEmitter directly see null
// once a resolve has found the emitter gone.
CAuralSoundEmitter* CAuralSoundPlayer::ResolveGlobalEmitter()
{
    // Without a tag table the handle cannot be checked; the pointer is the player's own until Shutdown.
    if (m_globalEmitter && m_globalHandle.tag != kNoTag)
        m_globalEmitter = static_cast<CAuralSoundEmitter*>(ResolvePresenceHandle(m_globalHandle));
    return m_globalEmitter;
}

CAuralSoundListener* CAuralSoundPlayer::ResolveListener()
{
    if (m_listener && m_listenerHandle.tag != kNoTag)
        m_listener = static_cast<CAuralSoundListener*>(ResolvePresenceHandle(m_listenerHandle));
    return m_listener;
}

u64 CAuralSoundPlayer::GlobalObject() const
{
    return m_globalEmitter ? m_globalEmitter->GetEngineObjectId() : 0u;
}

// The emitter's sounds are updated before Render, so commands they issue go out with the same
// frame. An error from the generic update skips both.
ErrCode CAuralSoundPlayer::Update(f32 seconds)
{
    if (const ErrCode code = CSoundPlayer::Update(seconds); code != kOk)
        return code;
    if (CAuralSoundEmitter* emitter = ResolveGlobalEmitter())
        emitter->UpdateSounds();
    return Render();
}

// A sound engine that is not running counts as success, so Update can be called before Init and
// after Shutdown without raising errors.
ErrCode CAuralSoundPlayer::Render()
{
    if (!m_host || !AU::SoundEngine::IsInitialized())
        return kOk;
    return ZYR_AURAL_RESULT("AU::SoundEngine::RenderAudio()", AU::SoundEngine::RenderAudio());
}

void CAuralSoundPlayer::SetContentVariant(u32 index)
{
    CSoundPlayer::SetContentVariant(index);
    if (m_host)
        m_host->SetRecordedVariant(index);
}

// Makes the same choice as Init: a nonzero m_speakers selects rule 0, zero selects rule 1. A
// failure is only reported, as there is no result to return.
void CAuralSoundPlayer::ApplyPanningRule()
{
    if (AU::SoundEngine::IsInitialized())
        ZYR_AURAL_REPORT(AU::SoundEngine::SetPanningRule(m_speakers != 0 ? 0 : 1, 32, 0));
}

u32 CAuralSoundPlayer::PostEvent(u32 eventId)
{
    return AU::SoundEngine::IsInitialized() ? AU::SoundEngine::PostEvent(eventId, 0) : 0u;
}

// The event itself does the work in the sound engine: its id is posted like any other once the
// generic player has handled the call. Resume works the same way with its own event.
void CAuralSoundPlayer::Pause(u32 eventId)
{
    CSoundPlayer::Pause(eventId);
    PostEvent(eventId);
}

void CAuralSoundPlayer::Resume(u32 eventId)
{
    CSoundPlayer::Resume(eventId);
    PostEvent(eventId);
}

SSoundEntry* CAuralSoundPlayer::PlayGlobal(u32 eventId, f32 fadeSeconds, u32 a, u32 b, u32 c)
{
    CAuralSoundEmitter* emitter = ResolveGlobalEmitter();
    if (!emitter)
        return nullptr;
    SSoundEntry* entry = emitter->CreateSound(eventId, 1);
    if (!entry)
        return nullptr;
    // The three arguments are passed on as signed values, so 0xFFFFFFFF arrives as -1.
    entry->object->Start(fadeSeconds, static_cast<i32>(a), static_cast<i32>(b), static_cast<i32>(c));
    return entry;
}

u64 CAuralSoundPlayer::GetGlobalSoundCount()
{
    CAuralSoundEmitter* emitter = ResolveGlobalEmitter();
    return emitter ? emitter->Sounds().Count() : 0u;
}

// The output is zeroed first, so the caller reads 0 when the sound engine is not running.
void CAuralSoundPlayer::GetState(u32* state, u32 group)
{
    *state = 0;
    if (AU::SoundEngine::IsInitialized())
        ZYR_AURAL_REPORT(AU::SoundEngine::GetState(group, state));
}

// Unlike PostEvent this goes through the host, which returns an error code that can be logged. The
// playing id is dropped; the caller learns only whether the post succeeded.
bool CAuralSoundPlayer::TryPostEvent(u32 eventId)
{
    if (!m_host)
        return false;
    u32 playing = 0;
    const ErrCode code = m_host->PostEvent(eventId, 0, 0, nullptr, nullptr, 0, &playing);
    if (code != kOk)
        ReportError(code, kLogError);
    return code == kOk;
}

i32 CAuralSoundPlayer::PostGlobalEvent(u32 eventId, u32 startOffsetMs)
{
    if (eventId == 0 || !m_globalEmitter)
        return 0;
    return m_globalEmitter->PostOneShot(eventId, startOffsetMs) ? 1 : 0;
}

// Parameter id 0 is refused, as is a call while the sound engine is not running. In both cases
// nothing is sent or queued for later.
bool CAuralSoundPlayer::SetGlobalParameter(u32 parameter, f32 value, f32 rampSeconds)
{
    if (parameter == 0 || !AU::SoundEngine::IsInitialized())
        return false;
    return ZYR_AURAL_REPORT(
        AU::SoundEngine::SetGameParamValue(parameter, value, kAuGlobalGameObject, RampMs(rampSeconds)));
}

bool CAuralSoundPlayer::ResetGlobalParameter(u32 parameter, f32 rampSeconds)
{
    if (parameter == 0 || !AU::SoundEngine::IsInitialized())
        return false;
    return ZYR_AURAL_REPORT(AU::SoundEngine::ResetGameParamValue(parameter, kAuGlobalGameObject, RampMs(rampSeconds)));
}

bool CAuralSoundPlayer::SetState(u32 group, u32 state)
{
    return AU::SoundEngine::IsInitialized() && ZYR_AURAL_REPORT(AU::SoundEngine::SetState(group, state));
}

bool CAuralSoundPlayer::SetGlobalSwitch(u32 group, u32 state)
{
    return m_globalEmitter && m_globalEmitter->SetSwitch(group, state);
}

void CAuralSoundPlayer::GetGlobalSwitch(u32* state, u32 group)
{
    *state = 0;
    if (m_globalEmitter)
        m_globalEmitter->GetSwitch(state, group);
}

bool CAuralSoundPlayer::ResetGlobalSwitch(u32 group)
{
    return m_globalEmitter && m_globalEmitter->ResetSwitch(group);
}

bool CAuralSoundPlayer::SetGlobalEmitterParameter(u32 parameter, f32 value, f32 rampSeconds)
{
    return m_globalEmitter && m_globalEmitter->SetParameter(parameter, value, rampSeconds);
}

bool CAuralSoundPlayer::ResetGlobalEmitterParameter(u32 parameter, f32 rampSeconds)
{
    return m_globalEmitter && m_globalEmitter->ResetParameter(parameter, rampSeconds);
}

bool CAuralSoundPlayer::PostGlobalTrigger(u32 trigger)
{
    return m_globalEmitter && m_globalEmitter->PostTrigger(trigger);
}

// The member keeps the unscaled volume, so the getter returns what was set while the sound engine
// receives the product: volume 0.8 at scale 0.5 sends 0.4, over a ramp of 100 ms. The other three
// volume setters follow the same pattern.
void CAuralSoundPlayer::SetMasterVolume(f32 volume)
{
    m_master = volume;
    SetGlobalParameter(Symbol("MasterVolume"), volume * m_scale, 0.1f);
}

void CAuralSoundPlayer::SetMusicVolume(f32 volume)
{
    m_music = volume;
    SetGlobalParameter(Symbol("Settings_Music_Volume"), volume * m_scale, 0.1f);
}

void CAuralSoundPlayer::SetFxVolume(f32 volume)
{
    m_fx = volume;
    SetGlobalParameter(Symbol("Settings_SFX_Volume"), volume * m_scale, 0.1f);
}

void CAuralSoundPlayer::SetVoiceVolume(f32 volume)
{
    m_voice = volume;
    SetGlobalParameter(Symbol("Settings_Voice_Volume"), volume * m_scale, 0.1f);
}

void CAuralSoundPlayer::SetVolumeScale(f32 scale)
{
    // Only the master volume is sent again; the others keep the scale they were last sent with.
    m_scale = scale;
    // The ramp of 0 makes the new scale take effect without a fade, unlike the volume setters.
    SetGlobalParameter(Symbol("MasterVolume"), scale * m_master, 0.0f);
}

void CAuralSoundPlayer::ResetAudioSettings()
{
    CSoundPlayer::ResetAudioSettings();
    // The panning rule follows the generic reset so that it uses m_speakers as that reset left it.
    // The volumes below go out times the current m_scale: at scale 0.5 each parameter receives
    // 0.5.
    ApplyPanningRule();
    SetMasterVolume(1.0f);
    SetMusicVolume(1.0f);
    SetVoiceVolume(1.0f);
    SetFxVolume(1.0f);
}

bool CAuralSoundPlayer::IsParameterWatchValid(SParameterWatch watch)
{
    return AuralParameterWatches().IsValid(watch);
}

// A 32-bit -1 is widened to the 64-bit -1 that stands for the global value; any other id is
// zero-extended, so 5 stays 5.
void CAuralSoundPlayer::WatchParameter(SParameterWatch* out, u32 parameter, u32 objectId)
{
    *out = AuralParameterWatches().Watch(parameter, objectId == 0xFFFFFFFFu ? ~0ull : u64{objectId});
}

void CAuralSoundPlayer::UnwatchParameter(SParameterWatch watch)
{
    AuralParameterWatches().Unwatch(watch);
}

bool CAuralSoundPlayer::GetWatchedParameter(SParameterWatch watch, f32* value)
{
    return AuralParameterWatches().Get(watch, value);
}

void InstallAuralBackEnd()
{
    InstallSoundFactories();
    // The allocator is remembered because the uninstall may run while another one is current, and
    // the installers must return to the one they came from. The generic factories are installed
    // first, since the overrides replace them.
    CAllocator* allocator = g_overridesAllocator = GetCurrentAllocator();
    g_overrides.sound = NewWith<CFactoryOverrideInstaller<CAuralSound, CSound>>(allocator);
    g_overrides.emitter = NewWith<CFactoryOverrideInstaller<CAuralSoundEmitter, CSoundEmitter>>(allocator);
    g_overrides.player = NewWith<CFactoryOverrideInstaller<CAuralSoundPlayer, CSoundPlayer>>(allocator);
    g_overrides.listener = NewWith<CFactoryOverrideInstaller<CAuralSoundListener, CSoundListener>>(allocator);
    g_overrides.inputs =
        NewWith<CFactoryOverrideInstaller<CAuralAudioInputCallbackRegistry, CAudioInputCallbackRegistry>>(allocator);
    InstallFactoryOf<CAuralSoundBankResource>();
    RegisterTypesOf<CAuralSoundBankResource>();
}

void UninstallAuralBackEnd()
{
    CAllocator* allocator = g_overridesAllocator;
    // Takes the slot's address so that it can null the pointer after the delete; a slot that is
    // already null is skipped. The auto parameter lets one lambda serve the five installer types.
    auto drop = [allocator](auto** slot)
    {
        if (*slot)
            DeleteWith(allocator, *slot);
        *slot = nullptr;
    };
    UninstallFactoryOf<CAuralSoundBankResource>();
    // The overrides are removed in reverse order of installation, and the generic factories
    // beneath them go last.
    drop(&g_overrides.inputs);
    drop(&g_overrides.listener);
    drop(&g_overrides.player);
    drop(&g_overrides.emitter);
    drop(&g_overrides.sound);
    UninstallSoundFactories();
}
} // namespace NZyrEngine
