// One game frame of sound work: the positions of 1,024 emitters, 64 one-shot posts (a 20 ms tone) and 64 stops,
// then one audio frame of 1,024 samples rendered on the calling thread. Ours: Aural emitters over the sound engine (its
// audio thread off, so the render runs in the frame). The peer: OpenAL Soft with 1,024 sources on a loopback device.
#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_sound_emitter.h"
#include "audio/aural/aural_sound_player.h"
#include "containers/error_db.h"
#include "containers/presence_tagged.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "nodes/scene_container.h"
#include "resource/factory_registry.h"
#include "tools/bank_writer/bank_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#if ZYR_HAVE_OPENAL
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;
// 1,024 is a whole multiple of 64, so the posts go round the emitters in 16 frames. Keep it a
// multiple: a group that started at any other index could run past the end of the emitter array.
constexpr u32 kEmitters = 1024;
constexpr u32 kPostsPerFrame = 64;

// Everything the emitters need is built by hand before the timed loop and taken down after it in
// roughly the reverse order. Only the position updates, stops, posts and the render are inside the
// measured loop.
void BM_AuralFrame(benchmark::State& state)
{
    // SDL reads this variable when its audio starts, so it has to be set before the sound engine
    // is initialised.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CErrorDb* errors = CreateThreadErrorDb();
    AttachPresenceReg();
    CFactoryRegistry registry;
    SetFactoryRegistry(&registry);
    CSceneContainer container;
    static_cast<void>(container.Init());
    SetSceneContainer(&container);
    // The back-end goes in before the first Create below, whose result is cast to the Aural
    // emitter class without a check.
    InstallAuralBackEnd();
    {
        CAuralEngine host;
        SetAuralEngine(&host);
        static_cast<void>(host.Init());
        AuEngineInitSettings init{};
        AuEnginePlatformSettings platform{};
        AU::SoundEngine::GetDefaultInitSettings(&init);
        AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
        static_cast<void>(host.SetInitSettings(&init, &platform));
        // These overrides come after both the defaults and the host's own settings, so neither can
        // replace them, and before Init, which takes the result.
        init.audioThread = 0;
        init.bankThread = 0;
        init.mainOutputKind = kAuOutputTimer;
        AU::SoundEngine::Init(&init, &platform);
        static_cast<void>(host.RegisterPlugins());
        const u32 event = BW::NameId("Play_Blip");
        // The ids form a chain: the event names action 60, the action plays sound 50, and the
        // sound takes media 0x7979 and goes out on bus 10. The media size must fit the tone: 20 ms
        // of 16-bit mono at 48 kHz is 1,920 bytes, and 44 bytes of header make 1,964.
        BW::CAlignedBank bank =
            BW::CBankBuilder()
                .Header(0x4545, BW::kBankVersion, 0)
                .Media({{0x7979, BW::ToneWave(440.0f, 20)}})
                .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                            {BW::kItemSound,
                             BW::SoundPayload(
                                 {.id = 50, .sourceId = 0x7979, .mediaSize = 1964, .outputBus = 10, .properties = {}})},
                            {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x4545)})},
                            {BW::kItemEvent, BW::EventPayload(event, {60})}})
                .Aligned();
        static_cast<void>(host.LoadBank(bank.Data(), bank.Size(), 0x4545));
        // One render ahead of the loop keeps the work of the very first audio frame out of the
        // measurement.
        AU::SoundEngine::RenderAudio();
        std::vector<CAuralSoundEmitter*> emitters;
        for (u32 i = 0; i < kEmitters; ++i)
        {
            auto* emitter =
                static_cast<CAuralSoundEmitter*>(registry.Create(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol));
            emitter->Setup(nullptr, 0, 1);
            emitters.push_back(emitter);
        }
        CMatrix34 world{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
        u32 frame = 0;
        for (auto _ : state)
        {
            for (u32 i = 0; i < kEmitters; ++i)
            {
                // The emitters stand on a 32 by 32 grid that drifts 0.01 along x each frame.
                // Emitter 33 starts at x 1, z 1. Elements 9 to 11 of the matrix hold the
                // translation.
                world.m[9] = static_cast<f32>(i % 32) + 0.01f * static_cast<f32>(frame);
                world.m[11] = static_cast<f32>(i / 32);
                emitters[i]->SubmitTransform(world);
            }
            // The last frame's one-shots stop, this frame's start.
            const u32 first = (frame * kPostsPerFrame) % kEmitters;
            // Adding kEmitters first keeps the unsigned subtraction from wrapping below zero.
            // Frame 0 gives first 0 and previous 960, frame 1 gives 64 and 0. In frame 0 the stops
            // therefore go to emitters that have not posted yet.
            const u32 previous = (first + kEmitters - kPostsPerFrame) % kEmitters;
            for (u32 i = 0; i < kPostsPerFrame; ++i)
            {
                AU::SoundEngine::ExecuteActionOnEvent(event, AuActionOnEventType_Stop,
                                                      emitters[previous + i]->GetEngineObjectId());
                emitters[first + i]->PostOneShot(event, 0);
            }
            AU::SoundEngine::RenderAudio();
            ++frame;
        }
        // The count is read while the emitters and the sound engine still exist, so it shows the
        // voices left after the last frame.
        state.counters["voices"] = static_cast<f64>(CAuLowerEngine::VoiceCount());
        for (CAuralSoundEmitter* emitter : emitters)
        {
            emitter->Deactivate();
            DestroyPresence(emitter);
        }
        // The sound engine stops while the bank's memory is still alive, since the bank is a local
        // of this block and goes at its end.
        AU::SoundEngine::Term();
        static_cast<void>(host.Term());
        SetAuralEngine(nullptr);
    }
    UninstallAuralBackEnd();
    SetSceneContainer(nullptr);
    container.Shutdown();
    SetFactoryRegistry(nullptr);
    DetachPresenceReg();
    ReleaseThreadErrorDb();
    static_cast<void>(errors);
}
BENCHMARK(BM_AuralFrame)->Unit(benchmark::kMicrosecond);

