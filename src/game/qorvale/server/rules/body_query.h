// Area queries over a physics zone's body grids: every simulated body (or cluster of a level body) whose 18-DOP
// overlaps a query 18-DOP, each visited once however many cells it lies in, handed to a visitor in the order the
// grids were walked; and the distance from a point to a truncated cone.
//
// The candidates are collected first and the visitor runs afterwards, so a visitor may change bodies (push them,
// remove their entity) without disturbing the walk. The buffers live in SQorBodyQueryBuffers and are reused from
// query to query: in steady state a query allocates nothing.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/dop18.h"
#include "physics/ph_body_visit.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
class CPhZone;
struct CPhBody;

// Category bits of the query: static, dynamic, sleeping and kinematic grids.
constexpr u32 kQorQueryStatic = 0x1;
constexpr u32 kQorQueryDynamic = 0x2;
constexpr u32 kQorQuerySleeping = 0x4;
constexpr u32 kQorQueryKinematic = 0x8;
constexpr u32 kQorQueryAll = 0xF;

// The query state is the physics zone's box-visit state.
using SQorBodyQueryItem = SPhBodyVisitItem;
using SQorBodyQueryBuffers = SPhBodyVisitBuffers;

// CPhZone::VisitBodiesInBox of zone (false without a zone); the category bits are the zone's query bits.
bool QorVisitBodiesInBox(CPhZone* zone, const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB,
                         SQorBodyQueryBuffers* buffers, void (*visit)(void* context, CPhBody* body, u16 part),
                         void* context);

// Distance from point to the cone around axis (normalised here) with its apex at origin + axis x apexOffset,
// opening by angle (the full angle, radians) and cut by the planes at near and far along the axis; 0 inside.
f32 QorConeDistance(const CVector3& origin, CVector3 axis, f32 apexOffset, f32 nearDistance, f32 farDistance,
                    f32 angle, const CVector3& point);
} // namespace NZyrEngine
