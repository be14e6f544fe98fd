#pragma once

#include "base/types.h"
#include "containers/presence.h"
#include "containers/presence_tagged.h"
#include "containers/symbol64.h"

#include <type_traits>

namespace NZyrEngine
{
// The category symbol of a presence class: its kTypeCategory when it declares one, else its own type symbol
// (the hand-written classes CPresence, CPresenceTagged, CKeyT<T> and CEvent each open a category).
template <class T> constexpr CSymbol64 PresenceCategoryOf()
{
    if constexpr (requires { T::kTypeCategory; })
        return T::kTypeCategory;
    else
        return T::kTypeSymbol;
}

// The type record class of a presence class derived from TParent: CPresenceTaggedInit for tagged classes.
template <class TParent>
using TPresenceInitOf =
    std::conditional_t<std::is_base_of_v<CPresenceTagged, TParent>, CPresenceTaggedInit, CPresenceInit>;
} // namespace NZyrEngine

// Declares, inside the body of a presence class, its type identity: the constants kTypeSymbol (the symbol of
// typeName) and kTypeCategory (kTypeSymbol when opensCategory is true, else the parent's category), the static
// type record getter GetInit, the static tests IsKindOfType and GetBaseTypeOf, and the overrides of IsKindOf and
// GetBaseType. The declarations are public; the macro leaves the class body in a public section.
//     class CFontResource : public CResource
//     {
//         ZYR_PRESENCE_TYPE(CFontResource, CResource, false, "CFontResource")
//         ...
//     };
#define ZYR_PRESENCE_TYPE(Class, Parent, opensCategory, typeName)                                                      \
public:                                                                                                                \
    using TPresenceParent = Parent;                                                                                    \
    using TPresenceInit = ::NZyrEngine::TPresenceInitOf<Parent>;                                                       \
    static constexpr ::NZyrEngine::CSymbol64 kTypeSymbol = ZYR_SYM(typeName);                                          \
    static constexpr ::NZyrEngine::CSymbol64 kTypeCategory =                                                           \
        (opensCategory) ? kTypeSymbol : ::NZyrEngine::PresenceCategoryOf<Parent>();                                    \
    /* The type record of the class, made on first use. */                                                             \
    static const TPresenceInit& GetInit();                                                                             \
    /* True when (category, cls) names the class or one of its ancestors; pairs are compared whole. */                 \
    static bool IsKindOfType(::NZyrEngine::CSymbol64 category, ::NZyrEngine::CSymbol64 cls);                           \
    /* Depth 0 writes the parent's type pair; deeper levels ask the parent with depth - 1. */                          \
    static void GetBaseTypeOf(::NZyrEngine::CSymbol64* category, ::NZyrEngine::CSymbol64* cls,                         \
                              ::NZyrEngine::u64 depth);                                                                \
    /* IsKindOfType of the class. */                                                                                   \
    bool IsKindOf(::NZyrEngine::CSymbol64 category, ::NZyrEngine::CSymbol64 cls) const override;                       \
    /* GetBaseTypeOf of the class. */                                                                                  \
    void GetBaseType(::NZyrEngine::CSymbol64* category, ::NZyrEngine::CSymbol64* cls, ::NZyrEngine::u64 depth)         \
        const override;

// Defines, in one source file, what ZYR_PRESENCE_TYPE declared for Class.
#define ZYR_PRESENCE_TYPE_DEFINE(Class)                                                                                \
    static_assert(std::is_base_of_v<Class::TPresenceParent, Class>, "a presence class derives from its parent");       \
    const Class::TPresenceInit& Class::GetInit()                                                                       \
    {                                                                                                                  \
        static const TPresenceInit init(kTypeCategory, kTypeSymbol);                                                   \
        return init;                                                                                                   \
    }                                                                                                                  \
    bool Class::IsKindOfType(::NZyrEngine::CSymbol64 category, ::NZyrEngine::CSymbol64 cls)                            \
    {                                                                                                                  \
        return (category == kTypeCategory && cls == kTypeSymbol) || TPresenceParent::IsKindOfType(category, cls);      \
    }                                                                                                                  \
    void Class::GetBaseTypeOf(::NZyrEngine::CSymbol64* category, ::NZyrEngine::CSymbol64* cls,                         \
                              ::NZyrEngine::u64 depth)                                                                 \
    {                                                                                                                  \
        if (depth == 0)                                                                                                \
        {                                                                                                              \
            *category = ::NZyrEngine::PresenceCategoryOf<TPresenceParent>();                                           \
            *cls = TPresenceParent::kTypeSymbol;                                                                       \
            return;                                                                                                    \
        }                                                                                                              \
        TPresenceParent::GetBaseTypeOf(category, cls, depth - 1);                                                      \
    }                                                                                                                  \
    bool Class::IsKindOf(::NZyrEngine::CSymbol64 category, ::NZyrEngine::CSymbol64 cls) const                          \
    {                                                                                                                  \
        return IsKindOfType(category, cls);                                                                            \
    }                                                                                                                  \
    void Class::GetBaseType(::NZyrEngine::CSymbol64* category, ::NZyrEngine::CSymbol64* cls, ::NZyrEngine::u64 depth)  \
        const                                                                                                          \
    {                                                                                                                  \
        GetBaseTypeOf(category, cls, depth);                                                                           \
    }
