/*
 * Routes a script native's namespace and name to the finder of one of five namespaces, matched
 * exactly and case-sensitively, and hands that router to the registrations as a callback.
 */
#include "game/qorvale/natives/world_natives.h"

#include "game/qorvale/natives/script_world_view.h"

#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_natives.h"

#include <cstring>

namespace NZyrEngine
{
SQFUNCTION FindWorldNativeBody(const char* space, const char* name)
{
    if (std::strcmp(space, "server") == 0)
        return FindServerNativeBody(name);
    if (std::strcmp(space, "synthetic") == 0)
        return FindSyntheticNativeBody(name);
    if (std::strcmp(space, "lobby") == 0)
        return FindLobbyNativeBody(name);
    if (std::strcmp(space, "entity") == 0)
        return FindEntityNativeBody(name);
    if (std::strcmp(space, "general") == 0)
        return FindFrontEndGeneralNativeBody(name);
    return nullptr;
}

CQorCommon* AsCommonEnvironment(SQorEnvironment* environment)
{
    // The static cast checks nothing itself, so an environment whose AsCommon gives null has to be
    // turned away first.
    return environment != nullptr && environment->AsCommon() != nullptr ? static_cast<CQorCommon*>(environment)
                                                                        : nullptr;
}

CQorUser* FindFrontEndUser()
{
    // The cast gives null both for no user object and for one of another class, so either case
    // ends in null.
    auto* frontEnd = dynamic_cast<CQorFrontEnd*>(CQorvale::GetUser());
    return frontEnd != nullptr ? frontEnd->FindUser() : nullptr;
}

void InstallWorldNatives()
{
    (void)AddNativeBodyLookup(&FindWorldNativeBody);
    PublishWorldScriptView();
}
} // namespace NZyrEngine
