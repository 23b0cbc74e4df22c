// Opens the built bundle's editor the way a host does (JUCE's VST3 hosting, the plug-in's view
// embedded in a window of ours) and photographs the screen under it at 50, 100, 150, 200 and
// 300 %, in these states: normal, bypassed, first-run notice, models-missing (a copy of the bundle
// without its model files: the engine says it cannot load them), about panel, configuration menu open
// and preset bar with the dirty marker. The menu and the about panel are reached as a user does,
// by clicks (XTest) on the cog and on the menu's last item; the dirty marker by a host change of
// the gain after a preset was chosen from the box's list. Menus are windows of their own, beside
// the editor when it has no room for them: the menu's pictures show the editor and the menu.
//   aureline_editor_snapshot <bundle.vst3> <output folder>
// Writes <state>-<percent>.png (normal-100.png ...). Each run of the plug-in gets private
// preferences and documents below the output folder, so the notice shows only where it is wanted
// and nothing of the user's is read or written. Exits non-zero when the editor does not open or a
// picture does not show what its state must (sampled pixels: the top strip with the preset box, the
// dim over the body when bypassed, the overlay over the body when the models are missing, the notice's and the about panel's
// card, a menu of full size below the cog, the preset box differing from its clean picture);
// 77 (skipped) without an X display. Each picture is taken again until it shows its state (the
// plug-in paints in its own time, slowly on a loaded machine), for up to a minute and a half.
#include <cstdlib>
#include <iostream>
#include <map>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "tools/PrivateFolders.h"


namespace juce
{
// JUCE's own step of its message loop (juce_events, Linux); modal loops are off in this build.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    void pump (int milliseconds)
    {
        const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
        while (juce::Time::getMillisecondCounter() < end)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (2);
    }

    juce::Rectangle<int> screenBounds()
    {
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return {};
        const juce::Rectangle<int> screen (0, 0, DisplayWidth (display, DefaultScreen (display)),
                                           DisplayHeight (display, DefaultScreen (display)));
        XCloseDisplay (display);
        return screen;
    }