#if ZYR_HAVE_OPENAL
// The peer repeats the same grid, drift and rotation of starts and stops, so that the two timings
// can be compared. A change to the load above has to be made here as well.
void BM_OpenALFrame(benchmark::State& state)
{
    // The loopback calls belong to an extension, so they are looked up at run time and may be
    // null.
    auto openLoopback =
        reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    ALCdevice* device = openLoopback ? openLoopback(nullptr) : nullptr;
    if (!device || !render)
    {
        state.SkipWithError("no loopback device");
        return;
    }
    // The list is made of key and value pairs and ends with a single 0. Rate, channels and sample
    // type decide what the render call writes, so they must agree with the output buffer below.
    const ALCint attributes[] = {ALC_FREQUENCY,
                                 48000,
                                 ALC_FORMAT_CHANNELS_SOFT,
                                 ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT,
                                 ALC_MONO_SOURCES,
                                 kEmitters,
                                 ALC_STEREO_SOURCES,
                                 0,
                                 0};
    ALCcontext* context = alcCreateContext(device, attributes);
    alcMakeContextCurrent(context);
    // 960 samples at 48,000 Hz are 20 ms, and the peak of 16,384 is half of the 16-bit range.
    std::vector<i16> tone(960);
    for (u32 i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<i16>(16384.0 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, tone.data(), static_cast<ALsizei>(tone.size() * 2), 48000);
    std::vector<ALuint> sources(kEmitters);
    alGenSources(static_cast<ALsizei>(kEmitters), sources.data());
    for (ALuint source : sources)
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    // Two channels of 1,024 float samples, matching the stereo float format the device was given.
    std::vector<f32> out(2 * 1024);
    u32 frame = 0;
    for (auto _ : state)
    {
        for (u32 i = 0; i < kEmitters; ++i)
            alSource3f(sources[i], AL_POSITION, static_cast<f32>(i % 32) + 0.01f * static_cast<f32>(frame), 0.0f,
                       static_cast<f32>(i / 32));
        const u32 first = (frame * kPostsPerFrame) % kEmitters;
        const u32 previous = (first + kEmitters - kPostsPerFrame) % kEmitters;
        for (u32 i = 0; i < kPostsPerFrame; ++i)
        {
            // One frame renders 1,024 samples and the tone has 960, so a source has normally run
            // out by the time it is stopped. Stopping a source that never played is allowed and
            // does nothing.
            alSourceStop(sources[previous + i]);
            alSourcePlay(sources[first + i]);
        }
        render(device, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
        ++frame;
    }
    // Sources go before the buffer, because OpenAL refuses to delete a buffer that is still
    // attached to a source. In the same way the context is made non-current before it is
    // destroyed.
    alDeleteSources(static_cast<ALsizei>(kEmitters), sources.data());
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
BENCHMARK(BM_OpenALFrame)->Unit(benchmark::kMicrosecond);
#endif
} // namespace
} // namespace NZyrEngine
