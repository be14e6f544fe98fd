// The grab search's candidate test: each body a zone query finds in front of the grabber is scored by its
// distance, the part along the shape's axis weighted by the shape's factor k (k ahead, 1/k behind), and the best
// candidate inside the shape that the grabber can see (no fixed or level body first on the line) is kept.
// Players are tested against the player shape, anything else against the object shape.
#pragma once

#include "base/types.h"
#include "game/qorvale/environment/qor_common.h"
#include "numerics/vector.h"

#include <limits>

namespace NZyrEngine
{
class CQorServer;
class CPhZone;
struct CPhBody;
struct SQorEntity;
struct SQorPlayerRecord;

struct SQorGrabVisitor
{
    CQorServer* server = nullptr;
    CPhZone* zone = nullptr;
    u32 slot = 8;
    SQorPlayerRecord* record = nullptr;
    SQorEntity* entity = nullptr;
    CPhBody* body = nullptr;
    // The shapes of player and object candidates.
    SQorInteractionShape playerShape = {};
    SQorInteractionShape objectShape = {};
    f32 bestScore = std::numeric_limits<f32>::infinity();
    SQorEntity* best = nullptr;
};

// The score of a candidate centre c for a grabber at a along the shape's axis from -> to with factor k.
f32 QorGrabScore(const CVector3& a, const CVector3& c, const SQorInteractionShape& shape);
// True when a sphere at c of radius r lies in the shape (band, widened capsule and the cut-off plane).
bool QorGrabShapeHolds(const SQorInteractionShape& shape, const CVector3& c, f32 r);
// The visitor of the grab query.
void QorVisitGrabCandidate(void* visitor, CPhBody* body, u16 part);
} // namespace NZyrEngine
