// The renderer's frame work against plain peers:
// - distribution of a frame's draw items into the draw lists and the sort of the six back-to-front lists (inline,
//   and one task per list on a task kernel with one worker), against the same distribution followed by
//   std::stable_sort of each sorted list's indices by descending key;
// - an empty frame of the fourteen passes through the canvas on the recording null device (a 32 × 18 output, so
//   that the null device's texel fills do not hide the frame's own work), against a loop making
//   the same device calls (targets, viewports, clears, constant uploads and bindings) directly.
#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/graphics_globals.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "os/task_kernel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// One job record per 4096 items, a third of them in the back-to-front lists, visible in every viewport.
struct SFrameItems
{
    // Owns the jobs through raw pointers, so the struct must stay uncopied: a second copy would
    // delete the same jobs again.
    std::vector<CGDrawJob*> jobs;

    // The generator has a fixed seed, so runs with the same count get the same items and the
    // inline, task and std::stable_sort timings compare like with like.
    SFrameItems(u64 count, u32 viewports)
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<f32> coordinate(-500.0f, 500.0f);
        // Sets one bit per viewport: 1 viewport gives binary 1, 4 viewports give binary 1111. The
        // result must fit 16 bits.
        const u16 mask = static_cast<u16>((1u << viewports) - 1);
        for (u64 i = 0; i < count; ++i)
        {
            // Index 0 opens the first job, so jobs.back() below has an element to return. With
            // 10000 items, new jobs start at 0, 4096 and 8192, three in all.
            if (i % 4096 == 0)
                jobs.push_back(new CGDrawJob);
            CGDrawJob* job = jobs.back();
            const bool sorted = i % 3 == 0;
            const u16 id = sorted ? static_cast<u16>(kSortedDrawLists[i % kSortedDrawListCount]) : 6;
            // Bounds are added for sorted items alone, and to the same job as the item, because
            // the returned value is stored in that item as its reference to them. Unsorted items
            // go to list 6 and carry their own index i in that field.
            const u32 bounds =
                sorted ? AddDrawBounds(job, {{coordinate(random), coordinate(random), coordinate(random)}, 2.0f}) : 0;
            // The pointer is the number i + 1, which keeps item 0 from being null. No object lives
            // at that address, so it can serve as an identity but must not be dereferenced. The
            // value after the mask runs from -2 to 2.
            AddDrawItem(job, {reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1)), id, mask,
                              static_cast<i32>(random() % 5) - 2, sorted ? bounds : i});
        }
    }
    ~SFrameItems()
    {
        for (CGDrawJob* job : jobs)
            delete job;
    }
};

// Fills four cameras whatever the viewport count, so the array passed in must hold four. They
// stand at x 0, 10, 20 and 30 with z -600, facing +z. Bounds are placed between -500 and 500, so
// their centres lie 100 to 1100 in front of each camera, inside the 2000 given as the last value.
void Cameras(SGDrawCamera* cameras)
{
    for (u32 v = 0; v < 4; ++v)
        cameras[v] = {{static_cast<f32>(v) * 10.0f, 0.0f, -600.0f}, {0.0f, 0.0f, 1.0f}, 2000.0f};
}

// 0 inline, 1 task kernel with one worker.
void DistributeAndSort(benchmark::State& state, int mode)
{
    const u64 count = static_cast<u64>(state.range(0));
    const u32 viewports = static_cast<u32>(state.range(1));
    // Items, cameras and lists are built before the loop, so their allocation and random numbers
    // stay out of the timing.
    SFrameItems items(count, viewports);
    SGDrawCamera cameras[4];
    Cameras(cameras);
    CGDrawListSet set;
    set.Create(4);
    CTaskScheduler scheduler;
    // Stays null in mode 0, where the scheduler is never initialised and Sort gets null for both.
    std::atomic<u64>* counter = nullptr;
    if (mode == 1)
    {
        if (scheduler.Init(256, 256, 256, 8, 1, true) != kOk)
        {
            state.SkipWithError("no task kernel");
            return;
        }
        counter = scheduler.AllocSyncCounter();
    }
    for (auto _ : state)
    {
        // The set outlives the iteration, so it is cleared first and each round distributes into
        // empty lists. The cost of clearing is part of the measured time, here and in the
        // std::stable_sort variant.
        set.Clear();
        set.Distribute(items.jobs.data(), static_cast<u32>(items.jobs.size()), viewports, cameras);
        set.Sort(viewports, mode == 1 ? &scheduler : nullptr, counter);
        benchmark::DoNotOptimize(set.Get(kDrawListTransparents, 0)->currentOrder->Data());
    }
    if (mode == 1)
    {
        // The counter came from this scheduler, so it goes back before the scheduler shuts down.
        scheduler.FreeSyncCounter(counter);
        scheduler.Shutdown();
    }
    // Counts source items, not list entries: 10000 items in 4 viewports still report 10000 per
    // iteration, although each item is visible in all four. Rates for 1 and 4 viewports therefore
    // differ by the extra work per item.
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * count));
}

