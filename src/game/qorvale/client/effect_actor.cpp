// Effect actors: an entity record with no asset placed at a point, holding the event it was made for.
#include "game/qorvale/client/effect_actor.h"

#include "game/qorvale/client/qor_client.h"
#include "containers/error.h"
#include "json/json.h"

#include <cstdio>

namespace NZyrEngine
{
u64 CreateEffectActor(CQorClient* client, const char* event, const CVector3& position, const CVector4& rotation,
                      bool useCommon, u64 slot)
{
    const SQorEntity* player = client->GetPlayerEntity(slot);
    // An existing player's own database is final: when it is null, the shared configurations do
    // not step in and the call gives up below.
    const CJson* database = player != nullptr ? player->GetEventConfig()
                                              : (useCommon ? &client->commonConfig : &client->clientConfig);
    // Tested before CreateEntity, so a failure here leaves no half-made actor in the table.
    if (database == nullptr || event == nullptr)
        return ~0ull;
    ErrCode error = kOk;
    SQorEntity* actor = client->CreateEntity(~0ull, &error);
    if (actor == nullptr)
    {
        ReportError(error, kLogError);
        return ~0ull;
    }
    actor->SetEnvironment(client);
    // The networked flag is cleared because the record is the client's own and the server knows
    // nothing of it.
    actor->flags = (actor->flags | SQorEntity::kFlagActive) & ~SQorEntity::kFlagNetworked;
    actor->createdTime = client->clockMicros;
    actor->spawnPosition = position;
    actor->spawnRotation = rotation;
    std::snprintf(actor->name, sizeof(actor->name), "%s", "EFFECT");
    actor->nameSymbol = CSymbol64(CSymbol64::HashString("EFFECT"));
    std::snprintf(actor->category, sizeof(actor->category), "%s", "actor|effect");
    client->InitEntityFromAsset(actor);
    char path[256];
    std::snprintf(path, sizeof(path), "%s|script_asset", event);
    // The script is added before the event is played, so it is already in place when the event
    // starts.
    if (const char* script = database->GetString(path, nullptr); script != nullptr && script[0] != '\0')
        (void)actor->AddScript(script);
    // The log entry is made before playing and does not depend on whether the event plays.
    if (client->recordEvents)
        client->eventLog.push_back({actor->id, event});
    (void)actor->PlayEvent(database, CSymbol64(CSymbol64::HashString(event)));
    return actor->id;
}
} // namespace NZyrEngine
