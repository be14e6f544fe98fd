// Process entry of the Qorvale client: brackets the main function with the
// platform's start-up and tear-down, and turns SIGINT and SIGTERM into the
// engine's quit request.
#include "engine/engine.h"
#include "game/qorvale/qorclient_main.h"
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
    const int result = NZyrEngine::QorMain(commandLine.data());
    NZyrEngine::CSysOs::Shutdown();
    return result;
}