    // What the X server shows in that screen rectangle: the plug-in draws into its own X window,
    // which no snapshot of our components would contain.
    juce::Image grabScreen (juce::Rectangle<int> area)
    {
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return {};
        // The server refuses a rectangle that leaves the screen.
        const juce::Rectangle<int> screen (0, 0, DisplayWidth (display, DefaultScreen (display)),
                                           DisplayHeight (display, DefaultScreen (display)));
        juce::Image image;
        if (area.isEmpty() || ! screen.contains (area))
        {
            XCloseDisplay (display);
            return image;
        }
        if (auto* x = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                 static_cast<unsigned> (area.getWidth()), static_cast<unsigned> (area.getHeight()),
                                 AllPlanes, ZPixmap))
        {
            image = juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
            juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
            for (int row = 0; row < area.getHeight(); ++row)
                for (int col = 0; col < area.getWidth(); ++col)
                {
                    const auto p = XGetPixel (x, col, row);
                    pixels.setPixelColour (col, row, juce::Colour (static_cast<juce::uint8> ((p >> 16) & 0xff),
                                                                   static_cast<juce::uint8> ((p >> 8) & 0xff),
                                                                   static_cast<juce::uint8> (p & 0xff)));
                }
            XDestroyImage (x);
        }
        XCloseDisplay (display);
        return image;
    }

    // The top strip's grey, a few pixels in from the corner of the scaled content.
    bool showsTopStrip (const juce::Image& image, float scale)
    {
        if (! image.isValid())
            return false;
        const auto c = image.getPixelAt (juce::roundToInt (20.0f * scale), juce::roundToInt (2.0f * scale));
        return std::abs (c.getRed() - 0x63) <= 6 && std::abs (c.getGreen() - 0x61) <= 6 && std::abs (c.getBlue() - 0x5d) <= 6;
    }

    juce::Colour at (const juce::Image& image, float scale, int x, int y)
    {
        return image.getPixelAt (juce::roundToInt (static_cast<float> (x) * scale), juce::roundToInt (static_cast<float> (y) * scale));
    }

    bool near (juce::Colour c, juce::uint32 rgb, int tolerance)
    {
        const juce::Colour want (rgb);
        return std::abs (c.getRed() - want.getRed()) <= tolerance && std::abs (c.getGreen() - want.getGreen()) <= tolerance
               && std::abs (c.getBlue() - want.getBlue()) <= tolerance;
    }

    // The strip and the widgets on it painted: the preset box's face right of its text.
    bool showsTopStripWithItsWidgets (const juce::Image& image, float scale)
    {
        return showsTopStrip (image, scale) && near (at (image, scale, 170, 15), 0xff7c7975, 8);
    }

    // The body's wood, undimmed, in all four corners of its face: no other window over any of them.
    bool showsWood (const juce::Image& image, float scale)
    {
        for (const auto& p : { juce::Point<int> (20, 60), juce::Point<int> (320, 60), juce::Point<int> (20, 300),
                               juce::Point<int> (320, 300) })
        {
            const auto c = at (image, scale, p.x, p.y);
            if (! (c.getRed() > c.getGreen() && c.getGreen() > c.getBlue() && c.getRed() - c.getBlue() > 40))
                return false;
        }
        return true;
    }

    // Summed brightness of a few points of the body, well away from the knob's moving parts.
    float bodyBrightness (const juce::Image& image, float scale)
    {
        float sum = 0.0f;
        for (const auto& p : { juce::Point<int> (20, 60), juce::Point<int> (320, 60), juce::Point<int> (20, 360),
                               juce::Point<int> (320, 360), juce::Point<int> (173, 340) })
            sum += at (image, scale, p.x, p.y).getBrightness();
        return sum;
    }

    enum class State { normal, bypassed, notice, modelsMissing, about, menu, dirty };

    // The colours the states are recognised by: the modal cards' face and the menus' ground.
    constexpr juce::uint32 cardColour = 0xff1e2128;
    constexpr juce::uint32 aboutCardColour = 0xff191919;
    constexpr juce::uint32 menuColour = 0xff171717;
    constexpr juce::uint32 menuHighlightColour = 0xff504c49;

    // How many of a few points along a row of the logical space show `rgb`.
    int pointsShowing (const juce::Image& image, float scale, int y, std::initializer_list<int> xs, juce::uint32 rgb)
    {
        int n = 0;
        for (const int x : xs)
            n += near (at (image, scale, x, y), rgb, 10) ? 1 : 0;
        return n;
    }

    // How many pixels of the preset box's text area (logical 34..150 x 8..22) differ clearly.
    int presetBoxDifference (const juce::Image& a, const juce::Image& b, float scale)
    {
        if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
            return 0;
        int n = 0;
        for (int y = juce::roundToInt (8.0f * scale); y < juce::roundToInt (22.0f * scale); ++y)
            for (int x = juce::roundToInt (34.0f * scale); x < juce::roundToInt (150.0f * scale); ++x)
            {
                const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
                n += std::abs (p.getBrightness() - q.getBrightness()) > 0.25f ? 1 : 0;
            }
        return n;
    }

    // A left click at a point of the editor's logical space, through the X server (XTest), as a
    // user's mouse gives it.
    void click (juce::Point<int> screenOrigin, float scale, int x, int y)
    {
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return;
        XTestFakeMotionEvent (display, -1, screenOrigin.x + juce::roundToInt (static_cast<float> (x) * scale),
                              screenOrigin.y + juce::roundToInt (static_cast<float> (y) * scale), CurrentTime);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XTestFakeButtonEvent (display, 1, False, 50);
        XFlush (display);
        XCloseDisplay (display);
    }

    // Where a menu lies in the picture, or an empty rectangle: its top is the first row with a long
    // run of the menus' ground (their top border spans their whole width); it reaches down as far
    // as its right margin shows the ground or the highlight of an item under the mouse.
    juce::Rectangle<int> findMenu (const juce::Image& image)
    {
        constexpr int longRun = 40;
        const auto isMenu = [] (juce::Colour c) { return near (c, menuColour, 3) || near (c, menuHighlightColour, 6); };
        for (int y = 0; y < image.getHeight(); ++y)
        {
            int run = 0;
            for (int x = 0; x <= image.getWidth(); ++x)
            {
                if (x < image.getWidth() && near (image.getPixelAt (x, y), menuColour, 3))
                {
                    ++run;
                    continue;
                }
                if (run >= longRun)
                {
                    const int left = x - run, right = x;
                    int bottom = y;
                    while (bottom + 1 < image.getHeight() && isMenu (image.getPixelAt (right - 3, bottom + 1)))
                        ++bottom;
                    return { left, y, right - left, bottom - y + 1 };
                }
                run = 0;
            }
        }
        return {};
    }

    // A menu opened from the cog: its top at the cog's lower edge, reaching the cog's column, and
    // at least as tall as the configuration menu at 100 % (about 210 pixels), however small the
    // editor is.
    juce::String judgeMenu (const juce::Rectangle<int>& menu, float scale)
    {
        if (menu.isEmpty())
            return "no menu";
        const float cogBottom = 30.0f * scale;
        if (std::abs (static_cast<float> (menu.getY()) - cogBottom) > 12.0f * std::max (1.0f, scale))
            return "the menu does not open below the cog";
        if (static_cast<float> (menu.getRight()) < 317.0f * scale)
            return "the menu is away from the cog";
        if (static_cast<float> (menu.getHeight()) < 190.0f * std::max (1.0f, scale))
            return "the menu is drawn below full size (" + juce::String (menu.getHeight()) + " pixels high)";
        return {};
    }

    // What the picture of a state must show, beside the picture of the normal state at that scale;
    // `around` is the picture with the screen beside the editor, where a menu may have opened.
    juce::String judge (State state, const juce::Image& image, const juce::Image& around, const juce::Image& normal, float scale)
    {
        if (! image.isValid())
            return "no picture";
        switch (state)
        {
            case State::normal:
                if (! showsTopStripWithItsWidgets (image, scale))
                    return "no editor in the picture";
                return showsWood (image, scale) ? juce::String() : "the body is not all in the picture";
            case State::bypassed:
                if (! showsTopStrip (image, scale))
                    return "the top strip is not clear of the dim";
                return bodyBrightness (image, scale) < 0.8f * bodyBrightness (normal, scale) ? juce::String() : "no dim over the body";
            case State::notice:
                if (showsTopStrip (image, scale))
                    return "the notice does not dim the top strip";
                // The card's own colour, left of its text column, at the height of the window's centre.
                return near (at (image, scale, 30, 187), cardColour, 8) ? juce::String() : "no notice card";
            case State::modelsMissing:
                // The menus stay at hand: the overlay leaves the top strip free.
                if (! showsTopStripWithItsWidgets (image, scale))
                    return "the overlay covers the top strip";
                return bodyBrightness (image, scale) < 0.8f * bodyBrightness (normal, scale) ? juce::String() : "no overlay over the body";
            case State::about:
                if (showsTopStrip (image, scale))
                    return "the about panel does not dim the top strip";
                return pointsShowing (image, scale, 187, { 40, 60, 290, 310 }, aboutCardColour) >= 3 ? juce::String() : "no about card";
            case State::menu:
                if (! showsTopStrip (image, scale))
                    return "no editor in the picture";
                return judgeMenu (findMenu (around), scale);
            case State::dirty:
                if (! showsTopStripWithItsWidgets (image, scale))
                    return "no editor in the picture";
                return {}; // the marker is judged against the clean bar (presetBoxDifference)
        }
        return {};
    }

    void writeFile (const juce::File& file, const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text);
    }


    // As a host does: JUCE inside a plug-in leaves X errors to its host, and Xlib's default
    // handler would end the process on the first one (JUCE's restacking races the window manager).
    int logXError (Display* display, XErrorEvent* event)
    {
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text));
        std::cerr << "X error ignored: " << text << " (request " << static_cast<int> (event->request_code) << ")\n";
        return 0;
    }

    // A copy of the bundle without its model files, so the engine never becomes ready and the
    // editor says the model files are missing.
    juce::File bundleWithoutModels (const juce::File& bundle, const juce::File& folder)
    {
        const auto copy = folder.getChildFile ("no-models").getChildFile (bundle.getFileName());
        copy.getParentDirectory().deleteRecursively();
        copy.getParentDirectory().createDirectory();
        if (! bundle.copyDirectoryTo (copy))
            return {};
        for (const auto& f : copy.getChildFile ("Contents/Resources").findChildFiles (juce::File::findFiles, false, "*.rsc"))
            f.deleteFile();
        return copy;
    }

    struct Holder final : juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::magenta); }
        void childBoundsChanged (juce::Component* child) override { setSize (child->getWidth(), child->getHeight()); }
    };
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: aureline_editor_snapshot <bundle.vst3> <output folder>\n";
        return 2;
    }
    // Without a display there is nothing to photograph: CTest reports 77 as skipped, unless the
    // caller said a display must be there (tools/run-tests.sh does).
    if (auto* probe = XOpenDisplay (nullptr))
    {
        XCloseDisplay (probe);
    }
    else
    {
        std::cerr << "no X display to open the editor on\n";
        return juce::SystemStats::getEnvironmentVariable ("AURELINE_REQUIRE_DISPLAY", {}).isNotEmpty() ? 1 : 77;
    }

    XSetErrorHandler (logXError);

    const juce::File bundle (juce::String::fromUTF8 (argv[1]));
    const juce::File folder (juce::String::fromUTF8 (argv[2]));
    folder.createDirectory();

    const juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    const auto typeIn = [&formats] (const juce::File& b) -> std::unique_ptr<juce::PluginDescription>
    {
        juce::OwnedArray<juce::PluginDescription> types;
        for (auto* format : formats.getFormats())
            format->findAllTypesForFile (types, b.getFullPathName());
        return types.isEmpty() ? nullptr : std::make_unique<juce::PluginDescription> (*types.getFirst());
    };
    const auto type = typeIn (bundle);
    if (type == nullptr)
    {
        std::cerr << "error=no VST3 plug-in in " << bundle.getFullPathName() << '\n';
        return 1;
    }

    const struct { State state; const char* name; } states[] = {
        { State::normal, "normal" }, { State::bypassed, "bypassed" }, { State::notice, "notice" },
        { State::modelsMissing, "models-missing" }, { State::about, "about" }, { State::menu, "menu" }, { State::dirty, "dirty" },
    };
    // Largest first: each resize may move the window down a little, and the largest must still fit.
    const float scales[] = { 3.0f, 2.0f, 1.5f, 1.0f, 0.5f };
    std::map<float, juce::Image> normalPictures;
    int exitCode = 0;

    // AURELINE_SNAPSHOT_STATES=about,menu shoots only those states (for working on one of them;
    // the bypassed and models-missing states are judged against the normal pictures, so keep "normal").
    juce::StringArray only;
    only.addTokens (juce::SystemStats::getEnvironmentVariable ("AURELINE_SNAPSHOT_STATES", {}), ",", {});
    for (const auto& s : states)
    {
        if (! only.isEmpty() && ! only.contains (s.name))
            continue;
        // One plug-in instance per state: the preferences are read when the first instance starts.
        aureline::tools::usePrivateFolders (folder.getChildFile ("folders-" + juce::String (s.name)), s.state != State::notice);
        std::unique_ptr<juce::PluginDescription> loadingType;
        if (s.state == State::modelsMissing)
        {
            loadingType = typeIn (bundleWithoutModels (bundle, folder));
            if (loadingType == nullptr)
            {
                std::cerr << "error=the bundle could not be copied without its models\n";
                return 1;
            }
        }
        juce::String error;
        auto instance = formats.createPluginInstance (loadingType != nullptr ? *loadingType : *type, 48000.0, 512, error);
        if (instance == nullptr)
        {
            std::cerr << "error=" << error << '\n';
            return 1;
        }
        if (s.state == State::bypassed)
            if (auto* bypass = instance->getBypassParameter())
                bypass->setValueNotifyingHost (1.0f);

        // The dirty marker needs a current preset: "Warm" in the presets folder (every parameter
        // at its default), chosen from the preset box's list as a user does.
        juce::AudioProcessorParameter* gain = nullptr;
        if (s.state == State::dirty)
        {
            // A VST3 host knows parameters by number and name.
            for (auto* p : instance->getParameters())
                if (p->getName (64) == "Gain")
                    gain = p;
            if (gain == nullptr)
            {
                std::cerr << "error=no gain parameter\n";
                return 1;
            }
            writeFile (folder.getChildFile ("folders-dirty/home/Documents/quillfenSound/AURELINE/Presets/Warm.preset"),
                       "<PARAMETERS presetName=\"Warm\"/>\n");
        }

        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        if (editor == nullptr)
        {
            std::cerr << "error=the plug-in gave no editor\n";
            return 1;
        }

        Holder holder;
        // Away from the top left corner, where the window manager puts the plug-in's own alert
        // windows; the 300 % window still fits.
        holder.setBounds (540, 0, editor->getWidth(), editor->getHeight());
        holder.addAndMakeVisible (*editor);
        // Not managed by the window manager: no frame whose title bar a picture could catch
        // while the window's position is being settled, and nothing placed by hand.
        holder.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        holder.setVisible (true);

        for (const float scale : scales)
        {
            const int width = juce::roundToInt (347.0f * scale), height = juce::roundToInt (375.0f * scale);
            editor->setSize (width, height);
            // On a busy machine the window manager and the plug-in take their time: the window
            // must be on the screen at its new size before anything is clicked or photographed.
            for (int waited = 0; waited < 20000 && ! (holder.isShowing() && holder.getWidth() == width && holder.getHeight() == height); waited += 100)
                pump (100);
            pump (600);
            const auto origin = holder.getScreenPosition();
            // Menus open beside the editor when it has no room for them: the pictures of the
            // states that open one take in the screen to the right of and below the editor too.
            const bool opensMenus = s.state == State::menu || s.state == State::about || s.state == State::dirty;
            const auto screen = screenBounds();
            const auto area = opensMenus ? juce::Rectangle<int> (origin.x, origin.y, screen.getRight() - origin.x,
                                                                 std::max (height, std::min (screen.getBottom() - origin.y, 640)))
                                         : holder.getScreenBounds();
            const auto clickAt = [] (juce::Point<int> screenPoint) { click (screenPoint, 1.0f, 0, 0); };
            // The menu on the screen once it has opened (in the area's pixels), or an empty one.
            // A menu ignores clicks in its first quarter second: the wait goes on past that.
            const auto waitForMenu = [&]
            {
                juce::Rectangle<int> menu;
                for (int waited = 0; waited < 5000 && menu.isEmpty(); waited += 100)
                {
                    pump (100);
                    menu = findMenu (grabScreen (area));
                }
                pump (400);
                return menu;
            };

            // What a user does to reach the state; given again while a picture keeps missing it
            // (a click that came before the plug-in was ready for it, a menu that another window
            // closed).
            juce::Image clean;
            const auto reachState = [&]
            {
                // Above whatever other window was opened over it meanwhile (before any menu opens:
                // a menu must stay above the editor).
                holder.toFront (false);
                pump (50);
                if (s.state == State::dirty)
                {
                    // Loaded afresh at every size (the marker of the size before goes with it).
                    click (origin, scale, 222, 15); // the box's arrow: its list opens below it
                    const auto list = waitForMenu();
                    if (list.isEmpty())
                        return;
                    // The first (and only) preset, the list's first row.
                    clickAt (origin + juce::Point<int> (list.getX() + 30, list.getY() + juce::roundToInt (12.0f * std::max (1.0f, scale))));
                    for (int waited = 0; waited < 5000 && ! findMenu (grabScreen (area)).isEmpty(); waited += 100)
                        pump (100);
                    pump (300);
                    clean = grabScreen (holder.getScreenBounds());
                    gain->setValueNotifyingHost (gain->getValue() > 0.5f ? 0.2f : 0.8f);
                }
                else if (s.state == State::menu || s.state == State::about)
                {
                    click (origin, scale, 332, 15); // the cog
                }
                if (s.state == State::about)
                {
                    // The menu's last item is "About": just above the menu's lower edge.
                    const auto menu = waitForMenu();
                    if (! menu.isEmpty())
                        clickAt (origin + juce::Point<int> (menu.getCentreX(), menu.getBottom() - juce::roundToInt (10.0f * std::max (1.0f, scale))));
                }
            };
            // Back to the plain editor: the menu or the about panel closed by a click on a bare
            // part of the body (left of the menu, above the about card).
            const auto leaveState = [&]
            {
                if (s.state == State::menu || s.state == State::about)
                {
                    click (origin, scale, s.state == State::menu ? 40 : 173, s.state == State::menu ? 200 : 45);
                    pump (300);
                }
            };

            // The plug-in adopts the size, lays out, fades and paints in its own time: a picture
            // that does not show its state yet is taken again, and the state reached again now and
            // then, until it shows or a minute and a half has gone.
            juce::Image image, shown;
            const auto fault = [&]
            {
                auto f = judge (s.state, image, shown, normalPictures[scale], scale);
                if (f.isEmpty() && s.state == State::dirty && presetBoxDifference (image, clean, scale) < 3)
                    f = "no marker in the preset box";
                return f;
            };
            const auto start = juce::Time::getMillisecondCounter();
            auto reached = start;
            reachState();
            for (;;)
            {
                pump (250);
                // Over any window opened meanwhile (other programs' on a shared display), unless a
                // menu is up, which must stay above the editor.
                if (! opensMenus)
                {
                    holder.toFront (false);
                    pump (50);
                }
                shown = grabScreen (area);
                image = shown.isValid() ? shown.getClippedImage (holder.getLocalBounds()) : shown;
                const auto now = juce::Time::getMillisecondCounter();
                if (fault().isEmpty() || now - start > 90000)
                    break;
                if (now - reached > 4000)
                {
                    leaveState();
                    reachState();
                    reached = juce::Time::getMillisecondCounter();
                }
            }
            if (s.state == State::menu && shown.isValid())
            {
                // The picture of the menu holds the editor and the menu, wherever it opened.
                const auto menu = findMenu (shown);
                image = shown.getClippedImage (holder.getLocalBounds().getUnion (menu.expanded (4)).getIntersection (shown.getBounds()));
            }
            const auto name = juce::String (s.name) + "-" + juce::String (juce::roundToInt (scale * 100.0f)) + ".png";
            const auto file = folder.getChildFile (name);
            file.deleteFile();
            if (juce::FileOutputStream out (file); out.openedOk() && image.isValid())
                juce::PNGImageFormat().writeImageToStream (image, out);
            if (s.state == State::normal)
                normalPictures[scale] = image;
            const auto found = fault();
            std::cout << name << "=" << image.getWidth() << "x" << image.getHeight() << (found.isEmpty() ? "" : " (" + found + ")") << '\n';
            if (found.isNotEmpty())
                exitCode = 1;

            leaveState();
        }

        holder.removeChildComponent (editor.get());
        holder.removeFromDesktop();
        editor.reset();
        instance.reset();
        pump (100);
    }
    return exitCode;
}
