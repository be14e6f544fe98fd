// The throw request of the per-player step: a release of a lob or a toss names a new throw time; the server answers
// each throw time once with SQorThrowAck (accepted while carrying and free to act, refused otherwise) and throws
// what the player carries when accepted.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Answers the slot's throw request of this step, if any, and throws on acceptance.
void StepThrowRequest(CQorServer& server, SQorPlayerRecord& record);
} // namespace NZyrEngine
