#pragma once

#include "animation/anim_set_resource.h"
#include "animation/skeleton_resource.h"
#include "containers/testing/test_support.h"
#include "io/mem_stream.h"
#include "tools/anim_writer/anim_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace NZyrEngine
{
// A test with an error database and helpers that load written images from memory that outlives the resource.
class CAnimLoaderTest : public CErrorDbTest
{
protected:
    // Loads bytes (kept in image, which the resource borrows) into set.
    ErrCode LoadSet(CAnimSetResource* set, const std::string& bytes)
    {
        image = bytes;
        stream.Bind(image.data(), image.size(), true);
        return set->LoadImage(&stream);
    }
    ErrCode LoadSkeleton(CSkeletonResource* skeleton, const std::string& bytes)
    {
        image = bytes;
        stream.Bind(image.data(), image.size(), true);
        return skeleton->LoadImage(&stream);
    }

    std::string image;
    CMemStream stream;
};
} // namespace NZyrEngine
