#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CGScene;

// The scene's jobs on the process's task kernel: load, activation ("init"), unload and shutdown (deactivation).
// Each start returns 0 once its job is queued and never waits; the owner polls the scene's published job result
// (CGScene::GetJobResult: the loaded and activated bits, the deactivation state, activation state 11 for a failed
// load or init job), which each job stores last, so that the owner's read of it orders everything the job wrote.
//
// A job's record (64 bytes, 64-aligned) lives in the starting thread's ring behind a fence, with a task counter
// whose state word makes the body run once: 0 queued, 1 claimed, 2 running (the record has been copied out and
// its fence dropped, so the ring may reuse it), 3 finished. The load, init and unload bodies run under the asset
// selection (archive and resource table) of the thread that started them. When the ring is full, no counter is
// left or the queue is full, the starting thread runs one task of its own (or yields) and tries again. Without a
// task kernel or a ring, or while a scope of the calling thread holds its ring locked (which no retry could
// outwait), the job runs at once on the calling thread.

// Activates the scene with (drawFlag, streamingArgument); a failure sets activation state 11.
ErrCode StartSceneInitTask(CGScene* scene, i32 drawFlag, f32 streamingArgument);
// Loads the scene; a failure sets activation state 11.
ErrCode StartSceneLoadTask(CGScene* scene, CSymbol64 asset, u32 flags);
// Unloads the scene; a failure is reported.
ErrCode StartSceneUnloadTask(CGScene* scene, u32 flags);
// Deactivates the scene on a worker (no asset selection); when the kernel refuses the job the scene is
// deactivated on the calling thread, so an owner waiting for deactivation state 6 is never left waiting.
ErrCode StartSceneShutdownJob(CGScene* scene);
} // namespace NZyrEngine
