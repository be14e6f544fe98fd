/*
 * Runs the lower audio engine against fake sinks and a test clock, and checks pool setup, output
 * devices, sink recovery, one voice's output and capture to disk. Most tests call Init or
 * InitWithFactory first, then steer a SinkControl and AuEngine().frameCount, and read the outcome
 * from the device list, the control's counters or the captured files. CountBuffersToRender is
 * where a lost sink is noticed, replaced by a dummy or made again, so the tests set the frame
 * count just before calling it. Engine, listeners and devices are global state, which makes the
 * order of calls inside a test matter.
 */
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/listener.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/tests/bounded_wait.h"
#include "engine/soundengine/tests/pool_fixture.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace NZyrEngine
{
// Named, not anonymous: the unity build puts this file beside the sink tests' own helpers.
namespace NLowerEngineTest
{
TEST_F(LowerEngineTest, InitMakesASixteenMebibytePoolForSmallSizesAndADummyMainDevice)
{
    // A size of 64 is far below what the checks on reservedBytes accept, so they pass only if Init
    // puts 16 MiB in place of a small setting.
    AuEngine().platform.lowerEnginePoolSize = 64;
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(g_auLowerEnginePool, &stats);
    EXPECT_GT(stats.reservedBytes, 15u << 20); // 16 MiB less the heap's own records
    EXPECT_LE(stats.reservedBytes, 16u << 20);
    CAuOutputDevice* main = CAuOutputDevice::Head();
    ASSERT_NE(main, nullptr);
    // A key holds the output type in its low 32 bits and the device id in its high 32 bits, so the
    // main device is type 32 with id 0. The listeners checked at the end of this test carry the
    // same key.
    EXPECT_EQ(main->Key(), 32u);
    EXPECT_TRUE(main->IsMain());
    EXPECT_EQ(main->State(), EAuDeviceState::Dummy);
    EXPECT_EQ(main->OutputFlags(), 0x28u);
    EXPECT_EQ(main->Layout(), AuStandardLayout(0x3)); // a layout of no channels plays stereo
    EXPECT_EQ(AuEngine().settings.mainOutput.channelConfig, AuStandardLayout(0x3));
    EXPECT_EQ(CAuLowerEngine::WaitSink(), main->Sink());
    for (u32 i = 0; i < kAuListenerCount; ++i)
        EXPECT_EQ(AuListeners()[i].outputKey, 32u);
}

TEST_F(LowerEngineTest, InitWithoutTheStreamManagerCreatesNothing)
{
    // Init needs the stream manager, so taking it away makes Init fail before there is a pool or a
    // device.
    CAuStreamMgr::Instance()->Destroy();
    EXPECT_EQ(CAuLowerEngine::Init(), kAuFail);
    EXPECT_EQ(g_auLowerEnginePool, kAuNoPool);
    EXPECT_EQ(CAuOutputDevice::Head(), nullptr);
    // The manager is shared by the whole process, so the test puts back the one it destroyed.
    ASSERT_NE(CAuStreamMgr::Create(), nullptr);
}

TEST_F(LowerEngineTest, DummyOnlyEngineCountsNothingAndTheKeepAliveThreadWakesOncePerPeriod)
{
    SysEventHandle wake{};
    ASSERT_TRUE(CSysEvent::Create(&wake, false, false));
    // The pipeline gets the event before Init, so that it is in place before the keep-alive thread
    // can run.
    AuLowerEnginePipeline()->setWakeEvent(&wake);
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    // With just a dummy sink there is nothing real to feed, so the count is 0, and this same call
    // is what turns keep-alive on.
    EXPECT_EQ(CAuLowerEngine::CountBuffersToRender(), 0u);
    ASSERT_TRUE(CAuLowerEngine::KeepAliveOn());
    EXPECT_EQ(AuLowerEnginePipeline()->timerMode().timerMode, 1);
    // Already on: the next count keeps the mode and reports what the dummy sink could take.
    CAuLowerEngine::CountBuffersToRender();
    EXPECT_TRUE(CAuLowerEngine::KeepAliveOn());

    // The thread may have woken already, so the test compares against a starting count and not
    // against zero.
    const u64 before = CAuLowerEngine::KeepAliveWakes();
    g_now += 21; // one buffer period of the test clock
    // The wakes happen on another thread, so the test polls in real time for what the test clock
    // has made due.
    ASSERT_TRUE(AuWaitUntil([&] { return CAuLowerEngine::KeepAliveWakes() >= before + 1; }, [] { CThread::Sleep(1); }));
    g_now += 42; // two more
    // The clock has now moved 21 + 42 = 63, three periods of 21, so three wakes are due in total.
    // This wait proves at least three; the short sleep and the equality check after it prove there
    // is no fourth.
    ASSERT_TRUE(AuWaitUntil([&] { return CAuLowerEngine::KeepAliveWakes() >= before + 3; }, [] { CThread::Sleep(1); }));
    CThread::Sleep(5);
    EXPECT_EQ(CAuLowerEngine::KeepAliveWakes(), before + 3); // the clock stands: no more wakes
    // A timeout of 0 only polls, so the keep-alive thread must have signalled the event already.
    EXPECT_EQ(CSysEvent::Wait(&wake, 0), kWaitSignalled);
    // Term has to come before Close: the keep-alive thread signals this event, which also lives on
    // the test's stack, and must be finished with it first.
    CAuLowerEngine::Term();
    EXPECT_FALSE(CAuLowerEngine::KeepAliveOn());
    CSysEvent::Close(&wake);
}

TEST_F(LowerEngineTest, FactorySinkSetsTheFrameCountAndGetsEachFrame)
{
    SinkControl& control = m_sinkControl;
    InitWithFactory(control);
    CAuOutputDevice* main = CAuOutputDevice::Head();
    EXPECT_EQ(main->State(), EAuDeviceState::Real);
    EXPECT_EQ(CAuLowerEngine::WaitSink(), nullptr); // a factory's sink doesn't pace the audio thread
    // The engine asks the factory's sink how many buffers it can take, so the count follows this
    // number directly and a real sink keeps the keep-alive mode off.
    control.freeBuffers = 3;
    EXPECT_EQ(CAuLowerEngine::CountBuffersToRender(), 3u);
    EXPECT_FALSE(CAuLowerEngine::KeepAliveOn());

    // A frame with a mix hands the sink the interleaved ramp; a frame without one submits silence.
    static f32 planes[2][1024];
    for (u32 i = 0; i < 1024; ++i)
    {
        planes[0][i] = 0.5f;
        planes[1][i] = -0.25f;
    }
    // The hook is a plain function pointer with a void* argument, so the lambda can't capture.
    // That is why the planes are static.
    CAuLowerEngine::SetFrameHook(
        [](void*) {
            // One pointer describes both channels: they lie one after the other, so the right
            // channel starts 1024 samples after the left.
            AuPluginBuffer buffer{&planes[0][0], AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
            CAuOutputDevice::Head()->TakeMix(buffer, {1.0f, 1.0f});
        },
        nullptr);
    // Set before the first Render, so that this frame carries the whole change of gain.
    main->SetOutputGain(0.5f);
    Render();
    // Without the hook nothing calls TakeMix, so the next frame has no mix and must reach the sink
    // as silence.
    CAuLowerEngine::SetFrameHook(nullptr, nullptr);
    Render();
    // Two frames were rendered but only one had a mix; the silent one is counted in silences and
    // not stored here.
    ASSERT_EQ(control.submitted.size(), 1u);
    // 1024 frames of two interleaved channels make 2048 samples.
    ASSERT_EQ(control.submitted[0].size(), 2048u);
    // The output gain ramps from the previous frame's 1.0 to 0.5.
    EXPECT_FLOAT_EQ(control.submitted[0][0], 0.5f);
    EXPECT_FLOAT_EQ(control.submitted[0][1], -0.25f);
    // Index 2046 is the left sample of the last frame, 1023. A linear ramp has reached 1 - 0.5 *
    // 1023 / 1024 = 0.5005 there, so 0.5 becomes about 0.2502, within the tolerance.
    EXPECT_NEAR(control.submitted[0][2046], 0.25f, 1e-3f);
    EXPECT_EQ(control.silences, 1u);
}

TEST_F(LowerEngineTest, LostSinkIsRecreatedOnlyInTheRetryWindowAndAFailureLeavesADummy)
{
    SinkControl& control = m_sinkControl;
    InitWithFactory(control);
    CAuOutputDevice* main = CAuOutputDevice::Head();
    control.lost = true;
    // Both flags are needed: lost makes the engine drop the sink, and failCreate makes later
    // attempts to build a new one fail.
    control.failCreate = true;
    AuEngine().frameCount = 4; // (frame & 31) >= 4: no retry
    EXPECT_EQ(CAuLowerEngine::CountBuffersToRender(), 0u);
    EXPECT_TRUE(CAuLowerEngine::KeepAliveOn());
    EXPECT_EQ(main->State(), EAuDeviceState::Dummy); // keep-alive moved the device onto a dummy
    EXPECT_EQ(control.terminated, 1u);

    // 35 & 31 is 3, which is below 4, so this frame may try again.
    AuEngine().frameCount = 35; // retry window, but no sink can be made: it stays on a dummy
    CAuLowerEngine::CountBuffersToRender();
    EXPECT_EQ(main->State(), EAuDeviceState::Dummy);
    // The state alone wouldn't show that a sink exists, so the test also checks that the device
    // really holds a dummy.
    EXPECT_EQ(main->Sink()->Kind(), kAuSinkDummy);
    EXPECT_TRUE(CAuLowerEngine::KeepAliveOn());

    control.lost = false;
    control.failCreate = false;
    // 40 & 31 is 8, outside the window, so the recovered device goes unnoticed and created stays
    // at the 1 from InitWithFactory.
    AuEngine().frameCount = 40; // the device is back, but only the retry window may look
    CAuLowerEngine::CountBuffersToRender();
    EXPECT_EQ(control.created, 1u);
    // 64 & 31 is 0, which opens the window again. The sink is made anew in the same call that
    // counts its two free buffers, and keep-alive ends with it.
    AuEngine().frameCount = 64;
    EXPECT_EQ(CAuLowerEngine::CountBuffersToRender(), 2u);
    EXPECT_EQ(control.created, 2u);
    EXPECT_EQ(main->State(), EAuDeviceState::Real);
    EXPECT_FALSE(CAuLowerEngine::KeepAliveOn());
}

TEST_F(LowerEngineTest, DeviceChangeMarksTheMainDeviceLostAndItsSinkIsRecreated)
{
    SinkControl& control = m_sinkControl;
    InitWithFactory(control);
    // 8 & 31 is 8, so the first count after the signal can't recreate the sink.
    AuEngine().frameCount = 8;
    CAuLowerEngine::SignalDeviceChanged();
    // Outside the retry window the lost device doesn't count: keep-alive takes over.
    EXPECT_EQ(CAuLowerEngine::CountBuffersToRender(), 0u);
    EXPECT_EQ(CAuOutputDevice::Head()->State(), EAuDeviceState::Dummy);
    // 32 & 31 is 0, so the retry is allowed, and created rises to 2 because the old sink is
    // replaced and not reused.
    AuEngine().frameCount = 32;
    EXPECT_EQ(CAuLowerEngine::CountBuffersToRender(), 2u);
    EXPECT_EQ(control.created, 2u);
}

TEST_F(LowerEngineTest, StarvationResetsOneDevicePerFrameAfterEightFrames)
{
    SinkControl& first = m_sinkControl;
    SinkControl& second = m_secondSinkControl;
    InitWithFactory(first);
    // The settings carry the factory function together with the pointer to its control, which
    // gives the second device a SinkControl of its own.
    const AuDeviceSettings settings{0, AuStandardLayout(0x3), &MakeRecordingSink, &second};
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 4, 7, 0, nullptr), kAuSuccess);
    // The pointers are fetched once, so Cleared shows that the existing sinks were reset and not
    // swapped for new ones.
    auto* sinkA = static_cast<RecordingSink*>(CAuOutputDevice::Head()->Sink());
    auto* sinkB = static_cast<RecordingSink*>(CAuOutputDevice::Head()->Next()->Sink());
    first.starved = second.starved = true;
    // Render moves the frame count on before it looks for starvation, which is why the recorded
    // frame is 21 and not 20.
    AuEngine().frameCount = 20;
    Render();
    EXPECT_EQ(CAuLowerEngine::LastStarvationFrame(), 21u);
    EXPECT_TRUE(sinkA->Cleared());
    EXPECT_FALSE(sinkB->Cleared()); // looked at in the next frame
    // This is frame 22. The second device gets its turn now, but only one frame has passed since
    // the recorded 21, so the record stays.
    Render();
    EXPECT_TRUE(sinkB->Cleared());
    EXPECT_EQ(CAuLowerEngine::LastStarvationFrame(), 21u); // within 8 frames: not recorded again
}

TEST_F(LowerEngineTest, SpeakerAnglesAreCheckedAndBadOnesKeepTheOldAngles)
{
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    CAuOutputDevice* main = CAuOutputDevice::Head();
    const f32 good[3] = {30.0f, 110.0f, 142.5f};
    ASSERT_EQ(main->SetSpeakerAngles(good, 3, 0.0f), kAuSuccess);
    const f32 falling[3] = {30.0f, 20.0f, 142.5f};
    // A height of 90.5 degrees is refused as an invalid parameter, while angles that fall from one
    // pair to the next give a plain failure. The two results tell the causes apart.
    EXPECT_EQ(main->SetSpeakerAngles(good, 3, 90.5f), kAuInvalidParameter);
    EXPECT_EQ(main->SetSpeakerAngles(falling, 3, 10.0f), kAuFail);
    f32 degrees[3]{};
    // The count goes in as the room in the array and comes back as the number of angles written.
    u32 count = 3;
    // Starts at a value the device can't hold, so the 0 read back proves the height was written.
    // It also shows that the 10 of the failed call wasn't kept.
    f32 height = -1.0f;
    ASSERT_EQ(main->GetSpeakerAngles(degrees, &count, &height), kAuSuccess);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(height, 0.0f);
    // Angles are stored in steps of 1/512 of a circle, rounded to the nearest. 30 degrees is 42.67
    // steps and becomes 43, or 30.23 degrees; 110 is 156.44 and becomes 156; 142.5 is 202.67 and
    // becomes 203.
    EXPECT_NEAR(degrees[0], 43 * 360.0f / 512, 1e-4f);
    EXPECT_NEAR(degrees[1], 156 * 360.0f / 512, 1e-4f);
    EXPECT_NEAR(degrees[2], 203 * 360.0f / 512, 1e-4f);
    EXPECT_EQ(main->Panner().Angles()[1], 156u);
    // One angle given: the other pairs keep theirs.
    const f32 front = 45.0f;
    ASSERT_EQ(main->SetSpeakerAngles(&front, 1, 0.0f), kAuSuccess);
    // 45 * 512 / 360 is exactly 64, in place of the earlier 43.
    EXPECT_EQ(main->Panner().Angles()[0], 64u);
    EXPECT_EQ(main->Panner().Angles()[2], 203u);
}

TEST_F(LowerEngineTest, SecondaryDevicesTakeListenersAndKeepTheirKeyWhenRemoved)
{
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    const AuDeviceSettings settings{0, 0, nullptr, nullptr};
    // Type 32 with id 0 is the key of the main device, which can't be added a second time.
    EXPECT_EQ(CAuOutputDevice::AddSecondary(settings, 32, 0, 0, nullptr), kAuFail);
    // Mask 0x6 has bits 1 and 2 set, so listeners 1 and 2 move to the new device.
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 8, 5, 0x6, nullptr), kAuSuccess);
    EXPECT_EQ(CAuOutputDevice::AddSecondary(settings, 8, 5, 0x1, nullptr), kAuSuccess); // exists: nothing changes
    EXPECT_EQ(CAuOutputDevice::Count(), 2u);
    const u64 key = (u64{5} << 32) | 8;
    // The main device gives up what the secondary device took: 0xFF without 0x6 is 0xF9. Bit 0 is
    // still set, so the repeated call with mask 0x1 moved no listener.
    EXPECT_EQ(CAuOutputDevice::Head()->ListenerMask(), 0xF9u);
    EXPECT_EQ(CAuOutputDevice::Find(key)->ListenerMask(), 0x6u);
    EXPECT_EQ(AuListeners()[1].outputKey, key);
    EXPECT_EQ(AuListeners()[0].outputKey, 32u);
    // A per-player output takes no listeners from the main device.
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, kAuOutputTypePerPlayer, 1, 0x8, nullptr), kAuSuccess);
    EXPECT_EQ(CAuOutputDevice::Head()->ListenerMask(), 0xF9u);
    EXPECT_EQ(AuListeners()[3].outputKey, 32u);

    EXPECT_EQ(CAuOutputDevice::Remove(key), kAuSuccess);
    // The first call took the device out of the list, so there is nothing left to find under this
    // key.
    EXPECT_EQ(CAuOutputDevice::Remove(key), kAuFail);
    // Removal doesn't hand the listeners back: listener 1 still names the removed device, and the
    // main device's mask stays 0xF9.
    EXPECT_EQ(AuListeners()[1].outputKey, key);
    EXPECT_EQ(CAuOutputDevice::Head()->ListenerMask(), 0xF9u);
    // What remains is the main device and the per-player output.
    EXPECT_EQ(CAuOutputDevice::Count(), 2u);
}

