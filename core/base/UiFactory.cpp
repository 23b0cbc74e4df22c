/*
 * Keeps the single installed UiFactory in a function-local static; install replaces it and
 * installed reads it.
 */
#include "core/base/UiFactory.h"

namespace aureline
{

namespace
{
    UiFactory& slot()
    {
        static UiFactory factory;
        return factory;
    }
}

void UiFactory::install (UiFactory factory) { slot() = std::move (factory); }

const UiFactory& UiFactory::installed() { return slot(); }

} // namespace aureline
