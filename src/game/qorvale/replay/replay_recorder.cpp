/*
 * Captures game frames into a ring buffer and has a background thread write them to a temporary
 * capture file. CaptureFrame plans a block, finds ring space, fills it and queues it in frameMap;
 * the thread takes queued blocks in order through WriteNextBlock. Within a clip oldestFrame <=
 * writtenFrames <= submittedFrames holds, and frameLock guards the map between the two threads. A
 * recording runs BeginRecording, then WriteClipHeader, CaptureFrame and EndClip for each clip,
 * then StopRecording; after that SaveAs or SaveForViewing adds the trailer that describes the
 * clips.
 */
#include "game/qorvale/replay/replay_recorder.h"

#include "containers/error.h"
#include "containers/logging.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/replay/replay_file_io.h"
#include "game/qorvale/replay/replay_particles.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Size of an entity's record with its payload; 0 when it is not recorded.
u64 GetEntityRecordSize(const SQorReplayEntitySnapshot* entity)
{
    if (entity == nullptr)
        return 0;
    const u32 parms = entity->materialCount < kQorReplayMaxMaterialParms ? entity->materialCount
                                                                         : kQorReplayMaxMaterialParms;
    // This has to count exactly what WriteEntityRecord writes, because PlanEntities places the
    // jobs with it. A mesh mask, 2 parameters, a posed body and a body of 10 particles take 64 +
    // 32 + 48 + 24 + (24 + 64) = 256 bytes.
    u64 size = kQorReplayEntityRecordBytes + (entity->hasMeshMask ? kQorReplayMeshMaskBytes : 0) +
               kQorReplayMaterialParmBytes * parms;
    for (u64 i = 0; i < entity->bodyCount; ++i)
    {
        const SQorReplayBodyView& body = entity->bodies[i];
        // Bodies are taken to come in rising index order: the first one beyond the 64 mask bits
        // ends the list.
        if (body.index >= kQorReplayMaxBodies)
            break;
        if (body.kind == EQorReplayBodyKind::kFixed)
            continue;
        size += kQorReplayBodyRecordBytes;
        if (body.kind == EQorReplayBodyKind::kParticles)
            size += 8 * GetParticleRecordUnits(body.particleCount);
    }
    return size;
}

void PutVector(f32 (&out)[3], const CVector3& v)
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// Writes entity's record at block + cursor (the block lying at file offset blockOffset); the cursor after it.
u64 WriteEntityRecord(u8* block, u64 cursor, u64 blockOffset, const SQorReplayEntitySnapshot& entity)
{
    const u32 parms = entity.materialCount < kQorReplayMaxMaterialParms ? entity.materialCount
                                                                        : kQorReplayMaxMaterialParms;
    // Built first but copied to the block last, since the masks and endOffset are known only after
    // the bodies.
    SQorReplayEntityRecord record = {};
    record.id = entity.id;
    record.archive = entity.archive;
    PutVector(record.position, entity.position);
    PutVector(record.rotation, GetReplayRotationVector(entity.rotation));
    // Only the listed bits pass from the snapshot; the mesh bit and parameter count reflect what
    // is written here, so that a reader can work out where the bodies start.
    record.flags = (entity.flags & (kReplayEntityLevel | kReplayEntityHidden | kReplayEntityTeleported |
                                    kReplayEntityShadeMask)) |
                   (entity.hasMeshMask ? kReplayEntityMeshMask : 0) | (parms << kReplayEntityMaterialShift);
    const u64 start = cursor;
    cursor += kQorReplayEntityRecordBytes;
    if (entity.hasMeshMask)
    {
        std::memcpy(block + cursor, entity.meshMask, kQorReplayMeshMaskBytes);
        cursor += kQorReplayMeshMaskBytes;
    }
    for (u32 i = 0; i < parms; ++i)
    {
        SQorReplayMaterialParm parm = entity.materials[i];
        parm.unused = 0;
        std::memcpy(block + cursor, &parm, sizeof(parm));
        cursor += kQorReplayMaterialParmBytes;
    }
    for (u64 i = 0; i < entity.bodyCount; ++i)
    {
        const SQorReplayBodyView& body = entity.bodies[i];
        if (body.index >= kQorReplayMaxBodies)
            break;
        if (body.kind == EQorReplayBodyKind::kFixed)
            continue;
        // A particle body gets this pose as well, since its particle record does not hold the
        // centre and orientation it was written against.
        SQorReplayBodyRecord pose;
        PutVector(pose.centre, body.centre);
        PutVector(pose.rotation, GetReplayRotationVector(body.orientation));
        std::memcpy(block + cursor, &pose, sizeof(pose));
        cursor += kQorReplayBodyRecordBytes;
        if (body.kind == EQorReplayBodyKind::kPose)
        {
            record.poseMask |= 1ull << body.index;
            continue;
        }
        record.particleMask |= 1ull << body.index;
        const SQorParticleFrame frame = {body.scale, body.centre, body.orientation};
        WriteParticleRecord(block + cursor, frame, body.positions, body.reference, body.particleCount);
        cursor += 8 * GetParticleRecordUnits(body.particleCount);
    }
    record.endOffset = static_cast<u32>(blockOffset + cursor);
    std::memcpy(block + start, &record, sizeof(record));
    return cursor;
}

} // namespace