// A second of 441 Hz at half scale, 44.1 kHz mono 16-bit PCM.
std::vector<u8> SineMedia()
{
    std::vector<u8> samples(44100 * 2);
    for (u32 k = 0; k < 44100; ++k)
    {
        // 441 Hz at 44100 Hz gives a period of 100 samples. The peak of 16384 is half of 32768; it
        // falls on k = 25, whose bytes are 0x00 and 0x40.
        const i16 v = static_cast<i16>(std::lround(16384.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * k / 44100.0)));
        samples[2 * k] = static_cast<u8>(v);
        samples[2 * k + 1] = static_cast<u8>(static_cast<u16>(v) >> 8);
    }
    NRiffTest::RiffWriter file;
    file.Chunk("fmt ", NRiffTest::Format(0xFFFE, 1, 44100, 2, 16, 0x4)).Chunk("data", samples);
    return file.bytes;
}

TEST_F(LowerEngineTest, ACentredMonoSecondPlaysFortyEightThousandFramesThreeDecibelsDownPerSide)
{
    SinkControl& control = m_sinkControl;
    // With one free buffer the sink takes one frame at a time, so the loop below counts engine
    // frames.
    control.freeBuffers = 1;
    InitWithFactory(control);
    const std::vector<u8> media = SineMedia();
    AuSourcePlayback playback{};
    // The playback holds a bare pointer, so the media vector has to outlive the voice.
    playback.media = media.data();
    playback.mediaSize = static_cast<u32>(media.size());
    playback.loopCount = 1;
    // The source is built with placement new in memory from the engine's own pool. The test never
    // destroys the source or the voice itself.
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPcmMemorySource));
    ASSERT_NE(memory, nullptr);
    AuResult result = 0;
    CAuVoice* voice = CAuVoice::Create(new (memory) CAuPcmMemorySource(&playback), &playback, 0.0f, 0.0f,
                                       {0.5f, 1.0f, 0.0f, true}, CAuOutputDevice::Head()->Layout(), &result);
    ASSERT_EQ(result, kAuSuccess);
    ASSERT_NE(voice, nullptr);
    CAuLowerEngine::AddVoice(voice);
    voice->SetState(EAuVoiceState::Playing);
    u32 frames = 0;
    // A second at 48 kHz is 46.9 frames of 1024, so the voice should be gone after about 47. The
    // limit of 100 keeps a voice that never ends from hanging the test.
    while (CAuLowerEngine::VoiceCount() > 0 && frames < 100)
    {
        Render();
        ++frames;
    }
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 0u);
    std::vector<f32> left;
    std::vector<f32> right;
    for (const std::vector<f32>& mix : control.submitted)
        for (size_t i = 0; i + 1 < mix.size(); i += 2)
        {
            left.push_back(mix[i]);
            right.push_back(mix[i + 1]);
        }
    // 44100 input frames last one second, which is 48000 output frames. That isn't a multiple of
    // 1024: 46 full mixes hold 47104, so the last one has to be short, at about 896 frames.
    EXPECT_NEAR(static_cast<f64>(left.size()), 48000.0, 2.0);
    const auto rms = [](const std::vector<f32>& v) {
        f64 sum = 0;
        // Leaves out the first and last 4800 samples, 100 ms at each end, so that starting and
        // stopping don't affect the level.
        for (size_t i = 4800; i < 43200; ++i)
            sum += f64{v[i]} * v[i];
        return std::sqrt(sum / (43200 - 4800));
    };
    // The RMS of a sine is its peak divided by the square root of 2, here 0.354.
    const f64 source = 0.5 / std::sqrt(2.0);
    // The centre position keeps the power constant: each side gets 0.707 of the signal, an RMS of
    // 0.25, and 20 * log10(0.707) is -3.01 dB.
    EXPECT_NEAR(20.0 * std::log10(rms(left) / source), -3.01, 0.1);
    EXPECT_NEAR(20.0 * std::log10(rms(right) / source), -3.01, 0.1);
}

