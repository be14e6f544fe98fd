/*
 * Carries steering calls to the engine given with SetEngine; each use of that pointer checks it
 * for null first, so without an engine a call does nothing or returns an error code. A capture is
 * queued with the renderer and then one frame is run before the call returns. A timed run spans
 * two calls: BeginTimedRun keeps the path and start time that WriteTimedRunResult later measures
 * against and writes to. A step request is a single word that RequestStep sets and
 * ConsumeStepRequest puts back to idle.
 */
#include "engine/engine_events.h"

#include "audio/sound_symbols/sound_id.h"
#include "base/byte_order.h"
#include "containers/error.h"
#include "containers/text.h"
#include "engine/engine.h"
#include "io/file_stream.h"
#include "os/frame_clock.h"
#include "os/time_source.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kOpenWriteCreate = kOpenWrite | kOpenCreate;
constexpr u32 kPassWord = 0xFFFFFFFFu;

// The first of two error codes; the record of the second is released when the first one failed already.
ErrCode FirstError(ErrCode first, ErrCode second)
{
    if (first == kOk)
        return second;
    // Only one code can be returned, so the record of the dropped one has to be released here or
    // it would stay behind.
    ReleaseError(&second);
    return first;
}

// Pauses (on) or resumes a pause kind of the engine with the sound events of the master bus.
void SetPause(CEngine* engine, u32 kind, int on)
{
    if (engine == nullptr)
        return;
    if (on != 0)
        engine->Pause(kind, SoundIdFromName("master_pause"));
    else
        engine->Unpause(kind, SoundIdFromName("master_resume"));
}

// True when path fits a buffer of kEventsPathCapacity bytes with its terminating zero.
bool FitsPath(const char* path)
{
    // 511 characters give 511 < 512 and fit; 512 characters are refused because no byte is left
    // for the terminating zero.
    return path != nullptr && StrLengthN(path, kEventsPathCapacity) < kEventsPathCapacity;
}
} // namespace

CEngineEvents::CEngineEvents() = default;

CEngineEvents::~CEngineEvents() = default;

void CEngineEvents::RequestStep()
{
    // Requests do not add up: two calls before the next ConsumeStepRequest leave the same value
    // and yield one step.
    m_stepRequest = kStepRequested;
}

int CEngineEvents::ConsumeStepRequest()
{
    if (m_stepRequest != kStepRequested)
        return 0;
    // Back to idle before reporting, so the same request is not handed out a second time.
    m_stepRequest = kStepIdle;
    return 1;
}

void CEngineEvents::SetEngineFloat(f32 value)
{
    if (m_engine != nullptr)
        m_engine->SetFrameTimeSetting(value);
}

void CEngineEvents::SetPauseKind2(int on, int, int)
{
    SetPause(m_engine, kPauseSecond, on);
}

void CEngineEvents::SetSimulationPause(int on, int, int)
{
    SetPause(m_engine, kPauseSimulation, on);
}

void CEngineEvents::SetSuspended(int on)
{
    if (m_engine != nullptr)
        m_engine->SetStateFlags(kEngineStateSuspended, on != 0);
}

void CEngineEvents::RunFrames(u32 count)
{
    if (m_engine != nullptr)
        m_engine->RunFrames(count);
}

void CEngineEvents::SetEngineFlag10(int on)
{
    if (m_engine != nullptr)
        m_engine->SetStateFlags(kEngineStateEventFlag, on != 0);
}

void CEngineEvents::SetClockValue(f32 scale)
{
    // Works on the process clock rather than on m_engine, so it takes effect even before an engine
    // is set.
    if (CClock* clock = GetProcessClock(); clock != nullptr)
        clock->timeScale = scale;
}

ErrCode CEngineEvents::ResizeKeepMode(u32 width, u32 height, u32)
{
    if (m_engine == nullptr)
        return ZYR_RAISE(kCodeError, "Engine events: no engine to resize");
    return m_engine->ResizeKeepMode(width, height);
}

int CEngineEvents::SetEngineInt(i32 value)
{
    // The cast keeps every non-zero value non-zero: -1 becomes 0xFFFFFFFF and still counts as on.
    if (m_engine != nullptr)
        m_engine->SetWindowTracking(static_cast<u32>(value));
    return 0;
}

void CEngineEvents::EmptyHookA(i32) {}

void CEngineEvents::EmptyHookB(i32) {}

ErrCode CEngineEvents::AddRecord(u32 kind, const CVector3& first, const CVector3& second, const CVector3& third,
                                 const CVector3& fourth, const SEngineRecordValue& valueA,
                                 const SEngineRecordValue& valueB, const char* text)
{
    CEngineRecordList* list = m_engine != nullptr ? m_engine->GetRecordList() : nullptr;
    if (list == nullptr)
        return ZYR_RAISE(kCodeError, "Engine events: no record list (the engine has no graphics output)");
    // The middle two swap places: stored[1] is third and stored[2] is second. Code that reads the
    // records by index depends on this order.
    const CVector3 stored[4] = {first, third, second, fourth};
    if (!list->Add(kind, stored, valueA, valueB, text))
        return ZYR_RAISE(kCodeError, "Engine events: out of memory for a record");
    return kOk;
}

void CEngineEvents::ClearEngineObject()
{
    if (CEngineRecordList* list = m_engine != nullptr ? m_engine->GetRecordList() : nullptr; list != nullptr)
        list->Clear();
}

int CEngineEvents::GetDefaultRate()
{
    return 30;
}

