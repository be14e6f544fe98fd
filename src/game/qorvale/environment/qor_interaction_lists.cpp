// The interaction lists' new entries and their pruning when an entity dies, respawns or goes.
//
// Every prune walks its list from the last entry to the first and replaces a match with the list's current last
// entry; the entry moved in comes from an index already visited, so each entry is looked at once and every match
// goes, the last one included.
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
template <class T, class Matches> void Prune(CArray<T>& list, Matches matches)
{
    for (u64 i = list.Count(); i-- > 0;)
        if (matches(list[i]))
            list.RemoveSwap(i);
}
} // namespace

SQorCarry* CQorCommon::AddCarry()
{
    const SQorCarry fresh;
    return carries.Add(fresh);
}

SQorCollisionException* CQorCommon::AddException(i32 kind)
{
    SQorCollisionException fresh;
    fresh.kind = kind;
    return collisionExceptions.Add(fresh);
}

void CQorCommon::RemoveAttachPairsOf(u64 id)
{
    Prune(attachPairs,
          [&](const SQorAttachPair& pair)
          {
              if (pair.idA != id)
                  return false;
              const SQorEntity* host = FindEntity(pair.idA);
              const SQorEntity* attached = FindEntity(pair.idB);
              if (host != nullptr && attached != nullptr)
              {
                  const SPhItemHandle hostBody = host->GetRootBodyHandle();
                  const SPhItemHandle attachedBody = attached->GetRootBodyHandle();
                  const CPhBody* body = PhGetBody(attachedBody);
                  if (body != nullptr && PhGetBody(hostBody) != nullptr)
                      if (CPhZone* zone = body->GetZone())
                          zone->exceptionSet.RemovePair(attachedBody, hostBody, 0xFFFF);
              }
              return true;
          });
}

void CQorCommon::RemoveCarriesOf(u64 id)
{
    Prune(carries, [&](const SQorCarry& carry) { return carry.carrierId == id || carry.carriedId == id; });
}

void CQorCommon::RemoveExceptionsOf(u64 id)
{
    Prune(collisionExceptions,
          [&](const SQorCollisionException& entry) { return entry.firstId == id || entry.secondId == id; });
}

void CQorCommon::RemovePendingAttacksOf(u64 id)
{
    Prune(chargeCollisions, [&](const SQorChargeCollision& attack) { return attack.idA == id || attack.idB == id; });
}
} // namespace NZyrEngine
