#include "game/qorvale/client/player_chooser.h"

namespace NZyrEngine
{
namespace
{
QorChooserFactory g_factory = nullptr;
} // namespace

void SetQorChooserFactory(QorChooserFactory factory)
{
    g_factory = factory;
}

QorChooserFactory GetQorChooserFactory()
{
    return g_factory;
}
} // namespace NZyrEngine
