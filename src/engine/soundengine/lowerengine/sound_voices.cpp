/*
 * Links each playing sound instance to a record that answers for it on the voice side: where its
 * media comes from, how loud, how pitched and how placed it is, and which modulators and effects
 * apply. A voice command finds the instance's record, or makes one, and queues the command against
 * it. Media, modulators, attenuation and position path are looked up when first needed, kept in
 * the record, and given back by its destructor. Ending or failing queues the instance's
 * destruction once, whichever callback comes first. The record itself stays in the list until its
 * instance is dropped or the list is destroyed.
 */
#include "engine/soundengine/lowerengine/sound_voices.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/environment_curves.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/listener.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/hierarchy/attenuation.h"
#include "engine/soundengine/hierarchy/fx_object.h"
#include "engine/soundengine/hierarchy/layer_container.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/lowerengine/bus_chain.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/modulator_links.h"
#include "engine/soundengine/lowerengine/plugin_source.h"

#include <cmath>
#include <new>

namespace NZyrEngine
{
CAuSoundVoiceInstance::CAuSoundVoiceInstance(CAuSoundInstance* instance) : m_instance(instance)
{
    // CreateSource reads the count again, so a change made between the first command and the
    // source's creation still takes effect.
    m_playback.loopCount = instance->LoopCount();
}

namespace
{
// The node that decides a node's positioning: the nearest up its chain that sets its own (null: none does).
const CAuHierarchyNode* PositioningNode(const CAuHierarchyNode* node)
{
    for (; node; node = node->Parent())
        if (node->OwnsPositioning())
            return node;
    return nullptr;
}

f32 CurveAt(const CAuCurve* curve, f32 x, f32 fallback)
{
    // A missing curve and a curve without points both give the fallback, so callers needn't check
    // either case.
    u32 segment = 0;
    return curve && curve->Count() ? curve->Evaluate(x, 0, &segment) : fallback;
}

// An environment curve at a level byte (0-255 as percent), or fallback while the curve is off.
f32 EnvironmentAt(u32 curve, u8 level, f32 fallback)
{
    if (!g_auEnvironmentCurves || !g_auEnvironmentCurves->Enabled(curve))
        return fallback;
    u32 segment = 0;
    // The curve's x axis runs from 0 to 100: level 255 is looked up at 100, level 51 at 20.
    return g_auEnvironmentCurves->Curve(curve).Evaluate(level * 100.0f / 255.0f, 0, &segment);
}
} // namespace

CAuSoundVoiceInstance::~CAuSoundVoiceInstance()
{
    // StartPath leaves m_path set only while this voice is a registered user. Only that use is
    // dropped here, as the path may already serve the next item of a chain.
    if (m_path && g_auPathManager)
        g_auPathManager->RemoveUser(m_path, this);
    if (m_modulators)
        m_modulators->Release();
    if (m_attenuation)
        m_attenuation->Release();
    // A prepared copy comes without a bank; its table entry is held all the same.
    if (m_bank || m_mediaId != 0)
    {
        // Both releases balance what FindMedia took under this same lock. Media used straight from
        // the instance's own memory sets neither m_bank nor m_mediaId, so this block is skipped
        // for it.
        CCriticalSectionScope hold(AuBankTableLock());
        if (g_auBankManager)
            g_auBankManager->Media().ReleaseMedia(m_mediaId);
        if (m_bank)
            m_bank->Release(false);
    }
}

// The first call with subscriptions available walks the node chain, its layers and the output
// buses, passing this voice along so that AttachModulator can fill the list. Later calls return
// that list unchanged. While the subscription table doesn't exist the walk is only put off, since
// the flag isn't set yet.
CAuModulatorList* CAuSoundVoiceInstance::ModulatorLinks()
{
    // Asked every frame: a play paused without a voice command (silenced, its voice running on) stands still too.
    if (m_instance->IsPaused() != m_paused)
        OnPausedChanged(!m_paused);
    if (m_modulatorsLooked || !g_auModulatorSubscriptions)
        return m_modulators;
    m_modulatorsLooked = true;
    // The play's scope, with its MIDI target, channel and note for a MIDI-started play: the MIDI event decides
    // which envelopes it triggers.
    AuModulatorContext context;
    context.key = m_instance->ParameterKey();
    context.key.instance = m_instance;
    context.trigger.midiStatus = m_instance->Midi().status;
    context.trigger.velocity = m_instance->Midi().velocity;
    // A play starts the modulators of every scope (it may make their instances), not only its own.
    context.trigger.attachCode = 2;
    context.inFrame = true;
    for (const CAuHierarchyNode* node = m_instance->Node(); node; node = node->Parent())
    {
        g_auModulatorSubscriptions->ApplyModulators(static_cast<const IAuGameParamSubscriber*>(node), context, this);
        // Then those of the layers (of layer containers above) that shape the node; a switch container's own
        // attachment leaves its layers out.
        if (node->Category() != AuNodeCategory_Switch)
            for (u32 i = 0; i < node->LayerCount(); ++i)
                g_auModulatorSubscriptions->ApplyModulators(node->Layer(i), context, this);
    }
    // Then the output bus's, and its output bus's in turn.
    for (const CAuHierarchyNode* bus = OutputBus(); bus; bus = bus->OutputBus())
        g_auModulatorSubscriptions->ApplyModulators(static_cast<const IAuGameParamSubscriber*>(bus), context, this);
    // A release that came before the list was built could only set the flag, so it is carried out
    // now; otherwise the envelopes would go on holding.
    if (m_modulators && m_releaseAsked)
        m_modulators->NoteOff(0);
    // AttachModulator creates the list before adding to it, so a failed add can leave it empty.
    // Dropping it lets callers take null to mean no modulators.
    if (m_modulators && m_modulators->Count() == 0)
    {
        m_modulators->Release();
        m_modulators = nullptr;
    }
    return m_modulators;
}

void CAuSoundVoiceInstance::ReleaseEnvelopes()
{
    // Remembered even when a list exists, because the walk in ModulatorLinks may still be to come
    // and checks this flag at its end.
    m_releaseAsked = true;
    if (m_modulators)
        m_modulators->NoteOff(0);
}

AuResult CAuSoundVoiceInstance::AttachModulator(const IAuGameParamSubscriber* subscriber, u32 modulatorId,
                                                CAuModulatorInstance* instance)
{
    // The list is created with the first modulator, so a voice without modulators never allocates
    // one.
    if (!m_modulators && (m_modulators = CAuModulatorList::Create()) == nullptr)
        return kAuFail;
    // OnPausedChanged reaches only a list that already exists; one created during a pause has to
    // be told here.
    m_modulators->SetIdle(m_paused);
    // Its volume and make-up curves, as straight lines in linear gain.
    AuModulatorContribution contributions[2];
    u32 count = 0;
    // Two properties are asked for, which is what the contributions array holds; a third needs a
    // larger array. With no mapping for either, the instance is still added, with a count of 0.
    for (u32 property : {0u, 36u})
    {
        AuModulatorMapping mapping{};
        if (g_auModulatorSubscriptions->GetLinearMapping(subscriber, property, modulatorId, &mapping))
            contributions[count++] = {mapping.offset, mapping.scale, property};
    }
    return m_modulators->Add(instance, contributions, count);
}

// Media the instance carries in memory is used directly and needs no hold. Anything else is looked
// up by source id in the bank manager's media table, and that hold lasts until the destructor
// releases it.
bool CAuSoundVoiceInstance::FindMedia()
{
    const AuMediaSource* media = m_instance->MediaSource();
    if (!media)
        return false;
    const AuMediaSource& source = *media;
    if (source.data && source.inMemorySize)
    {
        m_playback.media = source.data;
        m_playback.mediaSize = source.inMemorySize;
        return true;
    }
    if (!g_auBankManager)
        return false;
    CCriticalSectionScope hold(AuBankTableLock());
    const u8* data = nullptr;
    u32 size = 0;
    if (!g_auBankManager->Media().GetMedia(source.sourceId, &data, &size, &m_bank))
        return false;
    // Set only after GetMedia succeeded: a nonzero id is what tells the destructor that a table
    // entry is to be released.
    m_mediaId = source.sourceId;
    m_playback.media = data;
    m_playback.mediaSize = size;
    return true;
}

// Chooses the source class by the instance's source kind and gives it the address of m_playback,
// so media, loop count and seek are filled in first. Returns null for an unsupported kind, for
// media that can't be found, or when memory runs out.
CAuMediaSource* CAuSoundVoiceInstance::CreateSource()
{
    const EAuSourceKind kind = m_instance->SourceKind();
    if (kind == EAuSourceKind::Plugin)
    {
        // A source plug-in with its default parameters.
        const AuMediaSource* media = m_instance->MediaSource();
        if (!media)
            return nullptr;
        m_playback.loopCount = m_instance->LoopCount();
        const u32 key = media->pluginId;
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPluginSource));
        return memory ? new (memory) CAuPluginSource(&m_playback, key, nullptr, m_instance->PlayingId(), 0) : nullptr;
    }
    const bool codec = kind == EAuSourceKind::CodecBank;
    // Media found earlier is reused: calling FindMedia again would take a second hold on the table
    // entry, while the destructor gives back one.
    if ((kind != EAuSourceKind::MemoryPcm && kind != EAuSourceKind::MemoryAdpcm && !codec) ||
        (!m_playback.media && !FindMedia()))
        return nullptr;
    m_playback.loopCount = m_instance->LoopCount();
    // A start inside the media (a music clip) is the source's first seek.
    if (const u32 start = m_instance->SourceStartFrames())
    {
        // The start is given in frames, hence seekIsFraction false: a start of 24000 sets
        // seekFrames to 24000. A start of 0 leaves the seek fields as they were.
        m_playback.seekPending = true;
        m_playback.seekIsFraction = false;
        m_playback.seekFrames = start;
    }
    if (codec)
    {
        // A registered codec's in-memory source (Vorbis), keyed by the media's codec id.
        const u32 key = m_instance->MediaSource()->pluginId;
        return static_cast<CAuMediaSource*>(AuPluginRegistry::CreateCodecSource(&m_playback, 0, key));
    }
    if (kind == EAuSourceKind::MemoryPcm)
    {
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPcmMemorySource));
        return memory ? new (memory) CAuPcmMemorySource(&m_playback) : nullptr;
    }
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuAdpcmMemorySource));
    return memory ? new (memory) CAuAdpcmMemorySource(&m_playback) : nullptr;
}