ErrCode CEngineEvents::CallAndRunFrame(CStream* stream, u64 context, const void* renderTarget)
{
    // A request queued for a frame that will not render would keep the stream after the caller let it go.
    if (m_engine == nullptr || !m_engine->IsActive() || !m_engine->HasGraphics())
        return ZYR_RAISE(kCodeError, "Capture refused: the engine does not render frames");
    CEngineRenderer* renderer = m_engine->GetRenderer();
    if (renderer == nullptr)
        return ZYR_RAISE(kCodeError, "Capture refused: the engine has no renderer");
    // A refused request returns before any frame runs, so a failed capture does not advance the
    // engine.
    if (const ErrCode queued = renderer->QueueCapture(stream, context, renderTarget); queued != kOk)
        return queued;
    // The frame runs inside this call so that the renderer can serve the request while the caller
    // still keeps the stream open.
    m_engine->RunFrames(1);
    return kOk;
}

ErrCode CEngineEvents::CaptureRenderTargetToFile(const char* path, u64 context, const void* renderTarget)
{
    if (!FitsPath(path))
        return ZYR_RAISE(kDataError, "Capture refused: the file path is missing or longer than %llu characters",
                         static_cast<unsigned long long>(kEventsPathCapacity - 1));
    // The file is closed when this returns: a request left queued for a frame that never renders would write to a
    // closed stream.
    if (m_engine == nullptr || !m_engine->IsActive() || !m_engine->HasGraphics())
        return ZYR_RAISE(kCodeError, "Capture to \"%s\" refused: the engine does not render frames", path);
    CEngineRenderer* renderer = m_engine->GetRenderer();
    if (renderer == nullptr)
        return ZYR_RAISE(kCodeError, "Capture to \"%s\" refused: the engine has no renderer", path);
    // The suffix is appended in place, so it needs a writable copy; path itself stays as the
    // caller passed it.
    char fullPath[kEventsPathCapacity];
    StrCopyN(fullPath, path, sizeof(fullPath));
    // Has to come before the open, since the suffix is part of the name of the file that gets
    // created.
    renderer->AppendTargetFormatSuffix(fullPath, sizeof(fullPath), renderTarget);
    CFile file;
    const u32 mode = kOpenWriteCreate;
    if (const ErrCode opened = file.OpenPath(fullPath, &mode); opened != kOk)
        return opened;
    const ErrCode queued = renderer->QueueCapture(&file, context, renderTarget);
    // The frame must run before the Close below, because the queued request points at the local
    // file object.
    if (queued == kOk)
        m_engine->RunFrames(1);
    // The Close call is an argument, so it is evaluated before FirstError runs: the file is closed
    // even when queueing failed, and the queueing error still wins.
    return FirstError(queued, file.Close());
}

// Each path returns 0, so a caller that must know whether the target was found has to preset the
// outputs and look for a change. Any output pointer may be null.
int CEngineEvents::QueryEngine(const void* renderTarget, u32* width, u32* height, u32* bytesPerPixel, u32* format)
{
    CEngineRenderer* renderer = m_engine != nullptr ? m_engine->GetRenderer() : nullptr;
    if (renderer == nullptr)
        return 0;
    // The query fills locals first, so a failed query cannot leave the caller's values half
    // written.
    u32 w = 0;
    u32 h = 0;
    u32 bpp = 0;
    u32 code = 0;
    if (!renderer->QueryTarget(renderTarget, &w, &h, &bpp, &code))
        return 0;
    if (width != nullptr)
        *width = w;
    if (height != nullptr)
        *height = h;
    if (bytesPerPixel != nullptr)
        *bytesPerPixel = bpp;
    if (format != nullptr)
        *format = code;
    return 0;
}

ErrCode CEngineEvents::BeginTimedRun(const char* path)
{
    // Cleared before the check, so a refused path does not leave the one of an earlier run in
    // place.
    MemFill(m_resultPath, 0, sizeof(m_resultPath));
    // Taken before the path check, so the start time is renewed even when the path is refused.
    m_timerStart = GetTimeMilliseconds();
    if (!FitsPath(path))
        return ZYR_RAISE(kDataError, "Timed run: the result path is missing or longer than %llu characters",
                         static_cast<unsigned long long>(kEventsPathCapacity - 1));
    StrCopyN(m_resultPath, path, sizeof(m_resultPath));
    return kOk;
}

ErrCode CEngineEvents::WriteTimedRunResult(u32 limitMilliseconds)
{
    // The file holds 32-bit words, so elapsed is cut to that size; runs up to 4294967295 ms, about
    // 49 days, fit.
    const u32 elapsed = static_cast<u32>(GetTimeMilliseconds() - m_timerStart);
    u8 bytes[12];
    // The limit itself still passes: with a limit of 1000, an elapsed time of 1000 stores the pass
    // word and 1001 stores 0.
    StoreU32(bytes, elapsed <= limitMilliseconds ? kPassWord : 0u);
    StoreU32(bytes + 4, limitMilliseconds);
    StoreU32(bytes + 8, elapsed);
    CFile file;
    const u32 mode = kOpenWriteCreate;
    if (const ErrCode opened = file.OpenPath(m_resultPath, &mode); opened != kOk)
        return opened;
    const ErrCode written = file.Write(sizeof(bytes), bytes);
    // Close runs even after a failed write, and the write error is the one returned.
    return FirstError(written, file.Close());
}

int CEngineEvents::ReturnsZeroA()
{
    return 0;
}

int CEngineEvents::ReturnsZeroB()
{
    return 0;
}
} // namespace NZyrEngine