// Writes queued blocks until WriteNextBlock has nothing to do, then waits on wakeEvent. The
// running flag is read before each block, so StopWriter can end the thread with blocks still
// queued.
void CQorRecFileThread::Run()
{
    while (recorder->writerRunning.load(std::memory_order_acquire) != 0)
        if (!recorder->WriteNextBlock())
            CSysEvent::Wait(&recorder->wakeEvent);
}

CQorRecorder::CQorRecorder(IQorReplaySource* replaySource, u64 ringBytes) : source(replaySource)
{
    frameRing.resize(ringBytes);
    CSysEvent::Create(&wakeEvent, false, false);
    OpenCaptureFile();
}

CQorRecorder::~CQorRecorder()
{
    Discard();
    CSysEvent::Close(&wakeEvent);
}

// A spin lock: swapping 0 for 1 takes it, and the acquire pairs with the release in UnlockFrames.
// Waiters keep spinning, so hold it briefly and not across a file write.
void CQorRecorder::LockFrames() const
{
    u32 expected = 0;
    while (!frameLock.compare_exchange_weak(expected, 1, std::memory_order_acquire))
    {
        // A failed exchange stores the value it found in expected; without the reset the next try
        // would swap 1 for 1 and seem to take a held lock.
        expected = 0;
        CSysThread::Pause();
    }
}

void CQorRecorder::UnlockFrames() const
{
    frameLock.store(0, std::memory_order_release);
}

void CQorRecorder::StopWriter()
{
    // The flag drops before the event is set, so that a writer woken from its wait sees it and
    // leaves its loop.
    writerRunning.store(0, std::memory_order_release);
    CSysEvent::Set(&wakeEvent);
    writer.Stop(true);
}

void CQorRecorder::WaitForWriter()
{
    // Depends on a running writer that is not held. Failed writes count as written too, so a disk
    // error does not stall this loop.
    while (writtenFrames.load(std::memory_order_acquire) < submittedFrames)
    {
        CSysEvent::Set(&wakeEvent);
        CSysThread::YieldSlice();
    }
}

void CQorRecorder::Discard()
{
    // The writer goes first because it uses the handle closed next; blocks still queued are
    // dropped with the recording.
    StopWriter();
    ErrCode error = captureFile.Close();
    ReleaseError(&error);
    if (capturePath[0] != '\0')
    {
        error = CSysFile::Delete(capturePath);
        ReleaseError(&error);
    }
    capturePath[0] = '\0';
    LockFrames();
    frameMap.clear();
    oldestFrame = submittedFrames = 0;
    UnlockFrames();
    (void)trailer.ParseText("", 0);
    // -1 means that no recording is in progress; CaptureFrame, WriteClipHeader and WritePlayerInfo
    // then do nothing.
    clipIndex = -1;
    playerInfoWritten = false;
}