f32 CAuSoundVoiceInstance::VolumeDb() const
{
    // LinearGain, PitchCents, LowPass and HighPass read the parameters without this call, so they
    // give the values as last computed.
    m_instance->ComputeParameters();
    return m_instance->Parameters().Volume();
}

f32 CAuSoundVoiceInstance::LinearGain() const { return m_instance->Parameters().Gain() * m_instance->ExtraGain(); }

// The three values are offsets along a listener's side, top and front axes, not world coordinates;
// Rays turns them into a world position for each listener.
void CAuSoundVoiceInstance::SetPathPosition(f32 x, f32 y, f32 z)
{
    m_pathPosition[0] = x;
    m_pathPosition[1] = y;
    m_pathPosition[2] = z;
}

// Tried once per voice: after a failure later calls return false at once, and Rays then reports no
// rays. On success m_path is set and this voice is one of the path's users.
bool CAuSoundVoiceInstance::StartPath(const CAuHierarchyNode& positioning) const
{
    if (m_pathLooked)
        return m_path != nullptr;
    m_pathLooked = true;
    const u32 count = positioning.PathItemCount();
    // SetPlayList takes a 16-bit count, so a larger one would be cut: 65537 items would arrive as
    // 1.
    if (!g_auPathManager || count == 0 || count > 0xFFFF)
        return false;
    auto* self = const_cast<CAuSoundVoiceInstance*>(this);
    auto* node = const_cast<CAuHierarchyNode*>(&positioning);
    // The item before this one in a continuous chain moved along a path of the same positioning: this one moves on
    // along it from where it is.
    if (CAuPositionPath* handed = m_instance->KeptPath(node))
    {
        if (g_auPathManager->AddUser(handed, self) != kAuSuccess)
            return false;
        m_path = handed;
        return true;
    }
    auto* records = static_cast<AuPathRecord*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(AuPathRecord)));
    CAuPositionPath* path = records ? g_auPathManager->CreatePath() : nullptr;
    // The records still belong to this function here, so they are freed by hand. Once OwnRecords
    // has run, the failure branches below must leave them to the path.
    if (!path)
    {
        if (records)
            AU::MemoryMgr::Free(AuDefaultPool(), records);
        return false;
    }
    // The path keeps its records: it may outlive this voice, handed on to the next item of a chain.
    path->OwnRecords(records);
    for (u32 i = 0; i < count; ++i)
    {
        const AuPathItem& item = positioning.PathItems()[i];
        records[i] = {positioning.PathVertices() + item.firstVertex, item.vertexCount, item.jitter[0],
                      item.jitter[1], item.jitter[2]};
    }
    // The two low bits are the play mode and bit 2 is a separate switch: a mode byte of 6 passes 2
    // and 1.
    const u8 mode = positioning.PathMode();
    AuPathPlayState* state = positioning.PathPlayState();
    if (g_auPathManager->SetPlayList(path, records, static_cast<u16>(count), mode & 3, (mode >> 2) & 1, state) !=
            kAuSuccess ||
        g_auPathManager->AddUser(path, self) != kAuSuccess)
    {
        // No user is registered at this point, so the path is removed directly; after AddUser has
        // succeeded, the voice gives it up with RemoveUser instead.
        g_auPathManager->RemovePath(path);
        return false;
    }
    m_path = path;
    if (!positioning.PathIgnoresListeners())
        if (const CAuGameObject* object = m_instance->HeldGameObject())
            path->SnapshotListeners(object->ListenerMask());
    if (g_auPathManager->Start(path, state) != kAuSuccess)
    {
        g_auPathManager->RemoveUser(path, self);
        m_path = nullptr;
        return false;
    }
    // Offered for handing on only once it has started, and stored under the positioning node,
    // which is the key KeptPath is asked with for the next item.
    m_instance->KeepPath(path, node);
    return true;
}

