#pragma once

#include "containers/main_args.h"
#include "engine/engine.h"

namespace NZyrEngine
{
// The game's engine object: initialises the engine and the game's services,
// runs the game's frame and tears both down again.
class CQorvale : public CEngine
{
public:
    CQorvale();
    ~CQorvale() override;

    // Initialises the game and the engine for a client, with or without graphics.
    static ErrCode Initialize(CQorvale* application, int client, int graphics, int synthetic);
    // Runs one game frame: nothing unless the engine is running.
    static void RunFrame(CQorvale* application);
    // Tears down the game, then the engine.
    ErrCode Shutdown() override;

    // The game's own copy of the command line.
    CMainArgs& GetMainArgs() { return m_mainArgs; }
    bool IsSynthetic() const { return m_synthetic != 0; }
    bool HasGraphics() const { return m_graphics != 0; }

private:
    u64 m_window = 0;
    const void* m_settings = nullptr;
    CMainArgs m_mainArgs;
    i32 m_client = 0;
    i32 m_graphics = 0;
    i32 m_synthetic = 0;
};
} // namespace NZyrEngine