// A file that can't be opened gives an empty vector, so callers notice it through their size
// checks.
std::vector<u8> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes with the lowest first. The top byte is widened to u32 before the shift, since
// shifting it as an int could run into the sign bit. The caller makes sure that offset + 3 is
// inside the vector.
u32 U32At(const std::vector<u8>& bytes, u32 offset)
{
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (u32{bytes[offset + 3]} << 24);
}

// Gives each test a directory of its own to capture into.
class CaptureDevicesTest : public LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        m_dir = std::filesystem::temp_directory_path() /
                ("zyr_capture_" + std::to_string(static_cast<unsigned long>(::getpid())));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        // The base fixture is torn down first, so the directory is still there for whatever it
        // shuts down.
        LowerEngineTest::TearDown();
        std::filesystem::remove_all(m_dir);
    }
    std::string Path(const char* name) const { return (m_dir / name).string(); }
    std::filesystem::path m_dir;
};

TEST_F(CaptureDevicesTest, MainAndSecondaryDevicesCaptureToNumberedNames)
{
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    const AuDeviceSettings settings{0, 0, nullptr, nullptr};
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 8, 1, 0, nullptr), kAuSuccess);
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 8, 2, 0, nullptr), kAuSuccess);
    CAuOutputDevice::StartCapture(Path("cap.wav").c_str());
    // The main device's mix is a constant; the secondary devices get nothing and write silence.
    static f32 planes[2][1024];
    for (u32 i = 0; i < 1024; ++i)
        planes[0][i] = planes[1][i] = 0.5f;
    CAuLowerEngine::SetFrameHook(
        [](void*) {
            AuPluginBuffer buffer{&planes[0][0], AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
            CAuOutputDevice::Head()->TakeMix(buffer, {1.0f, 1.0f});
            CAuOutputDevice::Head()->TakeMix(buffer, {1.0f, 1.0f}); // a second bus adds to the first
        },
        nullptr);
    Render();
    CAuLowerEngine::SetFrameHook(nullptr, nullptr);
    Render();
    // The files are read only after the capture has stopped, when the sizes in their headers must
    // be final.
    CAuOutputDevice::StopCapture();

    for (const char* name : {"cap.wav", "cap1.wav", "cap2.wav"})
    {
        const std::vector<u8> bytes = ReadFile(Path(name));
        // A header of 46 bytes, then 2 frames of 1024 samples in 2 channels of 2 bytes: 46 + 8192
        // = 8238.
        ASSERT_EQ(bytes.size(), 46u + 2 * 1024 * 2 * 2) << name;
        // The RIFF size at offset 4 leaves out its own 8 bytes of name and size: 8238 - 8 = 8230,
        // or 38 + 8192. The data size at offset 42 counts only the 8192 bytes of samples.
        EXPECT_EQ(U32At(bytes, 4), 38u + 2 * 1024 * 2 * 2) << name;
        EXPECT_EQ(U32At(bytes, 42), 2u * 1024 * 2 * 2) << name;
    }
    const std::vector<u8> main = ReadFile(Path("cap.wav"));
    const auto sample = [&](u32 index) { return static_cast<i16>(main[46 + 2 * index] | (main[47 + 2 * index] << 8)); };
    EXPECT_EQ(sample(0), 32766); // 0.5 + 0.5 of 32767, truncated
    EXPECT_EQ(sample(2047), 32766);
    EXPECT_EQ(sample(2048), 0); // the second frame had no mix
    const std::vector<u8> secondary = ReadFile(Path("cap1.wav"));
    EXPECT_EQ(secondary[46], 0);
    // The main device keeps the plain name and isn't numbered 0.
    EXPECT_FALSE(std::filesystem::exists(Path("cap0.wav")));
}

