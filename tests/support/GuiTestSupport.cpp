#include "tests/support/GuiTestSupport.h"

#include <cstdio>

#include <X11/Xlib.h>

namespace juce
{
// JUCE's own step of its message loop (juce_events, Linux); the build forbids modal loops, so
// runDispatchLoopUntil is not there for the tests to use.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace aureline::test
{

void pumpMessages (int milliseconds)
{
    // What is waiting is delivered however late this thread gets to run: on a loaded machine the
    // whole span can pass before the first dispatch, and the caller would look at the outcome of
    // a message it posted (a close, a deletion) that was never delivered. The count only stops a
    // message that keeps posting itself from holding the caller for ever.
    for (int delivered = 0; delivered < 10000 && juce::dispatchNextMessageOnSystemQueue (true); ++delivered)
    {
    }
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

juce::MouseEvent mouseEventAtCentre (juce::Component& component, juce::ModifierKeys mods, int clicks)
{
    const auto position = component.getLocalBounds().getCentre().toFloat();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, now, position, now,
                             clicks, false);
}

namespace
{
    int logXError (Display* display, XErrorEvent* event)
    {
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text));
        std::fprintf (stderr, "X error ignored, as a host does: %s (request %d.%d)\n", text,
                      static_cast<int> (event->request_code), static_cast<int> (event->minor_code));
        return 0;
    }
}

void installHostXErrorHandler() { XSetErrorHandler (logXError); }

juce::String missingDisplayReason()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return "DISPLAY is not set";
    auto* display = XOpenDisplay (name);
    if (display == nullptr)
        return juce::String ("cannot open display ") + name;
    XCloseDisplay (display);
    return {};
}

OnScreenWindow::OnScreenWindow (int width, int height)
{
    holder.setOpaque (true);
    holder.setBounds (40, 40, width, height);
    holder.addToDesktop (0);
    holder.setVisible (true);
    // Mapped by the window manager in its own time (long on a loaded machine); until then JUCE
    // counts the window as not showing, and menus refuse to open on it.
    for (int waited = 0; waited < 20000 && ! holder.isShowing(); waited += 20)
        pumpMessages (20);
    pumpMessages (100);
}

OnScreenWindow::~OnScreenWindow()
{
    holder.removeFromDesktop();
    pumpMessages (20);
}

void OnScreenWindow::click (juce::Point<int> position, juce::ModifierKeys buttons)
{
    auto* peer = holder.getPeer();
    if (peer == nullptr)
        return;
    const auto at = position.toFloat();
    const auto now = juce::Time::currentTimeMillis();
    const auto source = juce::MouseInputSource::InputSourceType::mouse;
    peer->handleMouseEvent (source, at, {}, juce::MouseInputSource::defaultPressure, 0.0f, now);
    peer->handleMouseEvent (source, at, buttons, juce::MouseInputSource::defaultPressure, 0.0f, now + 1);
    peer->handleMouseEvent (source, at, {}, juce::MouseInputSource::defaultPressure, 0.0f, now + 60);
    pumpMessages (20);
}

double brightCentroidAngle (const juce::Image& image, int* count)
{
    double sx = 0.0, sy = 0.0;
    int n = 0;
    const double cx = (image.getWidth() - 1) / 2.0, cy = (image.getHeight() - 1) / 2.0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (const auto p = image.getPixelAt (x, y); p.getAlpha() == 255 && p.getBrightness() > 0.9f)
            {
                sx += x - cx;
                sy += y - cy;
                ++n;
            }
    if (count != nullptr)
        *count = n;
    return juce::radiansToDegrees (std::atan2 (sx, -sy));
}

juce::File saveSnapshot (const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::File (AURELINE_BINARY_DIR).getChildFile ("snapshots");
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    file.deleteFile();
    if (juce::FileOutputStream out (file); out.openedOk())
        juce::PNGImageFormat().writeImageToStream (image, out);
    return file;
}

} // namespace aureline::test
