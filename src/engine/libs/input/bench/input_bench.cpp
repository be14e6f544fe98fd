// The input layer's frame cost: polling and updating the device set (four virtual XInput-type pads, the keyboard
// and the mouse of SDL's dummy video driver) and updating eight action maps of 35 actions with three bindings
// each, against a plain loop that makes the same SDL reads, converts the same records and folds the same values.
// Also an action's value by key against std::lower_bound over 256 sorted keys.
#include "engine/input_action_map.h"
#include "input/input_backends.h"
#include "input/testing/virtual_pad.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kPads = 4;
constexpr u32 kMaps = 8;
constexpr u32 kActions = 35;
// One binding each from a pad, the keyboard and the mouse.
constexpr u32 kBindingsPerAction = 3;

// SDL's dummy video with a window, the input layer and four attached virtual pads.
class CInputScene
{
public:
    // The order matters: video and window first, then the input layer, then the pads, and the
    // first poll after the enumerator has moved on.
    CInputScene()
    {
        // SDL reads this variable when video starts, so it has to be set before the next line; the
        // 1 overwrites a value already in the environment.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        SDL_InitSubSystem(SDL_INIT_VIDEO);
        m_window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
        CreateInputDevices(SInputOptions{5});
        for (u32 i = 0; i < kPads; ++i)
            NZyrInputTesting::AttachVirtualPad(0x045E, 0x028E);
        CPadEnumerator& enumerator = GetSdlInputBackends()->GetPads().GetEnumerator();
        // Stands between attaching the pads and the first poll. The target is two past the
        // sequence read after the pads were attached.
        enumerator.WaitForSequence(enumerator.GetSequence() + 2, 5000);
        set = GetInputDeviceSet();
        set->PollInputDevices();
        // These handles serve the plain loop, which reads the pads without the device set. Indices
        // 0 to 3 are taken to be the four virtual pads.
        for (u32 i = 0; i < kPads; ++i)
            pads.push_back(SDL_GameControllerOpen(static_cast<int>(i)));
    }
    ~CInputScene()
    {
        for (SDL_GameController* pad : pads)
            SDL_GameControllerClose(pad);
        // Detaching shortens the list and moves the next pad to index 0; an index that counted up
        // would skip pads.
        while (SDL_NumJoysticks() > 0)
            SDL_JoystickDetachVirtual(0);
        DestroyInputDevices();
        SDL_DestroyWindow(m_window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Fetched from the input layer and not deleted here; DestroyInputDevices ends the layer.
    CInputDeviceSet* set = nullptr;
    std::vector<SDL_GameController*> pads;

private:
    SDL_Window* m_window = nullptr;
};

// Built on the first call and shared by the two frame benchmarks, so a run of the lookup
// benchmarks alone does not start SDL.
CInputScene& Scene()
{
    static CInputScene scene;
    return scene;
}

// Maps and bindings are made before the timed loop, which covers the poll, the set's update, eight
// map updates and one value read.
void BM_InputFrame(benchmark::State& state)
{
    CInputScene& scene = Scene();
    std::vector<CInputActionMap> maps(kMaps);
    for (u32 m = 0; m < kMaps; ++m)
    {
        // Eight maps share four pads, so maps 0 and 4 both read pad 0.
        const u64 pad = maps[m].AddDevice(scene.set->GetGamepad(m % kPads), true);
        const u64 keyboard = maps[m].AddDevice(scene.set->GetKeyboard(0), true);
        const u64 mouse = maps[m].AddDevice(scene.set->GetMouse(0), true);
        for (u32 a = 0; a < kActions; ++a)
        {
            // The remainders keep the control index in range when there are more actions than
            // controls. Keys are not wrapped: actions 0 to 34 use keys 8 to 42.
            maps[m].Bind(CSymbol64(a), static_cast<i32>(a % kGamepadControlCount), pad);
            maps[m].Bind(CSymbol64(a), static_cast<i32>(a + 8), keyboard);
            maps[m].Bind(CSymbol64(a), static_cast<i32>(a % kMouseControlCount), mouse);
        }
    }
    for (auto _ : state)
    {
        scene.set->PollInputDevices();
        scene.set->UpdateInputDevices();
        // The step of 16000 is the amount BM_PlainFrame adds to its held values.
        for (CInputActionMap& map : maps)
            map.Update(16000);
        benchmark::DoNotOptimize(maps[0].GetValue(CSymbol64(3)));
    }
}
BENCHMARK(BM_InputFrame);

// The same reads and folds without the set, the change records or the maps.
void BM_PlainFrame(benchmark::State& state)
{
    CInputScene& scene = Scene();
    f32 padValues[kPads][kGamepadControlCount] = {};
    f32 keys[kKeyboardControlCount] = {};
    f32 mouse[kMouseControlCount] = {};
    f32 values[kMaps][kActions] = {};
    u64 held[kMaps][kActions] = {};
    for (auto _ : state)
    {
        SDL_GameControllerUpdate();
        for (u32 p = 0; p < kPads; ++p)
        {
            SXInputRecord record{};
            CSdlPads::ReadXInput(scene.pads[p], record);
            ConvertXInputRecord(record, padValues[p]);
        }
        int count = 0;
        const Uint8* keyboard = SDL_GetKeyboardState(&count);
        // Bounded by both the array and SDL's own count; keys beyond that count stay 0.
        for (u32 k = 0; k < kKeyboardControlCount && static_cast<int>(k) < count; ++k)
            keys[k] = keyboard[k] != 0 ? 1.0f : 0.0f;
        int dx = 0;
        int dy = 0;
        // SDL gives the motion since the previous call, so each pass gets new deltas and not a
        // running position.
        const Uint32 buttons = SDL_GetRelativeMouseState(&dx, &dy);
        mouse[0] = static_cast<f32>(dx);
        mouse[1] = static_cast<f32>(dy);
        // Bit b goes to slot 6 + b: a mask of 5 sets slots 6 and 8. Slots 2 to 5 are never written
        // and stay 0.
        for (u32 b = 0; b < 5; ++b)
            mouse[6 + b] = (buttons >> b & 1u) != 0 ? 1.0f : 0.0f;
        for (u32 m = 0; m < kMaps; ++m)
            for (u32 a = 0; a < kActions; ++a)
            {
                // Mirrors the bindings of BM_InputFrame: map 5 with action 20 reads pad 1 and key
                // 28. The two must change together for the comparison to hold.
                const f32 reads[kBindingsPerAction] = {padValues[m % kPads][a % kGamepadControlCount], keys[a + 8],
                                                       mouse[a % kMouseControlCount]};
                f32 v = 0.0f;
                // The value of greatest magnitude wins and keeps its sign; on a tie the later one
                // does. Reads of 0.5, −0.5 and 0.2 give −0.5.
                for (f32 x : reads)
                    v = std::fabs(v) > std::fabs(x) ? v : x;
                values[m][a] = v;
                // Grows while the magnitude is at least 0.4 and falls back to 0 otherwise: three
                // passes at −0.5 give 48000.
                held[m][a] = std::fabs(v) >= 0.4f ? held[m][a] + 16000 : 0;
            }
        // Makes the results count as used, so the compiler cannot drop the folds.
        benchmark::DoNotOptimize(values);
        benchmark::DoNotOptimize(held);
    }
}
BENCHMARK(BM_PlainFrame);

// The fixed seed gives both lookup benchmarks the same keys on each run; std::lower_bound needs
// them sorted.
std::vector<u64> SortedKeys()
{
    std::mt19937_64 random(7);
    std::vector<u64> keys(256);
    for (u64& key : keys)
        key = random();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The map gets no device and no update, so the loop times the lookup by key alone.
void BM_MapGetValue(benchmark::State& state)
{
    const std::vector<u64> keys = SortedKeys();
    CInputActionMap map;
    for (u64 key : keys)
        map.Bind(CSymbol64(key), 0, 0);
    u32 i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(map.GetValue(CSymbol64(keys[i])));
        // 97 is odd and so shares no factor with 256: the walk goes 0, 97, 194, 35 and meets all
        // 256 keys before repeating, out of sorted order.
        i = (i + 97) & 255;
    }
}
BENCHMARK(BM_MapGetValue);

void BM_LowerBound(benchmark::State& state)
{
    struct SEntry
    {
        u64 key;
        f32 value;
    };
    std::vector<SEntry> entries;
    // Pushed in sorted order, which the search below relies on.
    for (u64 key : SortedKeys())
        entries.push_back({key, 0.0f});
    const std::vector<u64> keys = SortedKeys();
    u32 i = 0;
    for (auto _ : state)
    {
        const u64 key = keys[i];
        const auto at =
            std::lower_bound(entries.begin(), entries.end(), key, [](const SEntry& e, u64 k) { return e.key < k; });
        // lower_bound gives the first entry not less than the key, so a lookup needs the end and
        // equality tests; they are part of the timed cost although all keys are present.
        benchmark::DoNotOptimize(at != entries.end() && at->key == key ? at->value : 0.0f);
        i = (i + 97) & 255;
    }
}
BENCHMARK(BM_LowerBound);
} // namespace
