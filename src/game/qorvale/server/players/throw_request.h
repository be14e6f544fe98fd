// The throw of the per-player step: while carrying with a throw armed the throw builds up (its level, 0-63, follows
// the kind's "|buildup|time" and "|buildup|curve|s"); a release of a lob or a toss names a new throw time, which the
// server answers once with SQorThrowAck (accepted while carrying and free to act, refused otherwise), throwing what
// the player carries when accepted.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Runs the slot's throw buildup over dt seconds and answers its throw request of this step, if any.
void StepThrowRequest(CQorServer& server, SQorPlayerRecord& record, f32 dt);
} // namespace NZyrEngine