void CQorRecorder::OpenCaptureFile()
{
    ErrCode error = captureFile.Close();
    ReleaseError(&error);
    char folder[kSysPathCapacity];
    CSysOs::GetTempFolder(folder);
    // The process id in the name keeps instances running side by side apart; a file already there
    // under that name is deleted below.
    const int length = std::snprintf(capturePath, sizeof(capturePath), "%s/recorder_%llu.qrc", folder,
                                      static_cast<unsigned long long>(CSysOs::GetProcessId()));
    // A temporary folder too long for a path leaves no capture file (its open below fails and is reported).
    if (length < 0 || static_cast<u64>(length) >= sizeof(capturePath))
        capturePath[0] = '\0';
    error = CSysFile::Delete(capturePath);
    ReleaseError(&error);
    ReportReplayError(CSysFile::CreateParentDirectories(capturePath));
    const u32 mode = kOpenRead | kOpenWrite | kOpenCreate;
    ReportReplayError(captureFile.OpenPath(capturePath, &mode));
    LockFrames();
    oldestFrame = submittedFrames = 0;
    frameMap.clear();
    UnlockFrames();
    const SQorReplayFileHeader header = {{kQorReplaySignature0, kQorReplaySignature1}, 0};
    ReportReplayError(WriteFileAt(captureFile.handle, 0, &header, sizeof(header)));
    writeOffset = kQorReplayFileHeaderBytes;
    // The file offset and the counters have to be reset before the thread starts to work from
    // them.
    writtenFrames.store(0, std::memory_order_release);
    writerRunning.store(1, std::memory_order_release);
    if (!writer.Start())
        writerRunning.store(0, std::memory_order_release);
}

void CQorRecorder::BeginRecording()
{
    Discard();
    OpenCaptureFile();
    (void)trailer.SetString("version|recorded_by", source->GetRecordedBy());
    (void)trailer.SetInt("version|format", kQorReplayFormat);
    char versionId[64];
    std::snprintf(versionId, sizeof(versionId), "%s %s %s", "R", __DATE__, __TIME__);
    (void)trailer.SetString("version|version_id", versionId);
    (void)trailer.SetInt("version|version", kQorReplayVersion);
    clipIndex = 0;
}

// Builds a trailer path such as "clips[0]|round", or "clips[0]|player[3]" for slot 3; a negative
// slot means no index. The result is the caller's buffer, so the next call with that buffer
// overwrites it.
const char* CQorRecorder::ClipKey(char (&buffer)[128], const char* key, i64 slot) const
{
    if (slot < 0)
        std::snprintf(buffer, sizeof(buffer), "clips[%lld]|%s", static_cast<long long>(clipIndex), key);
    else
        std::snprintf(buffer, sizeof(buffer), "clips[%lld]|%s[%lld]", static_cast<long long>(clipIndex), key,
                      static_cast<long long>(slot));
    return buffer;
}