// Writes one entry for each listener ray, up to max, and returns how many. Each holds direction,
// spread and focus, and separate gains for the direct path and the two auxiliary sends. A result
// of 0 leaves the sound to its 2-D placement.
u32 CAuSoundVoiceInstance::Rays(AuVoiceRay* rays, u32 max) const
{
    const CAuHierarchyNode* positioning = PositioningNode(m_instance->Node());
    CAuGameObject* object = m_instance->HeldGameObject();
    // 2-D sounds are panned by their 2-D placement; so are sounds whose path can't move them.
    if (!positioning || positioning->PositioningKind() != 1 || !object)
        return 0;
    const bool onPath = positioning->PositionSource() != 1;
    if (onPath && !StartPath(*positioning))
        return 0;
    if (!m_attenuationLooked && g_auObjectIndex)
    {
        // Marked before the lookup, so a missing attenuation isn't searched for again. The
        // reference is held until the destructor; without an attenuation the distance gains are 1
        // and spread and focus 0.
        m_attenuationLooked = true;
        m_attenuation = static_cast<CAuAttenuation*>(
            g_auObjectIndex->Table(EAuIndexKind::Attenuation).GetAndAddRef(positioning->AttenuationId()));
    }
    const CAuAttenuation* a = m_attenuation;
    // The path's point in each listener's axes, or the rays of the game object's positions.
    AuRay pathRays[8];
    u32 rayCount = 0;
    const AuRay* sourceRays = pathRays;
    if (onPath)
    {
        // The mask is one byte, so at most eight listeners pass and pathRays can't overflow.
        const u8 listeners = object->ListenerMask();
        for (u32 j = 0; j < 8; ++j)
        {
            if (!(listeners & (1u << j)))
                continue;
            const AuListenerRecord& listener = AuListeners()[j];
            // The path's point in the listener's axes as they are, or as they were when the path started.
            AuVector3 s = listener.side;
            AuVector3 t = listener.matrixTop;
            AuVector3 f = listener.matrixFront;
            if (!positioning->PathIgnoresListeners())
                m_path->ListenerAxes(j, &s, &t, &f);
            const f32 x = m_pathPosition[0], y = m_pathPosition[1], z = m_pathPosition[2];
            AuEmitterPosition emitter{};
            // The offsets are rotated into the world and added to the listener's position. With
            // side (1,0,0), top (0,1,0) and front (0,0,1), a listener at (10,0,0) and a path point
            // (2,0,5) give (12,0,5).
            emitter.position = {listener.position.x + x * s.x + y * t.x + z * f.x,
                                listener.position.y + x * s.y + y * t.y + z * f.y,
                                listener.position.z + x * s.z + y * t.z + z * f.z};
            emitter.front = f;
            AuRay& ray = pathRays[rayCount++];
            ray = {};
            AuComputeRay(listener, emitter, object->ScalingFactor(), &ray);
            ray.listenerBit = static_cast<u8>(1u << j);
        }
    }
    else
    {
        // Called before the rays are read, so that they follow the object's current position. With
        // no rays the pointer stays null rather than indexing an empty array, and the loop below
        // doesn't run.
        object->UpdatePosition();
        sourceRays = object->Rays().Count() ? &object->Rays()[0] : nullptr;
        rayCount = object->Rays().Count();
    }
    u32 count = 0;
    for (u32 r = 0; r < rayCount && count < max; ++r)
    {
        const AuRay& ray = sourceRays[r];
        const f32 x = ray.distance;
        f32 dry = a ? CurveAt(a->CurveOf(0), x, 1.0f) : 1.0f;
        // Both auxiliary gains reuse the dry value when they share its curve, which saves an
        // evaluation. This has to stay ahead of the cone step, which changes dry, or the cone
        // would lower the auxiliary sends too.
        const f32 gameAux = !a ? 1.0f : a->CurveOf(1) == a->CurveOf(0) ? dry : CurveAt(a->CurveOf(1), x, 1.0f);
        const f32 userAux = !a ? 1.0f : a->CurveOf(2) == a->CurveOf(0) ? dry : CurveAt(a->CurveOf(2), x, 1.0f);
        if (a && a->ConeEnabled())
        {
            // Inside the inner cone nothing, beyond the outer the whole outside volume, linear between.
            const f32 inside = a->ConeInside();
            const f32 outside = a->ConeOutside();
            // The two comparisons come before the division, so equal inner and outer angles never
            // divide by zero. With inside 1 and outside 2, an angle of 1.5 gives 0.5.
            f32 t = ray.coneAngle <= inside ? 0.0f : ray.coneAngle >= outside ? 1.0f
                                                                               : (ray.coneAngle - inside) / (outside - inside);
            // Converts decibels to linear gain. Halfway through the cone with an outside volume of
            // -12 dB, the exponent is 0.5 * -12 * 0.05 = -0.3, a gain of about 0.5.
            dry *= AuFastPow10(t * a->ConeValues()[0] * 0.05f);
        }
        // Obstruction lowers the direct path, occlusion everything the listener hears.
        const u32 listener = static_cast<u32>(__builtin_ctz(ray.listenerBit));
        const f32 occlusion = EnvironmentAt(3, object->Occlusion(listener), 1.0f);
        // Occlusion is multiplied in, so the dry gain gets both while the auxiliary gains get
        // occlusion alone. Occlusion 0.5 and obstruction 0.8 give 0.4 for dry and 0.5 for the
        // sends.
        const f32 obstruction = EnvironmentAt(0, object->Obstruction(listener), 1.0f) * occlusion;
        // Spread and focus go by horizontal distance: at distance 10 and 60 degrees of elevation
        // the curves are read at 5, and straight overhead at about 0.
        const f32 spreadX = x * std::cos(ray.elevation);
        AuVoiceRay& out = rays[count++];
        out.azimuth = ray.azimuth;
        out.spread = a ? CurveAt(a->CurveOf(5), spreadX, 0.0f) : 0.0f;
        out.focus = a ? CurveAt(a->CurveOf(6), spreadX, 0.0f) : 0.0f;
        out.dryGain = obstruction * dry * object->GainFactor();
        out.gameAuxGain = occlusion * gameAux;
        out.userAuxGain = occlusion * userAux;
        out.listenerBit = ray.listenerBit;
        out.spatialized = AuListeners()[listener].spatialized;
    }
    return count;
}

