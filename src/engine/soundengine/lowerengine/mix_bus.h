#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"
#include "engine/soundengine/lowerengine/insert_effect.h"
#include "engine/soundengine/lowerengine/mix_kernels.h"
#include "engine/soundengine/lowerengine/voice_gain.h"

namespace NZyrEngine
{
class CAuHierarchyNode;
// A bus context: where a bus of the sound hierarchy is mixed on one output device. Its inputs (voices and child
// contexts) mix into its buffer during the frame; at the end of the frame the contexts are walked from the last to
// the first (a child always comes after its parent, so the deepest go first), each passing its mix with its volume
// ramp to its parent, or to its device when it has none. A context without inputs is removed at the end of the
// frame (an HDR context also waits for its window to finish releasing). Contexts and their buffers live in the lower
// engine's pool; the array of contexts grows by 4.
class CAuMixBus : public CAuMixerInputContext, public CAuMixerPluginContext
{
public:
    // A context for busId on device deviceKey under parent (null: it feeds the device), appended to the array:
    // null without memory or without such a device.
    static CAuMixBus* Create(u32 busId, u64 deviceKey, CAuMixBus* parent);
    // The context of busId on deviceKey, or null.
    static CAuMixBus* Find(u32 busId, u64 deviceKey);
    // The master context of a device (bus id -1), made when missing; null without memory.
    static CAuMixBus* Master(u64 deviceKey);
    // Passes every context's mix on, deepest first, then removes the idle ones.
    static void MixAndPassAll();
    // Destroys every context, last first.
    static void DestroyAll();
    static u32 Count();
    static CAuMixBus* At(u32 index);

    // The frame's mix (planar, the device's layout).
    AuPluginBuffer& Mix() { return m_mix; }
    // The bus volume in dB, ramped across the next frame from the one before.
    void SetVolumeDb(f32 db) { m_volumeDb = db; }
    f32 VolumeDb() const { return m_volumeDb; }
    // Makes this an HDR bus: the voices routed through it are brought down so that its loudest fits its window.
    void EnableHdr(f32 thresholdDb, f32 ratio, f32 releaseSeconds, bool dbRelease);
    // The HDR window, or null for a plain context.
    CAuHdrWindow* Hdr() { return m_hdrEnabled ? &m_hdr : nullptr; }
    // The nearest HDR context from this one up, or null.
    CAuMixBus* HdrContext();
    // Ends the frame of every HDR window (last context first): the windows take this frame's peaks.
    static void UpdateHdrWindows();
    // One more or one fewer input (a voice connection; child contexts count themselves); the mixer plug-in is told.
    void AddInput(CAuMixerInputContext* input = nullptr);
    void RemoveInput(CAuMixerInputContext* input = nullptr);
    u32 Inputs() const { return m_inputs; }
    u32 BusId() const { return m_busId; }
    u64 DeviceKey() const { return m_deviceKey; }
    CAuMixBus* Parent() const { return m_parent; }
    // Puts an effect in slot (0-3) of the bus, in place on its mix (an empty key clears the slot): 1, or 2 when it
    // can't start (the slot stays empty).
    AuResult SetEffect(u32 slot, const AuInsertEffectEntry& entry);
    const CAuInsertEffect& Effect(u32 slot) const { return m_effects[slot]; }
    // A bus parameter: 5 adds delta dB to the volume; 11 the centre percentage (0-100), 20 the left-right and 21
    // the front-back pan (-100..100), 64 positioning enabled (value > 0); 24-27 bypass effect slot id - 24, 28 every
    // effect (value not 0). Other ids are ignored.
    void SetBusParameter(u32 id, f32 value, f32 delta);
    // Whether the bus's node supplies positioning of its own (its pan then applies when enabled).
    void SetNodePositioning(bool supplies) { m_nodePositioning = supplies; }
    // The hierarchy bus the context realises (a reference is held until the context goes): its bus volume is read
    // at every frame.
    void SetNode(const CAuHierarchyNode* node);

    // Puts a mixer plug-in on the bus in place of its own summing (key 0xFFFFFFFF removes it): 1, or 2 when it
    // can't be made, is not a mixer (its type isn't 6) or fails its Init or Reset (the bus mixes by itself).
    AuResult SetMixer(u32 key, CAuPluginParams* params);
    CAuMixerPlugin* Mixer() const { return m_mixer; }
    // Mixes a voice's frames into the mix: through the mixer plug-in when there is one, else through the matrices.
    void MixVoice(CAuMixerInputContext* voice, const AuPluginBuffer& in, AuGainPair volume, const f32* previous,
                  const f32* current);