// Has to come before the clip's first CaptureFrame, which takes time_span[1] as the time of the
// previous frame and advances it along with the frame count. Both ends of the span start at the
// round clock, and frames_offset is where the clip's first block will go.
void CQorRecorder::WriteClipHeader(const char* title, i64 round)
{
    if (clipIndex == -1)
        return;
    SQorReplayClipFacts facts;
    source->GetClipFacts(&facts);
    char key[128];
    (void)trailer.SetString(ClipKey(key, "name"), title);
    (void)trailer.SetInt(ClipKey(key, "round"), round);
    (void)trailer.SetInt(ClipKey(key, "players_count"), static_cast<i64>(facts.presentPlayers));
    for (i64 slot = 0; slot < 8; ++slot)
        (void)trailer.SetInt(ClipKey(key, "player", slot), static_cast<i64>(facts.playerIds[slot]));
    (void)trailer.SetInt(ClipKey(key, "platform"), static_cast<i64>(facts.platformId));
    if (facts.platformExists)
        (void)trailer.SetInt(ClipKey(key, "platform_asset"), static_cast<i64>(facts.platformAsset));
    (void)trailer.SetFloat(ClipKey(key, "autocam_focus", 0), facts.autocamFocus.x);
    (void)trailer.SetFloat(ClipKey(key, "autocam_focus", 1), facts.autocamFocus.y);
    (void)trailer.SetFloat(ClipKey(key, "autocam_focus", 2), facts.autocamFocus.z);
    (void)trailer.SetFloat(ClipKey(key, "autocam_radius"), facts.autocamRadius);
    (void)trailer.SetFloat(ClipKey(key, "autocam_height"), facts.autocamHeight);
    (void)trailer.SetFloat(ClipKey(key, "time_span", 0), facts.roundClock);
    (void)trailer.SetFloat(ClipKey(key, "time_span", 1), facts.roundClock);
    (void)trailer.SetInt(ClipKey(key, "frames"), 0);
    (void)trailer.SetInt(ClipKey(key, "frames_offset"), static_cast<i64>(writeOffset));
    playerInfoWritten = false;
}

void CQorRecorder::WritePlayerInfo()
{
    if (clipIndex == -1)
        return;
    char key[128];
    for (i64 slot = 0; slot < 8; ++slot)
    {
        SQorReplayPlayerFacts facts;
        source->GetPlayerFacts(static_cast<u64>(slot), &facts);
        // The name is a fixed array filled by the source; forcing the last byte to 0 makes sure
        // that the string ends.
        facts.name[sizeof(facts.name) - 1] = '\0';
        (void)trailer.SetString(ClipKey(key, "player_name", slot), facts.name);
        (void)trailer.SetInt(ClipKey(key, "player_provid", slot), facts.providerId);
        (void)trailer.SetInt(ClipKey(key, "player_alliance", slot), facts.alliance);
        (void)trailer.SetInt(ClipKey(key, "player_portrait", slot), facts.portrait);
        (void)trailer.SetInt(ClipKey(key, "player_class", slot), facts.playerClass);
        (void)trailer.SetInt(ClipKey(key, "player_level", slot), facts.level);
        (void)trailer.SetInt(ClipKey(key, "player_prestige", slot), facts.prestige);
    }
    playerInfoWritten = true;
}

// Splits the entities into runs of kEntitiesPerJob and gives each its start within the block, so
// that the runs can be filled in parallel. Runs of 640, 0 and 320 bytes get offsets 336 and 976
// with no job for the empty one, and the result is 960.
u64 CQorRecorder::PlanEntities(u64 count)
{
    entityJobs.clear();
    u64 size = 0;
    for (u64 first = 0; first < count; first += kEntitiesPerJob)
    {
        const u64 run = count - first < kEntitiesPerJob ? count - first : kEntitiesPerJob;
        u64 sum = 0;
        for (u64 i = first; i < first + run; ++i)
            sum += GetEntityRecordSize(source->GetEntity(i));
        if (sum == 0)
            continue;
        entityJobs.push_back({first, run, kQorReplayFrameFixedBytes + size});
        size += sum;
    }
    return size;
}