f32 CAuSoundVoiceInstance::PitchCents() const
{
    return m_instance->Parameters().Block().pitch + m_instance->ExtraPitchCents();
}

u32 CAuSoundVoiceInstance::InsertEffects(AuInsertEffectEntry* effects, u32 max)
{
    const CAuHierarchyNode* sound = m_instance->Node();
    const u32 count = sound ? AuNodeEffectEntries(*sound->EffectsNode(), effects, max) : 0;
    // The effects' curves follow the play's game object.
    for (u32 i = 0; i < count; ++i)
        effects[i].scope = AuGameParamKey::ForObject(m_instance->ParameterKey().gameObject);
    return count;
}

const CAuHierarchyNode* CAuSoundVoiceInstance::OutputBus() const
{
    // The nearest node that names a bus wins, so a sound's own setting overrides those of its
    // parents.
    for (const CAuHierarchyNode* node = m_instance->Node(); node; node = node->Parent())
        if (node->OutputBus())
            return node->OutputBus();
    return nullptr;
}

bool CAuSoundVoiceInstance::EffectBypassed(u32 slot) const
{
    const CAuHierarchyNode* sound = m_instance->Node();
    if (!sound)
        return false;
    const u8 bits = sound->EffectsNode()->EffectBypassFor(m_instance->ParameterKey().gameObject);
    // Bit 4 bypasses every slot; bits 0 to 3 bypass one slot each, so 0x04 bypasses slot 2 alone.
    // The slot < 4 test keeps slot 4 from reading bit 4 as its own.
    return (bits & 0x10) != 0 || (slot < 4 && (bits & (1u << slot)) != 0);
}

