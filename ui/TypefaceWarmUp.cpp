#include "ui/TypefaceWarmUp.h"

#include "ui/EmbeddedTypeface.h"

namespace Gui
{

TypefaceWarmUp::TypefaceWarmUp() { startTimer (delayMs); }

TypefaceWarmUp::~TypefaceWarmUp() { stopTimer(); }

void TypefaceWarmUp::timerCallback()
{
    stopTimer();
    // The knob's value and the pills' labels; the other weight is made when first drawn.
    getEmbeddedTypeface (TypefaceWeight::medium);
    getEmbeddedTypeface (TypefaceWeight::bold);
}

} // namespace Gui
