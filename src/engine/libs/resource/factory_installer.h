#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "resource/factory_registry.h"

#include <type_traits>

namespace NZyrEngine
{
// Files the factory of T under T's own type pair in the process-wide registry
// for the installer's life. Installers of the same T share one factory, which
// leaves the registry with the last of them. Build and destroy installers
// while no other thread uses the registry, and before the registry's Clear.
template <class T, template <class> class TFactory = CFactory> class CFactoryInstaller
{
public:
    // Installs T's factory (nothing when no registry is published or memory runs out).
    CFactoryInstaller() : m_registry(GetFactoryRegistry())
    {
        if (m_registry != nullptr)
            m_factory = m_registry->template InstallFactory<T, TFactory>(PresenceCategoryOf<T>(), T::kTypeSymbol);
    }
    // Drops the installer's reference; the last one removes the factory from the registry.
    virtual ~CFactoryInstaller() { Release(m_factory, PresenceCategoryOf<T>(), T::kTypeSymbol); }
    CFactoryInstaller(const CFactoryInstaller&) = delete;
    CFactoryInstaller& operator=(const CFactoryInstaller&) = delete;

    // The factory this installer holds, null when the install failed.
    CFactoryBase* GetFactory() const { return m_factory; }

protected:
    // Drops one reference of factory, filed under (categoryKey, classKey); the last one uninstalls it.
    void Release(CFactoryBase* factory, CSymbol64 categoryKey, CSymbol64 classKey)
    {
        if (factory == nullptr || m_registry == nullptr)
            return;
        if (m_registry->ReleaseReference(factory))
            m_registry->Uninstall(factory, categoryKey, classKey);
    }

    CFactoryRegistry* m_registry;
    CFactoryBase* m_factory = nullptr;
};

// Installs T under its own type pair and also in the lists of its ancestors up
// to Base, ahead of their own factories, so that every request for Base (or an
// ancestor in between) makes a T while the installer lives. Base must be an
// ancestor of T; should T's type records not lead to Base's pair, only T's own
// pair is installed.
template <class T, class Base, template <class> class TFactory = CFactory>
class CFactoryOverrideInstaller : public CFactoryInstaller<T, TFactory>
{
public:
    static_assert(std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>, "an override replaces an ancestor");

    struct SRegistration
    {
        CFactoryBase* factory;
        CSymbol64 category;
        CSymbol64 cls;
    };
    static constexpr u64 kRegistrationGrowStep = 32;

    // Installs T's factory under T's pair, then under each ancestor pair up to Base's.
    CFactoryOverrideInstaller() : m_registrations(kRegistrationGrowStep)
    {
        if (this->m_registry == nullptr)
            return;
        const CSymbol64 baseCategory = PresenceCategoryOf<Base>();
        const CSymbol64 baseClass = Base::kTypeSymbol;
        const u64 depth = BaseDepth(baseCategory, baseClass);
        for (u64 level = 0; level <= depth && depth != kNotFound; ++level)
        {
            CSymbol64 category;
            CSymbol64 cls;
            T::GetBaseTypeOf(&category, &cls, level);
            CFactoryBase* factory = this->m_registry->template InstallFactory<T, TFactory>(category, cls);
            if (factory != nullptr)
                m_registrations.Add(SRegistration{factory, category, cls});
        }
    }
    // Drops the ancestor registrations in order, then T's own.
    ~CFactoryOverrideInstaller() override
    {
        for (const SRegistration& registration : m_registrations)
            this->Release(registration.factory, registration.category, registration.cls);
        m_registrations.Free();
    }

    // Ancestor lists the installer filed T's factory in.
    u64 GetRegistrationCount() const { return m_registrations.Count(); }

private:
    static constexpr u64 kNotFound = ~0ull;

    // Deeper than any real class hierarchy: a walk that gets here is broken.
    static constexpr u64 kMaxDepth = 64;

    // The depth at which T's ancestor walk meets (category, cls); kNotFound when it ends first.
    static u64 BaseDepth(CSymbol64 category, CSymbol64 cls)
    {
        for (u64 level = 0; level < kMaxDepth; ++level)
        {
            CSymbol64 ancestorCategory;
            CSymbol64 ancestorClass;
            T::GetBaseTypeOf(&ancestorCategory, &ancestorClass, level);
            if (ancestorCategory == category && ancestorClass == cls)
                return level;
            if (ancestorCategory.IsEmpty() && ancestorClass.IsEmpty())
                return kNotFound;
        }
        return kNotFound;
    }

    CArray<SRegistration> m_registrations;
};
} // namespace NZyrEngine
