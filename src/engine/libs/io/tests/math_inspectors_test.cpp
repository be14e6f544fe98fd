#include "io/binary_serializer.h"
#include "io/console_stream.h"
#include "io/math_inspectors.h"
#include "io/null_serializer.h"
#include "io/tests/io_test_support.h"
#include "io/text_serializer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrEngine
{
namespace
{
using MathInspectorsTest = CErrorDbTest;

TEST_F(MathInspectorsTest, FieldsAreVisitedUnderTheirNamesInOrder)
{
    struct SCase
    {
        const char* name;
        std::function<ErrCode(CSerializer*)> inspect;
        const char* expected;
        const char* nameOfR;
    };
    CTransform transform;
    transform.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    transform.translation = {1.0f, 2.0f, 3.0f};
    transform.scale = 0.5f;
    CSphere sphere = {{1.0f, 2.0f, 3.0f}, 4.0f};
    COrientedBox box = {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {2.0f, 2.0f, 2.0f}};
    const SCase cases[] = {
        {"transform", [&](CSerializer* s) { return Inspect(s, &transform); },
         "  - R\n   - x: 0.000000\n   - y: 0.000000\n   - z: 0.000000\n   - w: 1.000000\n"
         "  - T\n   - x: 1.000000\n   - y: 2.000000\n   - z: 3.000000\n"
         "  - S: 0.500000\n",
         "R"},
        {"sphere", [&](CSerializer* s) { return Inspect(s, &sphere); },
         "  - c\n   - x: 1.000000\n   - y: 2.000000\n   - z: 3.000000\n  - r: 4.000000\n", "r"},
        {"box", [&](CSerializer* s) { return Inspect(s, &box); },
         "  - center\n   - x: 1.000000\n   - y: 1.000000\n   - z: 1.000000\n"
         "  - ori\n   - x: 0.000000\n   - y: 0.000000\n   - z: 0.000000\n   - w: 1.000000\n"
         "  - halfdims\n   - x: 2.000000\n   - y: 2.000000\n   - z: 2.000000\n",
         "r"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Symbols fold case, so "R" and "r" share one display name: each case names the one it prints.
        CSymbolNames names({"x", "y", "z", "w", "T", "S", "c", "center", "ori", "halfdims", c.nameOfR});
        CConsoleStream console(kLogError, nullptr);
        CTextStreamSerializerWrite writer(&console);
        // The enclosing scope's own name line is left out: the text opens with the first field's name line.
        writer.BeginScope(CSymbol64());
        console.text.Assign("");
        ASSERT_EQ(c.inspect(&writer), kOk);
        writer.EndScope();
        EXPECT_EQ(std::string(console.text.CStr()), std::string(" - \n") + c.expected);
    }
}

TEST_F(MathInspectorsTest, RawAndFieldWiseAttachReadTheSameValues)
{
    const f32 floats[18] = {0.5f, -0.5f, 0.5f, 0.5f, 7.0f, 8.0f, 9.0f, 2.0f, 1.0f,
                            2.0f, 3.0f,  4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f};
    std::vector<u8> image(sizeof(floats));
    std::memcpy(image.data(), floats, sizeof(floats));
    for (const i32 raw : {1, 0})
    {
        SCOPED_TRACE(raw);
        CMemStream stream;
        stream.Bind(image.data(), image.size(), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        CSerializerRawBlockScope scope(&attach, raw);
        CTransform transform;
        ASSERT_EQ(Inspect(&attach, &transform), kOk);
        EXPECT_EQ(transform.rotation.y, -0.5f);
        EXPECT_EQ(transform.translation.z, 9.0f);
        EXPECT_EQ(transform.scale, 2.0f);
        CVector4 quaternion = {};
        ASSERT_EQ(Inspect(&attach, &quaternion), kOk);
        EXPECT_EQ(quaternion.w, 4.0f);
        CSphere sphere = {};
        ASSERT_EQ(Inspect(&attach, &sphere), kOk);
        EXPECT_EQ(sphere.centre.x, 5.0f);
        EXPECT_EQ(sphere.radius, 8.0f);
        CVector3 tooMany = {};
        EXPECT_TRUE(IsError(Inspect(&attach, &tooMany), kCodeError, "Offset is past the end of the stream"));
        EXPECT_EQ(stream.Tell(), raw != 0 ? 64u : 72u);
    }
}

TEST_F(MathInspectorsTest, AFailingFieldStopsTheInspector)
{
    // The base serializer refuses reals: the first field ends the walk with its code and no scope stays open.
    CSerializer refusing(kSerializeWrite, 0);
    COrientedBox box = {};
    EXPECT_TRUE(IsError(Inspect(&refusing, &box), kSerializationError, "can't serialize real"));
    EXPECT_EQ(m_db->GetUsedCount(), 1u);
    CNullSerializer null(kSerializeRead);
    EXPECT_EQ(Inspect(&null, &box), kOk);
}
} // namespace
} // namespace NZyrEngine