    // As a mixer plug-in's input (its parent's) and as a mixer plug-in's context.
    u32 GetInputId() const override { return m_busId; }
    bool HasPanning() const override { return m_nodePositioning && m_panEnabled; }
    f32 GetCenterPercentage() const override { return m_nodePositioning ? m_centre * 0.01f : 1.0f; }
    void GetPanning(f32* x, f32* y, f32* z) const override;
    u32 MatrixFloats() const override { return m_matrix ? m_matrixFloats : 0; }
    void GetVolumeMatrices(f32* current, f32* previous) const override;
    AuResult ComputeDownmixMatrix(AuChannelLayout in, AuChannelLayout out, f32 centre, f32* matrix) override;
    AuResult Compute2DPanMatrix(f32 x, f32 y, f32 centre, bool enabled, AuChannelLayout in, AuChannelLayout out,
                                f32* matrix) override;
    AuResult CreateVirtualSpeakerSet(const AuVirtualSpeaker* speakers, u32 count, void** set) override;
    AuResult ComputeVirtualSpeakerGains(const void* set, f32 azimuth, f32 elevation, f32* gains) override;
    void FreeVirtualSpeakerSet(void* set) override;
    AuResult GetSpeakerAngles(f32* degrees, u32* count, f32* height) const override;
    AuResult ComputeDirectionGains(f32 azimuth, f32 x, AuChannelLayout out, f32* gains) override;
    AuResult Compute3DPanMatrix(f32 azimuth, f32 x, f32 spread, f32 focus, AuChannelLayout in, AuChannelLayout out,
                                f32* matrix) override;
    void MixChannelList(const f32* input, u16 frames, AuPluginBuffer& output, u32 channels, f32 startVolume,
                        f32 endVolume, const f32* startGains, const f32* endGains) override;
    void MixChannel(f32* dst, const f32* src, f32 start, f32 end, u32 frames) override;
    void SetMeterFlags(u32 flags) override { m_mixerMeterFlags = flags & 0x1F; }
    u32 GetBusId() const override { return m_busId; }
    f32 GetTotalLinearVolume() const override { return m_previousGain < 0.0f ? 1.0f : m_previousGain; }
    void MixMatrix(const AuPluginBuffer& input, AuPluginBuffer& output, f32 startVolume, f32 endVolume,
                   const f32* current, const f32* previous) override;

    // The sequence number of this context's last pass (contexts passed earlier in a frame have lower numbers).
    u64 LastPass() const { return m_lastPass; }
    // The meter, while the bus's metering callback asks for one (null otherwise).
    const class CAuBusMeter* Meter() const { return m_meter; }

private:
    CAuMixBus() = default;
    ~CAuMixBus() override;
    void ClearMixer();
    void PassOn();
    // The own linear volume of the frame: the pan matrix recomputed when a pan parameter changed or a volume
    // callback is registered, and the callback's gain applied.
    f32 UpdateVolumeAndMatrix(f32 gain);
    // Mixes the frame's mix into the parent: channel by channel when nothing pans it, else through the matrices.
    void MixIntoParent(f32 previous, f32 gain);
    // Runs the effect slots on the mix, in slot order.
    void RunEffects();
    static void Destroy(CAuMixBus* bus);

    u32 m_busId = 0;
    u64 m_deviceKey = 0;
    CAuMixBus* m_parent = nullptr;
    AuPluginBuffer m_mix{nullptr, 0, 0, 0, 0};
    u32 m_inputs = 0;
    f32 m_volumeDb = 0.0f;
    f32 m_previousGain = -1.0f;
    u64 m_lastPass = 0;
    CAuHdrWindow m_hdr;
    bool m_hdrEnabled = false;
    bool m_hdrReleasing = false;
    CAuInsertEffect m_effects[kAuMaxInsertEffects];
    u8 m_effectBypass = 0; // bit per slot
    bool m_bypassAll = false;
    class CAuBusMeter* m_meter = nullptr;
    CAuMixerPlugin* m_mixer = nullptr;
    CAuPluginParams* m_mixerParams = nullptr;
    // Panning: the node's positioning, its parameters and those the current matrix was made with (left-right starts
    // out of range so the first frame makes the matrix).
    bool m_nodePositioning = false;
    bool m_panEnabled = false;
    f32 m_leftRight = 0.0f;
    f32 m_frontBack = 0.0f;
    f32 m_centre = 100.0f;
    bool m_usedEnabled = false;
    f32 m_usedLeftRight = 101.0f;
    f32 m_usedFrontBack = 0.0f;
    f32 m_usedCentre = 100.0f;
    bool m_matrixValid = false;
    bool m_volumeCallback = false; // the last frame called the bus's volume callback
    f32* m_matrix = nullptr;       // current, then previous
    u32 m_mixerMeterFlags = 0;     // what the mixer plug-in asked to be metered
    const CAuHierarchyNode* m_node = nullptr;
    u32 m_matrixFloats = 0;
};
} // namespace NZyrEngine
