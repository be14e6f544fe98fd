// Fuzz target for replay files: each input is read by the replay reader, then opened in a viewer (through an
// in-memory file handle) that loads it, selects its clips, walks and applies frames forward, backward, stepped and
// blended, decodes particle records against shapes of 1 to 15 particles, and collects player paths. Every input
// must end in a load state or in playback, without a fault.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "io/mem_stream.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Every archive has shapes; the particle count follows the archive and body index.
class CAnyShapes : public IQorViewerShapes
{
public:
    bool GetBodyShape(u64 archive, u64 index, std::vector<CVector3>* reference) override
    {
        const u64 count = 1 + (archive + index) % 15;
        reference->assign(count, CVector3{0.0f, 0.0f, 0.0f});
        for (u64 i = 0; i < count; ++i)
            (*reference)[i] = {0.1f * static_cast<f32>(i), 0.05f * static_cast<f32>(i % 3), -0.02f};
        return true;
    }
};

void Play(CQorViewer* viewer)
{
    for (u32 i = 0; i < 64 && !viewer->IsReady() && viewer->loadState == CQorViewer::kReplayReady; ++i)
        viewer->Update(1.0f / 60.0f);
    if (!viewer->IsReady())
        return;
    const f32 start = viewer->GetClipStart(), end = viewer->GetClipEnd();
    for (f32 f : {0.0f, 0.3f, 0.51f, 1.0f})
    {
        viewer->SetTime(start + (end - start) * f);
        viewer->Update(1.0f / 60.0f);
    }
    viewer->viewerFlags |= CQorViewer::kPlaying | CQorViewer::kRawFrames;
    viewer->Update(1.0f / 60.0f);
    viewer->viewerFlags |= CQorViewer::kReverse;
    viewer->Update(1.0f / 60.0f);
    viewer->viewerFlags &= ~(CQorViewer::kRawFrames | CQorViewer::kReverse);
    viewer->Update(1.0f / 30.0f);
    viewer->UpdatePathRibbons();
    viewer->SetFollowCamera(false);
    viewer->UpdateCamera();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    {
        std::vector<u8> bytes(data, data + size);
        CMemStream stream;
        stream.Bind(bytes.data(), bytes.size(), true);
        CQorRecording recording;
        ErrCode error = recording.Read(&stream, true, true, false);
        ReleaseError(&error);
        std::vector<u64> offsets;
        (void)recording.WalkClip(16, 4, &offsets);
    }
    const int fd = memfd_create("replay", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    CAnyShapes shapes;
    {
        CQorViewer viewer(static_cast<FileHandle>(fd), "fuzz.qrpl", 0, &shapes);
        Play(&viewer);
        if (viewer.GetClipCount() > 1 && viewer.loadState == CQorViewer::kReplayReady)
        {
            viewer.requestedClip = 1;
            Play(&viewer);
        }
    }
    close(fd);
    return 0;
}
