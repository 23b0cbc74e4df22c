#include "ui/EmbeddedTypeface.h"

#include <array>

#include <AurelineAssets.h>

namespace Gui
{

namespace
{
    struct FontFile
    {
        const char* data;
        int size;
    };

    FontFile fontFile (TypefaceWeight weight)
    {
        switch (weight)
        {
            case TypefaceWeight::regular: return { AurelineAssets::InterRegular_otf, AurelineAssets::InterRegular_otfSize };
            case TypefaceWeight::medium:  return { AurelineAssets::InterMedium_otf, AurelineAssets::InterMedium_otfSize };
            case TypefaceWeight::bold:    return { AurelineAssets::InterBold_otf, AurelineAssets::InterBold_otfSize };
        }
        return { nullptr, 0 };
    }

    /** The three slots. Deleted by JUCE's shutdown (DeletedAtShutdown), which releases the
        typefaces before the leak detector counts what is left; a later call makes new slots. */
    class Slots final : public juce::DeletedAtShutdown
    {
    public:
        ~Slots() override { clearSingletonInstance(); }

        std::array<juce::Typeface::Ptr, 3> typefaces;

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (Slots)
    };

    JUCE_IMPLEMENT_SINGLETON (Slots)

    juce::Typeface::Ptr& slotFor (TypefaceWeight weight)
    {
        return Slots::getInstance()->typefaces[static_cast<size_t> (weight)];
    }
}

juce::Typeface::Ptr getEmbeddedTypeface (TypefaceWeight weight)
{
    auto& slot = slotFor (weight);
    if (slot == nullptr)
    {
        const auto file = fontFile (weight);
        slot = juce::Typeface::createSystemTypefaceFor (file.data, static_cast<size_t> (file.size));
    }
    return slot;
}

juce::Font getEmbeddedFont (TypefaceWeight weight, float height)
{
    if (auto typeface = getEmbeddedTypeface (weight))
        return juce::Font (typeface).withHeight (height);
    return juce::Font (height);
}

bool EmbeddedTypefaceSlots::isLoaded (TypefaceWeight weight)
{
    if (auto* slots = Slots::getInstanceWithoutCreating())
        return slots->typefaces[static_cast<size_t> (weight)] != nullptr;
    return false;
}

void EmbeddedTypefaceSlots::releaseAll() { Slots::deleteInstance(); }

} // namespace Gui