f32 CAuSoundVoiceInstance::LowPass() const
{
    return m_instance->Parameters().Block().lowPass + m_instance->ExtraLowPass();
}

f32 CAuSoundVoiceInstance::HighPass() const
{
    return m_instance->Parameters().Block().highPass + m_instance->ExtraHighPass();
}

void CAuSoundVoiceInstance::OnPlayFailed()
{
    if (m_ended)
        return;
    // Shared with OnEnded, so a voice that both fails and ends queues its instance's destruction
    // only once.
    m_ended = true;
    m_instance->QueueDestroy(1);
}

void CAuSoundVoiceInstance::OnStarted() { m_instance->MarkVoiceRunning(); }

void CAuSoundVoiceInstance::OnDurationKnown(f32 ms)
{
    // An instance already stopped gets no duration report.
    if (!m_instance->IsStopped())
        m_instance->ReportDuration(ms);
}

void CAuSoundVoiceInstance::OnPausedChanged(bool paused)
{
    // Called both for voice commands and from ModulatorLinks' polling, so a repeated state must do
    // nothing; otherwise the path would be paused or resumed twice.
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (m_modulators)
        m_modulators->SetIdle(paused);
    if (m_path && g_auPathManager)
    {
        if (paused)
            g_auPathManager->Pause(m_path);
        else
            g_auPathManager->Resume(m_path);
    }
}