// Each job writes its own planned range, so the jobs need no lock on the block. Record sizes must
// not change between PlanEntities and this call, or one run would overwrite the next.
void CQorRecorder::FillEntities(u8* block, u64 blockOffset)
{
    struct SFill
    {
        CQorRecorder* recorder;
        u8* block;
        u64 blockOffset;
    };
    const SFill fill = {this, block, blockOffset};
    // The jobs reach this struct on the stack, which relies on QorParallelFor returning only after
    // they are done.
    const SFill* data = &fill;
    QorParallelFor(
        GetTaskScheduler(),
        [data](u32 jobIndex) {
            const SEntityJob& job = data->recorder->entityJobs[jobIndex];
            u64 cursor = job.offset;
            for (u64 i = job.first; i < job.first + job.count; ++i)
            {
                const SQorReplayEntitySnapshot* entity = data->recorder->source->GetEntity(i);
                if (GetEntityRecordSize(entity) == 0)
                    continue;
                cursor = WriteEntityRecord(data->block, cursor, data->blockOffset, *entity);
                // Called only for an entity whose record was written, so a frame refused before
                // this point clears nothing.
                data->recorder->source->ClearTeleport(i);
            }
        },
        static_cast<u32>(entityJobs.size()), 1, "<task>");
}

// Finds room for a block in one piece, dropping written blocks from the old end until it fits. It
// does not wait: if the writer is behind or size exceeds the ring, it returns false and the frame
// is lost. Nothing is reserved until CaptureFrame pushes the block to frameMap, so two captures
// must not overlap.
bool CQorRecorder::AllocateFrameBlock(u64 size, u64* ringOffset)
{
    const u64 capacity = frameRing.size();
    LockFrames();
    for (;;)
    {
        bool found = false;
        if (frameMap.empty())
        {
            found = size <= capacity;
            *ringOffset = 0;
        }
        else
        {
            const u64 oldestStart = frameMap.front().ringOffset;
            const u64 head = frameMap.back().ringOffset + frameMap.back().size;
            // The used part runs from oldestStart to head, with free space on both sides. With
            // capacity 1000, oldestStart 300 and head 900, a block of 200 does not fit in the last
            // 100 bytes and goes to offset 0.
            if (head > oldestStart)
            {
                if (capacity - head >= size)
                {
                    found = true;
                    *ringOffset = head;
                }
                else if (oldestStart >= size)
                {
                    found = true;
                    *ringOffset = 0;
                }
            }
            else if (oldestStart - head >= size)
            {
                // The used part has wrapped, so only the gap from head to oldestStart is free;
                // when the two are equal the ring is full.
                found = true;
                *ringOffset = head;
            }
        }
        if (found)
            break;
        // The oldest block goes once the writer has written it; a block not yet written is never reclaimed.
        if (oldestFrame == submittedFrames || writtenFrames.load(std::memory_order_acquire) <= oldestFrame)
        {
            UnlockFrames();
            return false;
        }
        frameMap.pop_front();
        ++oldestFrame;
    }
    UnlockFrames();
    return true;
}