TEST_F(CaptureDevicesTest, DevicesAddedWhileCapturingGetWholeNumbersInTheRightPlace)
{
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    // The capture starts before the secondary devices exist, so each of them has to get its file
    // when it is added.
    CAuOutputDevice::StartCapture(Path("take.wave").c_str());
    const AuDeviceSettings settings{0, 0, nullptr, nullptr};
    // Ten devices are needed to reach a number of two digits.
    for (u32 id = 1; id <= 10; ++id)
        ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 8, id, 0, nullptr), kAuSuccess);
    Render();
    CAuOutputDevice::StopCapture();
    EXPECT_TRUE(std::filesystem::exists(Path("take.wave")));
    EXPECT_TRUE(std::filesystem::exists(Path("take1.wave")));
    EXPECT_TRUE(std::filesystem::exists(Path("take9.wave")));
    EXPECT_TRUE(std::filesystem::exists(Path("take10.wave")));
    // ':' is the character after '9', the result of adding 10 to '0', so this name would appear if
    // the number were written as a single character.
    EXPECT_FALSE(std::filesystem::exists(Path("take:.wave")));
    EXPECT_EQ(ReadFile(Path("take10.wave")).size(), 46u + 1024 * 2 * 2);
}

TEST_F(CaptureDevicesTest, NameWithoutADotGetsTheNumberAtItsStartAndMarkersReachEveryFile)
{
    ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    const AuDeviceSettings settings{0, 0, nullptr, nullptr};
    ASSERT_EQ(CAuOutputDevice::AddSecondary(settings, 8, 1, 0, nullptr), kAuSuccess);
    // A bare name: the secondary device's number goes at its start.
    const std::filesystem::path saved = std::filesystem::current_path();
    // The name has no directory, so it resolves against the working directory. No ASSERT stands
    // before the restore below, because its early return would leave the process inside m_dir.
    std::filesystem::current_path(m_dir);
    CAuOutputDevice::StartCapture("capture");
    // The marker is added before the first frame, and reaches the file only behind the audio.
    CAuOutputDevice::AddCaptureMarker("one");
    Render();
    CAuOutputDevice::StopCapture();
    std::filesystem::current_path(saved);
    EXPECT_TRUE(std::filesystem::exists(Path("1capture")));
    const std::vector<u8> bytes = ReadFile(Path("capture"));
    ASSERT_GT(bytes.size(), 46u + 4096u);
    // One frame takes 1024 * 2 * 2 = 4096 bytes after the 46 of the header, so the cue chunk
    // follows the samples directly.
    EXPECT_EQ(std::string(bytes.begin() + 46 + 4096, bytes.begin() + 46 + 4096 + 4), "cue ");
}
} // namespace NLowerEngineTest
} // namespace NZyrEngine