void DistributeAndRadixSort(benchmark::State& state)
{
    DistributeAndSort(state, 0);
}

void DistributeAndTaskKernelSort(benchmark::State& state)
{
    DistributeAndSort(state, 1);
}

// Runs the same clear and distribution as DistributeAndSort, then sorts on the calling thread, so
// the difference between the two timings comes from the sort.
void DistributeAndStdStableSort(benchmark::State& state)
{
    const u64 count = static_cast<u64>(state.range(0));
    const u32 viewports = static_cast<u32>(state.range(1));
    SFrameItems items(count, viewports);
    SGDrawCamera cameras[4];
    Cameras(cameras);
    CGDrawListSet set;
    set.Create(4);
    for (auto _ : state)
    {
        set.Clear();
        set.Distribute(items.jobs.data(), static_cast<u32>(items.jobs.size()), viewports, cameras);
        for (u32 v = 0; v < viewports; ++v)
            for (u32 id : kSortedDrawLists)
            {
                CGDrawList* list = set.Get(id, v);
                const u32* keys = list->keys.Data();
                u32* order = list->currentOrder->Data();
                // Moves the indices and leaves keys and items in place. Keys 5, 9, 5 with order 0,
                // 1, 2 become order 1, 0, 2: the largest key comes first, and the two equal keys
                // keep their distribution order. An empty list gives an empty range and nothing
                // happens.
                std::stable_sort(order, order + list->items.Count(),
                                 [keys](u32 a, u32 b) { return keys[a] > keys[b]; });
            }
        benchmark::DoNotOptimize(set.Get(kDrawListTransparents, 0)->currentOrder->Data());
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * count));
}

