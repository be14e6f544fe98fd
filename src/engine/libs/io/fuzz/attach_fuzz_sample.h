/*
 * Pairs a plain struct with an inspector that hands its fields to the serializer, nearly all of
 * them under a name symbol. One error code runs down the chain, so the first failure skips every
 * later step and is what the caller gets. The order of the steps, gap included, is the layout the
 * input must follow, so a change here shifts the meaning of existing seeds.
 */
#pragma once

#include "containers/text_string.h"
#include "io/inspect.h"
#include "io/math_inspectors.h"
#include "io/serializer.h"

namespace NZyrEngine
{
// The structure that the attach fuzz target loads from its input: a value of
// every kind the binary image holds. Its seeds are written by the test writer.
struct SAttachFuzzSample
{
    // The fuzz target checks this text after a failed load too, while name is checked only after a
    // good one.
    CString text;
    u8 small = 0;
    i16 half = 0;
    u8 u24[3] = {};
    u32 word = 0;
    i64 wide = 0;
    CSoundSymbol sound = 0;
    CSymbol64 symbol;
    u32 count = 0;
    char name[24] = {};
    CTransform transform;
    CSphere sphere = {};
    COrientedBox box = {};
    f32 reals[3] = {};
};

// Visits the sample's fields in their fixed order.
inline ErrCode InspectAttachFuzzSample(CSerializer* s, SAttachFuzzSample* v)
{
    const auto real = [](CSerializer* e, f32* x) { return e->SerializeReal(x); };
    ErrCode code = InspectField(s, ZYR_SYM("text"), [&] { return s->SerializeString(&v->text); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("small"), [&] { return s->SerializeUInt8(&v->small); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("half"), [&] { return s->SerializeInt16(&v->half); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("u24"), [&] { return s->SerializeUInt24(&v->u24); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("word"), [&] { return s->SerializeUInt32(&v->word); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("wide"), [&] { return s->SerializeInt64(&v->wide); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("sound"), [&] { return s->SerializeSoundSymbol(&v->sound); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("symbol"), [&] { return s->SerializeSymbol(&v->symbol); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("count"), [&] { return s->SerializeCount(&v->count); });
    // No field stands for this gap, so it has no scope; without it, name and everything after it
    // would be read from the wrong place.
    if (code == kOk)
        code = s->Skip(2);
    // Takes all 24 bytes however short the text is; after a load at most 23 are text.
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("name"), [&] { return InspectFixedString(s, v->name, sizeof(v->name)); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("transform"), [&] { return Inspect(s, &v->transform); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("sphere"), [&] { return Inspect(s, &v->sphere); });
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("box"), [&] { return Inspect(s, &v->box); });
    // With raw blocks on, the three reals move as one 12-byte block and the lambda is never
    // called; with them off, it runs once per element.
    if (code == kOk)
        code = InspectField(s, ZYR_SYM("reals"), [&] { return InspectArrayElements(s, v->reals, 3, real); });
    return code;
}
} // namespace NZyrEngine