bool CQorRecorder::CaptureFrame(const SQorFrameStats& stats, f32 time)
{
    if (clipIndex == -1)
        return false;
    char key[128];
    const f32 last = trailer.GetFloat(ClipKey(key, "time_span", 1), 0.0f);
    // The negated test also refuses a NaN time and a clock that ran backwards, so recorded times
    // do not decrease within a clip.
    if (!(time >= last) || time - last < minFrameDelay)
        return false;
    const u64 count = source->PrepareFrame();
    const u64 effectStart = kQorReplayFrameFixedBytes + PlanEntities(count);
    const u64 effects = source->GetEffectCount();
    const u64 size = effectStart + kQorReplayEffectRecordBytes * effects;
    // Tested before any block is placed, because blocks and entity records store their file
    // offsets in 32 bits.
    if (writeOffset + size > maxFileOffset)
    {
        if (!offsetWarned)
            LogLevel(kLogWarning, "Recorder: the capture file reached 4 GiB; later frames are not recorded");
        offsetWarned = true;
        return false;
    }
    u64 ringOffset = 0;
    if (!AllocateFrameBlock(size, &ringOffset))
        return false;
    u8* block = frameRing.data() + ringOffset;
    const u64 blockOffset = writeOffset;
    // Advanced only after ring space was found, so a refused frame leaves no gap in the file.
    writeOffset += size;
    FillEntities(block, blockOffset);

    (void)trailer.SetFloat(ClipKey(key, "time_span", 1), time);
    (void)trailer.AddInt(ClipKey(key, "frames"), 1);
    SQorReplayFrameHeader header = {};
    // The count has just been raised, so a clip's first frame gets index 0.
    header.frameIndex = static_cast<u32>(trailer.GetInt(ClipKey(key, "frames"), 1) - 1);
    header.nextOffset = static_cast<u32>(writeOffset);
    header.effectOffset = static_cast<u32>(blockOffset + effectStart);
    header.time = time;
    header.stats = stats;
    std::memset(header.stats.zero, 0, sizeof(header.stats.zero));
    header.stats.timings[8] = header.stats.timings[10] = 0;
    CVector3 translation;
    CVector4 rotation;
    source->GetZoneTransform(&translation, &rotation);
    PutVector(header.zoneTranslation, translation);
    PutVector(header.zoneRotation, GetReplayRotationVector(rotation));
    std::memcpy(block, &header, sizeof(header));
    for (u64 slot = 0; slot < 8; ++slot)
    {
        SQorReplayPlayerRecord player = {};
        source->GetPlayerRecord(slot, &player);
        std::memset(player.zero, 0, sizeof(player.zero));
        std::memcpy(block + sizeof(header) + slot * sizeof(player), &player, sizeof(player));
    }
    for (u64 i = 0; i < effects; ++i)
    {
        SQorReplayEffectRecord effect = {};
        source->GetEffect(i, &effect);
        effect.unused = 0;
        std::memcpy(block + effectStart + i * kQorReplayEffectRecordBytes, &effect, sizeof(effect));
    }

    // Queuing comes last: once the block is in frameMap the writer may send it to disk at any
    // moment, so it has to be complete. Releasing the lock makes the filled bytes visible to that
    // thread.
    LockFrames();
    frameMap.push_back({ringOffset, blockOffset, size});
    ++submittedFrames;
    UnlockFrames();
    CSysEvent::Set(&wakeEvent);
    return true;
}