void CAuSoundVoiceInstance::OnEnded(bool /*failed*/)
{
    if (m_ended)
        return;
    m_ended = true;
    // Read before MarkVoiceStopped updates the instance, so the value queued reflects how the
    // voice ended: 0 when the instance had been stopped, 1 when the sound ended by itself.
    const bool stopped = m_instance->IsStopped();
    m_instance->MarkVoiceStopped();
    m_instance->QueueDestroy(stopped ? 0 : 1);
}

CAuSoundVoices::~CAuSoundVoices()
{
    // Each Free moves m_records on to the next record. The record freed is the head, so there is
    // no previous one to pass.
    while (m_records)
        Free(m_records, nullptr);
}

CAuSoundVoiceInstance* CAuSoundVoices::Find(CAuSoundInstance* instance, CAuSoundVoiceInstance** previous)
{
    *previous = nullptr;
    // Also yields the record before the match, null for the head, which Free needs to unlink from
    // this singly linked list. When nothing matches, previous is left at the last record, so it
    // means something only with a found record.
    for (CAuSoundVoiceInstance* record = m_records; record; *previous = record, record = record->nextRecord)
    {
        if (record->SoundInstance() == instance)
            return record;
    }
    return nullptr;
}

void CAuSoundVoices::Free(CAuSoundVoiceInstance* record, CAuSoundVoiceInstance* previous)
{
    (previous ? previous->nextRecord : m_records) = record->nextRecord;
    --m_count;
    // Queued commands and the voice both refer to the record, so they go before its memory does.
    // The voice is removed ahead of the destructor, which gives back the media, modulators and
    // path it plays with.
    AuVoiceLists::Commands().RemoveInstance(record);
    if (record->voice)
        CAuLowerEngine::RemoveVoice(record->voice);
    // The record was built with placement new in pool memory, so it is destroyed explicitly and
    // then returned to the same pool.
    record->~CAuSoundVoiceInstance();
    AU::MemoryMgr::Free(AuDefaultPool(), record);
}

