/*
 * Keeps the two installed factories in file-local globals, null until set; setting again replaces
 * the previous pointer, with no locking around reads or writes.
 */
#include "game/qorvale/client/player_chooser.h"

namespace NZyrEngine
{
namespace
{
QorChooserFactory g_factory = nullptr;
QorChooserEnvFactory g_envFactory = nullptr;
} // namespace

void SetQorChooserFactory(QorChooserFactory factory)
{
    g_factory = factory;
}

QorChooserFactory GetQorChooserFactory()
{
    return g_factory;
}

void SetQorChooserEnvFactory(QorChooserEnvFactory factory)
{
    g_envFactory = factory;
}

QorChooserEnvFactory GetQorChooserEnvFactory()
{
    return g_envFactory;
}
} // namespace NZyrEngine
