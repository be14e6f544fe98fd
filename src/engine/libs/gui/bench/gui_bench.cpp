/*
 * Measures what the GUI wrapper layer costs next to calling ImGui directly, and what rendering a
 * large frame costs next to a bare memory copy. Two benchmarks build the same 500-row window, one
 * through the wrappers and one through the library, between the same BeginFrame and EndFrame, so
 * their difference is the wrappers' share. A third times one button call while the GUI is hidden.
 * The last two record a heavy frame once before timing, then process its finished draw data
 * repeatedly.
 */
#include "gui/gui.h"
#include "gui/gui_render.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstring>
#include <vector>

namespace
{
using namespace NZyrGui;

// A GUI for the benchmark's life.
struct SBenchGui
{
    NZyrEngine::CTestAllocator allocator;
    CTestGuiGraphics graphics;
    // Runs after the allocator and graphics members are built, and Shutdown runs before they are
    // destroyed, so the GUI can use both for its whole life.
    SBenchGui() { (void)Init(&allocator, nullptr, &graphics, "gui_bench", nullptr, nullptr); }
    ~SBenchGui() { Shutdown(); }
};

constexpr int kWidgets = 500;

void BM_Window500_Wrappers(benchmark::State& state)
{
    SBenchGui gui;
    for (auto _ : state)
    {
        BeginFrame();
        Begin("bench", nullptr, 0);
        for (int i = 0; i < kWidgets; ++i)
        {
            // Gives the repeated "b" button a distinct ID per row; without it the 500 buttons
            // would share one.
            PushIDInt(i);
            Text("label");
            SameLine(0.0f, -1.0f);
            benchmark::DoNotOptimize(Button("b", {0.0f, 0.0f}));
            PopID();
        }
        End();
        EndFrame();
    }
}
BENCHMARK(BM_Window500_Wrappers);

void BM_Window500_Library(benchmark::State& state)
{
    SBenchGui gui;
    for (auto _ : state)
    {
        BeginFrame();
        ImGui::Begin("bench", nullptr, 0);
        for (int i = 0; i < kWidgets; ++i)
        {
            ImGui::PushID(i);
            ImGui::TextUnformatted("label");
            ImGui::SameLine(0.0f, -1.0f);
            benchmark::DoNotOptimize(ImGui::Button("b"));
            ImGui::PopID();
        }
        ImGui::End();
        EndFrame();
    }
}
BENCHMARK(BM_Window500_Library);

void BM_HiddenWrapperCall(benchmark::State& state)
{
    SBenchGui gui;
    // One frame stays open around the whole loop, so frame setup is not timed, and the GUI is
    // shown again before that frame ends.
    BeginFrame();
    HideGui();
    for (auto _ : state)
        benchmark::DoNotOptimize(Button("b", {0.0f, 0.0f}));
    ShowGui();
    EndFrame();
}
BENCHMARK(BM_HiddenWrapperCall);

// A frame of 25,000 quads (100,000 vertices); the second frame, as a new window is not drawn in its first.
void DrawQuads()
{
    for (int frame = 0; frame < 2; ++frame)
    {
        BeginFrame();
        Begin("quads", nullptr, 0);
        ImDrawList* list = ImGui::GetWindowDrawList();
        for (int i = 0; i < 25000; ++i)
            list->AddRectFilled(ImVec2(1, 1), ImVec2(2, 2), 0xFFFFFFFFu);
        End();
        EndFrame();
    }
}

void BM_Render100kVertices_Render(benchmark::State& state)
{
    SBenchGui gui;
    DrawQuads();
    // The recording target's own buffer clearing is not part of the measure: map the same blocks every time.
    struct SFixedTarget : CRecordingTarget
    {
        NZyrEngine::u8* v = nullptr;
        NZyrEngine::u8* i = nullptr;
        bool MapBuffers(void** vo, void** io) override
        {
            *vo = v;
            *io = i;
            return true;
        }
    } fixed;
    // Room for 262,144 vertices and 524,288 indices, well above the 100,000 and 150,000 of the
    // quads.
    fixed.vertexCapacity = 1u << 18;
    fixed.indexCapacity = 1u << 19;
    std::vector<NZyrEngine::u8> vertices(fixed.vertexCapacity * 20);
    std::vector<NZyrEngine::u8> indices(fixed.indexCapacity * 4);
    fixed.v = vertices.data();
    fixed.i = indices.data();
    if (ImGui::GetDrawData()->TotalVtxCount < 100000)
        state.SkipWithError("the frame has fewer vertices than measured");
    for (auto _ : state)
        benchmark::DoNotOptimize(Render(&fixed));
}
BENCHMARK(BM_Render100kVertices_Render);

void BM_Render100kVertices_Copy(benchmark::State& state)
{
    SBenchGui gui;
    DrawQuads();
    const ImDrawData* data = ImGui::GetDrawData();
    // Sized from the frame's totals, because the loop packs the lists end to end: the quads'
    // 100,000 vertices at 20 bytes take 2,000,000 bytes.
    std::vector<NZyrEngine::u8> vertices(static_cast<size_t>(data->TotalVtxCount) * 20);
    std::vector<NZyrEngine::u8> indices(static_cast<size_t>(data->TotalIdxCount) * 4);
    for (auto _ : state)
    {
        // Both cursors return to the start on each pass, so the passes write the same memory
        // again.
        NZyrEngine::u8* v = vertices.data();
        NZyrEngine::u8* i = indices.data();
        for (int n = 0; n < data->CmdListsCount; ++n)
        {
            const ImDrawList* list = data->CmdLists[n];
            std::memcpy(v, list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.Size) * 20);
            std::memcpy(i, list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
            v += static_cast<size_t>(list->VtxBuffer.Size) * 20;
            i += static_cast<size_t>(list->IdxBuffer.Size) * 4;
        }
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(indices.data());
    }
}
BENCHMARK(BM_Render100kVertices_Copy);
} // namespace