AuResult CAuSoundVoices::PostVoiceCommand(CAuSoundInstance* instance, AuVoiceCommand command, u32 /*batch*/)
{
    // The cast to EAuVoiceCommand at the end relies on this range check.
    if (command > AuVoiceCommand_ReleaseEnvelope)
        return kAuFail;
    CAuSoundVoiceInstance* previous = nullptr;
    CAuSoundVoiceInstance* record = Find(instance, &previous);
    // Envelopes are released on the voice's side at once; an instance without a voice has none.
    if (command == AuVoiceCommand_ReleaseEnvelope)
    {
        if (record)
            record->ReleaseEnvelopes();
        return kAuSuccess;
    }
    if (!record)
    {
        // Any command other than an envelope release creates the record on first use. If queuing
        // then fails, the record stays listed and is found again by the next command.
        void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuSoundVoiceInstance));
        if (!memory)
            return kAuInsufficientMemory;
        record = new (memory) CAuSoundVoiceInstance(instance);
        record->nextRecord = m_records;
        m_records = record;
        ++m_count;
    }
    return AuVoiceLists::Commands().Enqueue(static_cast<EAuVoiceCommand>(command), record);
}

void CAuSoundVoices::DropInstance(CAuSoundInstance* instance)
{
    CAuSoundVoiceInstance* previous = nullptr;
    // An instance that never received a voice command has no record, and dropping it does nothing.
    if (CAuSoundVoiceInstance* record = Find(instance, &previous))
        Free(record, previous);
}
} // namespace NZyrEngine
