/*
 * Says which named HUD layout fills which viewport count and slot, and reads a layout's margins
 * and scale from the cached client configuration through key paths built from its name.
 */
#include "game/qorvale/hud_layouts.h"

#include "containers/fixed_string.h"
#include "game/qorvale/config_values.h"

namespace NZyrEngine
{
// Each count lists its players' slots from 0 up and then slot 4; with one player, slot 1 holds the
// instant replay.
const SQorHudLayoutPlace kHudLayoutPlaces[kHudLayoutCount] = {
    {1, 0, "one_player"},       {1, 1, "instant_replay"},  {1, 4, "fullscreen"},       {2, 0, "two_players_p1"},
    {2, 1, "two_players_p2"},   {2, 4, "fullscreen"},      {3, 0, "three_players_p1"}, {3, 1, "three_players_p2"},
    {3, 2, "three_players_p3"}, {3, 4, "fullscreen"},      {4, 0, "four_players_p1"},  {4, 1, "four_players_p2"},
    {4, 2, "four_players_p3"},  {4, 3, "four_players_p4"}, {4, 4, "fullscreen"},
};

namespace
{
// The cached number at "<key>[2]", with the number at "<key>" (default def) as its default.
f32 ReadElementOrPlain(const CJson* db, const char (&key)[256], f32 def)
{
    char element[256];
    FormatString256(element, "%s[2]", key);
    // The inner read supplies the outer one's default: with no "[2]" element and 12 at the plain
    // key the result is 12, and with neither it is def.
    return ReadCachedNumber(db, element, ReadCachedNumber(db, key, def));
}

f32 ReadMargin(const CJson* db, const char* name, const char* margin)
{
    char key[256];
    FormatString256(key, "hud|%s|margin|%s", name, margin);
    return ReadElementOrPlain(db, key, 0.0f);
}
} // namespace

SQorHudLayout ReadHudLayout(const CJson* clientConfig, const char* name, f32 uiScale, f32 marginScale)
{
    SQorHudLayout layout;
    layout.bottom = ReadMargin(clientConfig, name, "bottom");
    layout.top = ReadMargin(clientConfig, name, "top");
    layout.right = ReadMargin(clientConfig, name, "right");
    layout.left = ReadMargin(clientConfig, name, "left");
    char key[256];
    FormatString256(key, "hud|%s|scale", name);
    layout.scale = ReadElementOrPlain(clientConfig, key, 1.0f);
    layout.uiScale = uiScale;
    layout.marginScale = marginScale;
    return layout;
}
} // namespace NZyrEngine