bool CQorRecorder::WriteNextBlock()
{
    if (writerHeld.load(std::memory_order_acquire) != 0)
        return false;
    const u64 frame = writtenFrames.load(std::memory_order_acquire);
    LockFrames();
    const bool queued = frame >= oldestFrame && frame < submittedFrames;
    // Entry 0 of the map is frame oldestFrame. The entry is copied under the lock because a
    // capture may add or remove entries during the write below.
    const SQorFrameBlock block = queued ? frameMap[frame - oldestFrame] : SQorFrameBlock{};
    UnlockFrames();
    if (!queued)
        return false;
    // Each block goes to its own offset, so a failed write leaves no later block out of place.
    ReportReplayError(WriteFileAt(captureFile.handle, block.fileOffset, frameRing.data() + block.ringOffset,
                                 block.size));
    // Counted only after the write, as AllocateFrameBlock may reuse the ring bytes from then on.
    writtenFrames.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void CQorRecorder::HoldWriter(bool hold)
{
    // Takes effect between blocks: a write already under way is finished.
    writerHeld.store(hold ? 1 : 0, std::memory_order_release);
    CSysEvent::Set(&wakeEvent);
}

// Waits for the clip's blocks, then restarts frame numbering at 0. writeOffset is kept, so the
// next clip follows in the same file.
void CQorRecorder::EndClip()
{
    WaitForWriter();
    LockFrames();
    frameMap.clear();
    submittedFrames = oldestFrame = 0;
    writtenFrames.store(0, std::memory_order_release);
    UnlockFrames();
    if (clipIndex != -1)
        ++clipIndex;
    playerInfoWritten = false;
}

void CQorRecorder::StopRecording()
{
    EndClip();
    clipIndex = -1;
}

// Completes the capture file with a trailer behind the last block. writeOffset is not advanced, so
// a second call replaces the trailer instead of adding another.
ErrCode CQorRecorder::Finalise(const char* name)
{
    WaitForWriter();
    SQorReplayFileHeader header;
    u64 got = 0;
    ErrCode error = CSysFile::ReadAt(captureFile.handle, 0, &header, sizeof(header), &got);
    if (error != kOk)
        return error;
    if (got < sizeof(header) || header.signature[0] != kQorReplaySignature0 ||
        header.signature[1] != kQorReplaySignature1)
        return ZYR_RAISE(kRecorderError, "Invalid recording signature");
    if (name != nullptr)
        (void)trailer.SetString("name", name);
    CString text;
    if ((error = trailer.Dump(&text, 1, 1, 0)) != kOk)
        return error;
    const u64 length = text.GetLength();
    if ((error = WriteFileAt(captureFile.handle, writeOffset, text.CStr(), length)) != kOk)
        return error;
    // A shorter trailer than the last one leaves nothing of the old one behind.
    if ((error = CSysFile::SetSize(captureFile.handle, writeOffset + length)) != kOk)
        return error;
    // The header goes last, so it points to the trailer only once that has been written.
    header.trailerOffset = writeOffset;
    return WriteFileAt(captureFile.handle, 0, &header, sizeof(header));
}

ErrCode CQorRecorder::SaveForViewing(FileHandle* outHandle, char (&outPath)[kSysPathCapacity])
{
    if (clipIndex != -1)
        return ZYR_RAISE(kRecorderError, "Cannot save while recording");
    const ErrCode error = Finalise(nullptr);
    if (error != kOk)
        return error;
    // The handle still belongs to captureFile and stays open until Discard or OpenCaptureFile
    // closes it.
    std::memcpy(outPath, capturePath, sizeof(outPath));
    *outHandle = captureFile.handle;
    return kOk;
}

ErrCode CQorRecorder::SaveAs(const char* target, const char* name)
{
    if (clipIndex != -1)
        return ZYR_RAISE(kRecorderError, "Cannot save while recording");
    ErrCode error = CSysFile::CreateParentDirectories(target);
    if (error != kOk)
        return error;
    if ((error = Finalise(name)) != kOk)
        return error;
    // The capture file itself stays in place, so it can be saved again under another name.
    return CSysFile::Copy(capturePath, target);
}

void CQorRecorder::WriteMatchStats(const char* date, const char* time, const char* gameType, const char* platform)
{
    (void)trailer.SetString("stats|global|date", date);
    (void)trailer.SetString("stats|global|time", time);
    (void)trailer.SetString("stats|global|gametype", gameType);
    (void)trailer.SetString("stats|global|platform", platform);
}

// Frame numbers restart with each clip. The returned pointer leads into the ring and holds only
// until a later capture reclaims the block.
bool CQorRecorder::GetHeldFrame(u64 frame, const u8** data, u64* fileOffset, u64* size) const
{
    if (frame < oldestFrame || frame >= submittedFrames)
        return false;
    const SQorFrameBlock& block = frameMap[frame - oldestFrame];
    *data = frameRing.data() + block.ringOffset;
    *fileOffset = block.fileOffset;
    *size = block.size;
    return true;
}

f32 CQorRecorder::GetBufferedSpan() const
{
    // A span needs two blocks; written ones count as well until their space is reclaimed.
    if (oldestFrame + 1 >= submittedFrames)
        return 0.0f;
    SQorReplayFrameHeader first, last;
    std::memcpy(&first, frameRing.data() + frameMap.front().ringOffset, sizeof(first));
    std::memcpy(&last, frameRing.data() + frameMap.back().ringOffset, sizeof(last));
    return last.time - first.time;
}
} // namespace NZyrEngine
