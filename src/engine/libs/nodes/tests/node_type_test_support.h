#pragma once

#include "nodes/node3d.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
// Checks the type records of a class derived directly from CNode3D: the pair (CNode3D, cls), the 3-D node's pairs,
// and (CNode3D, CNode3D) as the base at depth 0.
inline void ExpectDirect3DKind(const CNode3D& node, CSymbol64 cls)
{
    EXPECT_EQ(node.GetCategory(), CNode3D::kTypeSymbol);
    EXPECT_EQ(node.GetClass(), cls);
    EXPECT_TRUE(node.IsKindOf(CNode3D::kTypeSymbol, cls));
    EXPECT_TRUE(node.IsKindOf(CNode3D::kTypeSymbol, CNode3D::kTypeSymbol));
    EXPECT_TRUE(node.IsKindOf(CNode::kTypeSymbol, CNode::kTypeSymbol));
    CSymbol64 category;
    CSymbol64 base;
    node.GetBaseType(&category, &base, 0);
    EXPECT_EQ(category, CNode3D::kTypeSymbol);
    EXPECT_EQ(base, CNode3D::kTypeSymbol);
}
} // namespace NZyrEngine
