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
#include "gui/gui_engine_link.h"
#include "input/input_backends.h"
#include "os/sys_os.h"
#include "vr/vr_headset.h"

#include <csignal>
#include <vector>

namespace
{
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
    // GUI has no render target of its own yet, so its frames are built and closed without being drawn.
    NZyrGui::CGsGuiGraphics guiGraphics;
    NZyrGui::CGuiEngineLink guiLink(&guiGraphics);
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
