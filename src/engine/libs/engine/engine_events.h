#pragma once

#include "base/types.h"
#include "engine/record_list.h"

namespace NZyrEngine
{
class CEngine;
class CStream;

// Step-request values of CEngineEvents.
constexpr u64 kStepIdle = 1;
constexpr u64 kStepRequested = 2;

// Capacity of the timed-run result path, its terminating zero included.
constexpr u64 kEventsPathCapacity = 512;

// The interface through which code outside the frame loop steers a running
// engine: single steps, pauses, suspension, frame runs, output size, captures,
// timed runs and the record list. Meant to be derived from; the empty
// defaults are there to be overridden. Main thread only, between frames.
class CEngineEvents
{
public:
    // Step request 1, no timer, empty result path, no engine.
    CEngineEvents();
    virtual ~CEngineEvents();
    CEngineEvents(const CEngineEvents&) = delete;
    CEngineEvents& operator=(const CEngineEvents&) = delete;

    // Asks the stepping side for one step.
    virtual void RequestStep();
    // 1 once for a pending step request (which it consumes), else 0.
    virtual int ConsumeStepRequest();
    // Stores a real in the engine's frame-time setting.
    virtual void SetEngineFloat(f32 value);
    // Pauses (on) or resumes the second pause, posting "master_pause" or "master_resume".
    virtual void SetPauseKind2(int on, int unused0, int unused1);
    // Pauses (on) or resumes the simulation, posting "master_pause" or "master_resume".
    virtual void SetSimulationPause(int on, int unused0, int unused1);
    // Sets or clears the engine's suspended bit; posts no sound event.
    virtual void SetSuspended(int on);
    // Runs count frames on the engine (nothing while it is not running).
    virtual void RunFrames(u32 count);
    // Sets or clears the engine's kEngineStateEventFlag state bit; nothing in the engine reads it. A switch of this
    // steering interface that the game and its plug-ins may call; nothing in this program calls it yet.
    virtual void SetEngineFlag10(int on);
    // Sets the current frame clock's time scale when a clock exists.
    virtual void SetClockValue(f32 scale);
    // The engine's ResizeKeepMode with a size in pixels.
    virtual ErrCode ResizeKeepMode(u32 width, u32 height, u32 unused);
    // Turns the size part of the engine's window-size check on (non-zero) or off; returns 0.
    virtual int SetEngineInt(i32 value);
    // Hooks a derived steering object may fill in; these defaults do nothing. The game calls EmptyHookB and then
    // EmptyHookA, each with 0, right after Init.
    virtual void EmptyHookA(i32 value);
    // See EmptyHookA: called first of the two.
    virtual void EmptyHookB(i32 value);
    // Appends a record to the engine's record list, storing the vectors in the order first, third, second, fourth;
    // an error code when the engine has no record list (no graphics output) or it cannot grow.
    virtual ErrCode AddRecord(u32 kind, const CVector3& first, const CVector3& second, const CVector3& third,
                              const CVector3& fourth, const SEngineRecordValue& valueA,
                              const SEngineRecordValue& valueB, const char* text);
    // Empties the engine's record list; nothing without one.
    virtual void ClearEngineObject();
    // 30.
    virtual int GetDefaultRate();
    // Queues a capture of a render target into a stream with the renderer and runs one frame; an error code when
    // the engine is not running, there is no renderer or the queue is full.
    virtual ErrCode CallAndRunFrame(CStream* stream, u64 context, const void* renderTarget);
    // Captures a render target into the file at path extended by the target's raw-format suffix: creates the file,
    // queues the capture, runs one frame and closes the file. The first error of open, queueing or close; refused
    // before anything is created when the engine is not running or the path does not fit 511 characters.
    virtual ErrCode CaptureRenderTargetToFile(const char* path, u64 context, const void* renderTarget);
    // Writes the width, height, bytes per pixel and format code of a render target the renderer knows; leaves
    // them unchanged otherwise. Returns 0.
    virtual int QueryEngine(const void* renderTarget, u32* width, u32* height, u32* bytesPerPixel, u32* format);
    // Records the result path and the current time in milliseconds; an error code (and an empty path) for a null
    // path or one that does not fit 511 characters.
    virtual ErrCode BeginTimedRun(const char* path);
    // Writes {pass word, limit, elapsed} as three little-endian 32-bit words to the result path's file; the pass
    // word has all bits set when the elapsed milliseconds are at most limit. The first error of open, write, close.
    virtual ErrCode WriteTimedRunResult(u32 limitMilliseconds);
    // Queries of the steering interface that this engine always answers with 0 (nothing to report); kept so the
    // interface has every entry its callers expect. Nothing in this program calls them yet.
    virtual int ReturnsZeroA();
    // As ReturnsZeroA.
    virtual int ReturnsZeroB();

    // The engine it steers.
    CEngine* GetEngine() const { return m_engine; }
    void SetEngine(CEngine* engine) { m_engine = engine; }
    // The step request word (1 idle, 2 requested).
    u64 GetStepRequest() const { return m_stepRequest; }
    // The timed run's start in milliseconds and its result path.
    u64 GetTimerStart() const { return m_timerStart; }
    const char* GetResultPath() const { return m_resultPath; }

private:
    CEngine* m_engine = nullptr;
    u64 m_stepRequest = kStepIdle;
    u64 m_timerStart = 0;
    char m_resultPath[kEventsPathCapacity] = {};
};
} // namespace NZyrEngine