// Gives each of the three benchmarks the same six pairs, so their rows can be compared one to one.
// The pair's order must match range(0) as item count and range(1) as viewports, and viewports may
// not exceed 4, the size of the camera arrays and of the list set.
void SortArguments(benchmark::internal::Benchmark* bench)
{
    for (i64 count : {10000, 50000, 200000})
        for (i64 viewports : {1, 4})
            bench->Args({count, viewports});
}
BENCHMARK(DistributeAndRadixSort)->Apply(SortArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(DistributeAndTaskKernelSort)->Apply(SortArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(DistributeAndStdStableSort)->Apply(SortArguments)->Unit(benchmark::kMicrosecond);

// Both frame benchmarks forget the recorded calls every so many frames.
constexpr u64 kFramesKept = 64;

// Sets up process-wide graphics state for one benchmark and takes it down again, so it has to be
// declared before the canvas that uses it: locals are destroyed in reverse order.
struct SNullGraphics
{
    CGsNullPlatform platform;
    void* window = nullptr;
    bool started = false;

    SNullGraphics()
    {
        // The adapter, mode and window are described before the platform is installed and the
        // system starts. The mode's 32 × 18 matches the window and the canvas rectangle in both
        // frame benchmarks.
        platform.AddAdapter("GPU", 0x10DE, 1);
        platform.AddMode(0, 0, 32, 18, 60, 1);
        window = platform.AddWindow(0, 0, 32, 18);
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        GetRenderSettings().preset.outlines = 1;
        // A constructor has no return value, so the outcome is kept here, and callers test it
        // before they create a canvas.
        started = InitGraphicsSystem() == kOk;
    }
    // Shuts the system down while the platform is still installed; the platform is a member and
    // outlives this body. The settings are global, so they are reset for the next benchmark in the
    // process.
    ~SNullGraphics()
    {
        (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
        GetRenderSettings() = SRenderSettings{};
    }
};

void CanvasEmptyFrame(benchmark::State& state)
{
    SNullGraphics graphics;
    CCanvasDisplay canvas;
    SCanvasSettings settings;
    settings.window = graphics.window;
    settings.windowRect[2] = 32;
    settings.windowRect[3] = 18;
    if (!graphics.started || canvas.CreateResources(settings) != kOk)
    {
        state.SkipWithError("no canvas");
        return;
    }
    u64 n = 0;
    for (auto _ : state)
    {
        canvas.BeginFrame();
        canvas.Present();
        // The device records its calls, so the list is emptied every 64 frames to bound its
        // growth. This happens inside the timed loop, and DirectEmptyFrame does it at the same
        // interval, so both carry the cost.
        if (++n == kFramesKept)
        {
            graphics.platform.ClearCalls();
            n = 0;
        }
    }
    (void)canvas.ReleaseResources();
}
BENCHMARK(CanvasEmptyFrame)->Unit(benchmark::kMicrosecond);

// The device calls of the same frame, made directly: frame begin, constant uploads and bindings, and for every
// pass that binds its targets the targets, the viewport, its clears and its constant block; then present.
void DirectEmptyFrame(benchmark::State& state)
{
    SNullGraphics graphics;
    // The canvas is created for its targets, buffers and pass list; its own BeginFrame and Present
    // are not called in the loop.
    CCanvasDisplay canvas;
    SCanvasSettings settings;
    settings.window = graphics.window;
    settings.windowRect[2] = 32;
    settings.windowRect[3] = 18;
    if (!graphics.started || canvas.CreateResources(settings) != kOk)
    {
        state.SkipWithError("no canvas");
        return;
    }
    CGRenderer& renderer = canvas.GetRenderer();
    CGRawInterface* raw = GetDefaultRawInterface();
    IGsContext* context = raw->context;
    SGRenderConstants* constants = GetRenderConstants();
    SGViewData* view = renderer.GetViewData(0);
    IGsResource* frameBuffer = nullptr;
    IGsResource* viewBuffer = nullptr;
    constants->buffer.GetBuffer(&frameBuffer);
    view->constantBuffer.GetBuffer(&viewBuffer);
    // What one pass needs at the device, gathered ahead so that the timed loop walks plain data
    // and asks the renderer nothing. The array of eight bounds the colour targets a pass may have
    // here.
    struct SBind
    {
        u32 count;
        IGsView* colours[8];
        IGsView* depth;
        u32 width;
        u32 height;
        bool clearColour;
        u32 depthClear;
        IGsView* depthClearView;
        IGsResource* constants;
        const u8* constantBytes;
    };
    std::vector<SBind> binds;
    for (u32 i = 0; i < renderer.GetPassCount(); ++i)
    {
        const CGRenderPass* pass = renderer.GetPass(i);
        if ((pass->flags & kPassBindsInBegin) == 0)
            continue;
        // Zeroed first, so a pass without colour targets keeps a null colours[0], which the back
        // buffer test in the loop relies on.
        SBind bind{};
        bind.count = pass->binding.GetColourCount();
        for (u32 c = 0; c < bind.count; ++c)
            bind.colours[c] = pass->binding.GetColourTarget(c)->mainView;
        const auto* depth = static_cast<const CGDepthBuffer*>(pass->binding.GetDepthTarget());
        // Compares with the whole constant rather than testing for non-zero, so each bit in it
        // must be set for the pass to count as read-only.
        const bool readOnly = (pass->targetDescription.flags & kTargetDepthReadOnly) == kTargetDepthReadOnly;
        bind.depth = depth != nullptr ? depth->GetDepthView(readOnly) : nullptr;
        // Clears go through the depth buffer's depthStencilView, which is kept apart from the view
        // bound for drawing because that one may be read-only.
        bind.depthClearView = depth != nullptr ? depth->depthStencilView : nullptr;
        bind.width = 32;
        bind.height = 18;
        bind.clearColour = (pass->targetDescription.clearMode & kClearColour) != 0;
        pass->binding.GetConstantBuffer().GetBuffer(&bind.constants);
        bind.constantBytes = const_cast<CGRenderPass*>(pass)->binding.GetPassConstants();
        // Translates the pass's clear mode into the device's flags: both parts are combined when
        // both are asked for, and 0 makes the loop skip the clear.
        bind.depthClear = ((pass->targetDescription.clearMode & kClearDepth) != 0 ? kGsClearDepth : 0u) |
                          ((pass->targetDescription.clearMode & kClearStencil) != 0 ? kGsClearStencil : 0u);
        binds.push_back(bind);
    }
    const f32 black[4] = {0, 0, 0, 0};
    IGsView* const backBuffer = canvas.GetDisplay()->mainView;
    const SGsViewport viewport{0, 0, 32, 18, 0, 1};
    const SGsRect scissor{0, 0, 32, 18};
    u64 n = 0;
    for (auto _ : state)
    {
        SGsMapped mapped{};
        if (context->Map(frameBuffer, 0, kGsMapWriteDiscard, &mapped) == kGsOk)
        {
            std::memcpy(mapped.data, constants->values, kRenderConstantBytes);
            context->Unmap(frameBuffer, 0);
        }
        if (context->Map(viewBuffer, 0, kGsMapWriteDiscard, &mapped) == kGsOk)
        {
            std::memcpy(mapped.data, view->constants.values, kViewConstantBytes);
            context->Unmap(viewBuffer, 0);
        }
        // Uploads the same block as the first map, after the view's block. Removing the repeat
        // would take a map and an unmap away from the call sequence being timed.
        if (context->Map(frameBuffer, 0, kGsMapWriteDiscard, &mapped) == kGsOk)
        {
            std::memcpy(mapped.data, constants->values, kRenderConstantBytes);
            context->Unmap(frameBuffer, 0);
        }
        raw->BeginFrame(&canvas.GetDisplay()->GetSwapChain(), true);
        // The frame block goes to slot 0 and the view block to slot 1 of each stage. They are
        // bound once per frame, while the pass block below is bound again for each pass.
        for (u32 stage = 0; stage < kGsStageCount; ++stage)
            context->SetConstantBuffers(static_cast<EGsStage>(stage), 0, 1, &frameBuffer);
        for (u32 stage = 0; stage < kGsStageCount; ++stage)
            context->SetConstantBuffers(static_cast<EGsStage>(stage), 1, 1, &viewBuffer);
        for (const SBind& bind : binds)
        {
            context->OMSetRenderTargets(bind.count, bind.colours, bind.depth);
            context->RSSetViewports(1, &viewport);
            context->RSSetScissorRects(1, &scissor);
            if (bind.clearColour)
                for (u32 c = 0; c < bind.count; ++c)
                    context->ClearRenderTargetView(bind.colours[c], black);
            if (bind.depthClear != 0)
                context->ClearDepthStencilView(bind.depthClearView, bind.depthClear, 1.0f, 0);
            if (context->Map(bind.constants, 0, kGsMapWriteDiscard, &mapped) == kGsOk)
            {
                std::memcpy(mapped.data, bind.constantBytes, kPassConstantBytes);
                context->Unmap(bind.constants, 0);
            }
            for (EGsStage stage : {EGsStage::Vertex, EGsStage::Hull, EGsStage::Domain, EGsStage::Pixel})
                context->SetConstantBuffers(stage, kPassConstantSlot, 1, &bind.constants);
            // The composite pass's stand-in: the back buffer takes the clear colour.
            if (bind.colours[0] == backBuffer)
                context->ClearRenderTargetView(backBuffer, GetRenderSettings().clearColour);
        }
        canvas.GetDisplay()->Present(0);
        if (++n == kFramesKept)
        {
            graphics.platform.ClearCalls();
            n = 0;
        }
    }
    (void)canvas.ReleaseResources();
}
BENCHMARK(DirectEmptyFrame)->Unit(benchmark::kMicrosecond);
} // namespace
