// Process entry of the Qorvale client: brackets the main function with the
// platform's start-up and tear-down, turns SIGINT and SIGTERM into the
// engine's quit request, and hands the game the subsystems that stand on it:
// the debug GUI's engine link, the world natives and the maker of the front end.
#include "engine/engine.h"
#include "engine/engine_services.h"
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/program/hosted_server.h"
#include "game/qorvale/qorclient_main.h"
#include "game/qorvale/qorvale.h"
#include "gui/gs_gui_graphics.h"
#include "gui/gs_gui_render_target.h"
#include "gui/gui_engine_link.h"
#include "input/input_backends.h"
#include "os/sys_os.h"
#include "vr/vr_headset.h"

#include <csignal>
#include <vector>

namespace
{
// Capacities of the debug GUI's vertex and index buffers.
constexpr NZyrEngine::u64 kGuiMaxVertices = 200000;
constexpr NZyrEngine::u64 kGuiMaxIndices = 500000;

void OnQuitSignal(int)
{
    NZyrEngine::RequestProcessQuit();
}

void InstallQuitSignals()
{
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
} // namespace

int main(int argc, char** argv)
{
    InstallQuitSignals();
    NZyrEngine::CSysOs::Startup();
    NZyrEngine::CSysOs::InitDebugSymbols();
    std::vector<char> commandLine(32768);
    NZyrEngine::BuildCommandLine(argc, argv, commandLine.data(), commandLine.size());
    // The engine makes the input devices over SDL through this link when it starts.
    NZyrEngine::InstallInputDeviceLink();
    // An engine with the VR flag connects to the headset runtime module through this link.
    NZyrEngine::CVrHeadset::InstallEngineLink();
    // A graphics run's engine starts the debug GUI over the graphics layer (the game adds its fonts to it); the
    // 2-D elements pass draws its frames through the engine archive's GUI programs, made at the first draw.
    NZyrGui::CGsGuiGraphics guiGraphics;
    NZyrGui::CGsGuiRenderTarget guiTarget;
    guiTarget.CreateOnFirstDraw(kGuiMaxVertices, kGuiMaxIndices);
    NZyrGui::CGuiEngineLink guiLink(&guiGraphics, &guiTarget);
    NZyrEngine::InstallEngineDebugGui(&guiLink);
    // The scripts' natives that act on the world (the hosted match, its bots, entities, the lobby) and the script
    // nodes' world view, before the script host registers the natives.
    NZyrEngine::InstallWorldNatives();
    // The load phases make the front end when the game is ready for it.
    NZyrEngine::CQorvale::GetLinks().makeFrontEnd = &NZyrEngine::CQorFrontEnd::Make;
    // The front end hosts matches on a server the game makes.
    NZyrEngine::CQorvale::GetLinks().makeServer = &NZyrEngine::MakeHostedServer;
    const int result = NZyrEngine::QorMain(commandLine.data());
    NZyrEngine::InstallEngineDebugGui(nullptr);
    NZyrEngine::CSysOs::Shutdown();
    return result;
}
