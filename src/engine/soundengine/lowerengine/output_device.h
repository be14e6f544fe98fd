#pragma once

#include "engine/soundengine/lowerengine/capture_file.h"
#include "engine/soundengine/lowerengine/output_sink.h"
#include "engine/soundengine/lowerengine/speaker_panner.h"

namespace NZyrEngine
{
// Output types in the low half of a device key.
constexpr u32 kAuOutputTypeMain = 32;
constexpr u32 kAuOutputTypePerPlayer = 128;
// Output flags that keep a device from limiting the frames rendered: dummy (8 and 16) and per-player (128).
constexpr u32 kAuOutputFlagsNotCounting = 0x98;

// How a device is made: its panning rule, the layout it asks for (0 lets the sink choose; the sink's choice is
// written back) and an optional outside sink factory with its context (null: the built-in sinks).
struct AuDeviceSettings
{
    u32 panningRule;
    AuChannelLayout channelConfig;
    AuSinkFactory sinkFactory;
    void* factoryContext;
};

// Device states.
enum class EAuDeviceState : i32
{
    Dummy = 0, // running on a dummy sink
    Real = 1,  // running on its own sink
    Lost = 3,  // no usable sink (also the state while it is created)
};

// One output device: where a tree of buses ends. It owns the sink that plays its mix, its speaker angles and the
// panning tables made for them, an optional capture file, and its output gain. Devices live in one list (the head
// is the main device, key 32), allocated from the default pool; everything here runs on the audio thread, or on
// the thread that starts or stops the engine while the audio thread isn't running.
class CAuOutputDevice
{
public:
    // Creates the main device (key 32, output flags | 0x20): Create's result.
    static AuResult CreateMain(const AuDeviceSettings& settings, u32 outputFlags, u32 listenerMask, void* context);
    // Adds a device of type with deviceId in the key's upper half: 2 for the main key, 1 when the key exists
    // (nothing changes), else Create's result.
    static AuResult AddSecondary(const AuDeviceSettings& settings, u32 type, u32 deviceId, u32 listenerMask,
                                 void* context);
    // Makes a device with its sink (a dummy when the sink can't be made) and default speaker angles, appends it and
    // hands it the listeners of listenerMask: 1, 2 when the angles can't be set, 52 without memory or any sink.
    static AuResult Create(u64 key, const AuDeviceSettings& settings, u32 outputFlags, u32 listenerMask,
                           void* context, bool main);
    // Unlinks and destroys the device of key (its listeners keep the key): 1, or 2 when there is none.
    static AuResult Remove(u64 key);
    // Destroys every device, head first.
    static void DestroyAll();
    // The device of key, or null.
    static CAuOutputDevice* Find(u64 key);
    // The head of the list (the main device), or null; Next walks it.
    static CAuOutputDevice* Head();
    static u32 Count();
    CAuOutputDevice* Next() const { return m_next; }

    // Sets the pair angles (degrees, front first) and the height angle: 1; 31 for a height outside [-90, 90] or a
    // count outside 1-3; 2 for angles that don't convert (the old ones stay). Missing pairs keep their angles.
    AuResult SetSpeakerAngles(const f32* degrees, u32 count, f32 height);
    // Copies up to *count pair angles in degrees (*count becomes 3) and the height: 1, or 2 without a sink or a
    // standard layout.
    AuResult GetSpeakerAngles(f32* degrees, u32* count, f32* height) const;
    // Stores the device's panning rule and marks every listener changed.
    static void SetPanningRule(u64 key, u32 rule);
    // Makes the panning tables for layout (standard layouts only): 1, or 2 when out of room.
    AuResult EnsurePanner(AuChannelLayout layout);

    // Takes one final bus mix with its gain ramp (scaled by the output gains), for the capture and the sink.
    void TakeMix(const AuPluginBuffer& buffer, AuGainPair gains);
    // Ends the frame: writes the captured frame (silence when nothing came), ends the sink's frame.
    void EndFrame();
    // Sets the output gain (linear).
    void SetOutputGain(f32 gain) { m_outputGain = gain; }

    // Starts capture on every device: the main device writes name, the others name with 1, 2, ... before its last
    // '.' (at the start without one). Ignored while capturing or for an empty name.
    static void StartCapture(const char* name);
    static void StopCapture();
    // Marks the current position of every capture file with name.
    static void AddCaptureMarker(const char* name);
    static bool Capturing();

    // Re-creates the device's own sink and starts it: 1; otherwise (unless already on one) a dummy sink takes over
    // and 2.
    AuResult Recreate();
    // Moves the device onto a started dummy sink of its layout (skipped with checkState on a dummy device): 1, or
    // the failure (the old sink stays).
    AuResult UseDummySink(bool checkState);
    // Starts the sink (Reset): its result.
    AuResult StartSink();

    u64 Key() const { return m_key; }
    bool IsMain() const { return m_main; }
    EAuDeviceState State() const { return m_state; }
    void SetState(EAuDeviceState state) { m_state = state; }
    u32 OutputFlags() const { return m_outputFlags; }
    u32 ListenerMask() const { return m_listenerMask; }
    AuChannelLayout Layout() const { return m_layout; }
    CAuOutputSink* Sink() const { return m_sink; }
    bool FromFactory() const { return m_settings.sinkFactory != nullptr; }
    u32 PanningRule() const { return m_panningRule; }
    CAuSpeakerPanner& Panner() { return *m_panner; }
    CAuCaptureFileWriter* CaptureWriter() const { return m_captureWriter; }

private:
    CAuOutputDevice() = default;
    ~CAuOutputDevice();

    CAuOutputSink* MakeSink(bool start, AuChannelLayout* layout);
    AuResult CreateSink(bool start);
    void InstallSink(CAuOutputSink* sink, AuChannelLayout layout);
    AuResult StartCaptureAs(const char* name);
    void StopOwnCapture();

    CAuOutputDevice* m_next = nullptr;
    void* m_context = nullptr;
    u64 m_key = 0;
    u32 m_listenerMask = 0;
    AuChannelLayout m_layout = 0;
    u32 m_angleUnits[3]{};
    u32 m_angleCount = 0;
    f32 m_height = 0.0f;
    u32 m_panningRule = 0;
    AuDeviceSettings m_settings{};
    u32 m_outputFlags = 0;
    CAuSpeakerPanner* m_panner = nullptr;
    CAuOutputSink* m_sink = nullptr;
    f32 m_previousGain = 1.0f;
    f32 m_outputGain = 1.0f;
    CAuCaptureFileWriter* m_captureWriter = nullptr;
    i16* m_captureSamples = nullptr;
    i16* m_captureScratch = nullptr;
    u32 m_captureChannels = 0;
    u32 m_captureFrames = 0;
    u32 m_captureHasData = 0;
    bool m_main = false;
    EAuDeviceState m_state = EAuDeviceState::Lost;
};
} // namespace NZyrEngine
