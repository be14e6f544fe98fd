// Fuzz target for MIDI clips: the first byte steers the run (loop flag, a hierarchy tempo, a seek), the rest is a
// clip opened in place, sought and advanced frame by frame. Every event handed out is a channel message inside the
// window that produced it, and reading never leaves the clip's bytes.
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/music/midi_clip_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace NZyrEngine;

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started)
    {
        AuMemSettings memory{4};
        Check(AU::MemoryMgr::Init(&memory) == kAuSuccess);
        AuEngine().defaultPool = AU::MemoryMgr::CreatePool(nullptr, 1 << 20, 64, kAuPoolMemoryFromAlloc, 0);
        Check(AuEngine().defaultPool != kAuNoPool);
        started = true;
    }
    if (size < 1)
        return 0;
    const u8 control = data[0];
    // The clip in a block of its own size, so that a read past it is caught.
    const size_t clipSize = size - 1;
    u8* clip = static_cast<u8*>(std::malloc(clipSize ? clipSize : 1));
    if (clipSize)
        std::memcpy(clip, data + 1, clipSize);
    CAuMidiClipReader reader;
    if (reader.Open(clip, static_cast<u32>(clipSize)) == kAuSuccess)
    {
        reader.SetLoop((control & 1) != 0);
        if (control & 2)
            reader.SetTempo(static_cast<f32>(control) * 1.5f);
        if (control & 4)
            reader.Seek(static_cast<f64>(control) * 7.0);
        CAuArray<AuMidiClipEvent> events{8};
        for (u32 frame = 0; frame < 32; ++frame)
        {
            const f64 ms = 1024.0 / 48.0;
            events.Term();
            reader.Advance(ms, events);
            for (const AuMidiClipEvent& event : events)
            {
                Check(event.kind >= 0x80 && event.kind <= 0xE0 && (event.kind & 0x0F) == 0);
                Check(event.channel < 16);
                Check(event.timeMs >= -0.001f && event.timeMs < ms + reader.MsPerTick() + 0.01f);
            }
        }
        events.Term();
        reader.Rewind();
    }
    std::free(clip);
    return 0;
}
