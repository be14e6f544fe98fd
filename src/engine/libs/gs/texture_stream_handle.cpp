#include "gs/texture_stream_handle.h"

#include "gs/texture_streamer.h"
#include "gs/texture_streaming_data.h"

namespace NZyrEngine
{
ErrCode STextureStreamHandle::Init(const CGTextureStreamingData* streamingData, f32 streamingPriority)
{
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
    data = streamingData;
    priority = streamingPriority;
    CGTextureStreamer* streamer = GetSceneTextureStreamer();
    // Data naming no texture has nothing to stream; without a streamer nothing streams.
    if (streamer == nullptr || data == nullptr || !data->HasTextures())
        return kOk;
    const ErrCode code = streamer->RegisterSet(data, &row);
    if (code != kOk)
        row = -1;
    return code;
}

u32 STextureStreamHandle::RequestMode() const
{
    return data != nullptr && data->regions.Count() != 0 ? kModeRegions : kModeDistance;
}

void STextureStreamHandle::Request(const f32 viewer[3], const f32 sphere[4]) const
{
    if (row == -1)
        return;
    if (CGTextureStreamer* streamer = GetSceneTextureStreamer())
        streamer->AddRequest(row, RequestMode(), viewer, sphere, priority);
}

ErrCode STextureStreamHandle::Release()
{
    data = nullptr;
    if (row == -1)
        return kOk;
    const i64 given = row;
    // The row is forgotten whatever the answer: the streamer drops the whole set even when an unload fails, and a
    // retried release must not drop a row that may have been given to another holder since.
    row = -1;
    CGTextureStreamer* streamer = GetSceneTextureStreamer();
    return streamer != nullptr ? streamer->UnregisterSet(given) : kOk;
}
} // namespace NZyrEngine
