// Opens the built bundle's editor the way a host does (JUCE's VST3 hosting, the plug-in's view
// embedded in a window of ours) and photographs the screen under it at 50, 100, 150, 200 and
// 300 %, in these states: normal, bypassed, first-run notice, loading (a copy of the bundle
// without its model files: the engine never becomes ready), about panel, configuration menu open
// and preset bar with the dirty marker. The menu and the about panel are reached as a user does,
// by clicks (XTest) on the cog and on the menu's last item; the dirty marker by a host change of
// the gain after the state named a stored preset.
//   aureline_editor_snapshot <bundle.vst3> <output folder>
// Writes <state>-<percent>.png (normal-100.png ...). Each run of the plug-in gets private
// preferences and documents below the output folder, so the notice shows only where it is wanted
// and nothing of the user's is read or written. Exits non-zero when the editor does not open or a
// picture does not show what its state must (sampled pixels: the top strip, the dim over the body
// when bypassed, the overlay when loading, the notice's and the about panel's card, the menu next
// to the cog, the preset box differing from its clean picture); 77 (skipped) without an X display.
#include <cstdlib>
#include <iostream>
#include <map>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>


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
        if (! screen.contains (area))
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

    // Summed brightness of a few points of the body, well away from the knob's moving parts.
    float bodyBrightness (const juce::Image& image, float scale)
    {
        float sum = 0.0f;
        for (const auto& p : { juce::Point<int> (20, 60), juce::Point<int> (320, 60), juce::Point<int> (20, 360),
                               juce::Point<int> (320, 360), juce::Point<int> (173, 340) })
            sum += at (image, scale, p.x, p.y).getBrightness();
        return sum;
    }

    enum class State { normal, bypassed, notice, loading, about, menu, dirty };

    // The colours the states are recognised by: the modal cards' face and the menus' ground.
    constexpr juce::uint32 cardColour = 0xff1e2128;
    constexpr juce::uint32 aboutCardColour = 0xff191919;
    constexpr juce::uint32 menuColour = 0xff171717;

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

    // The lowest logical row below the cog that still shows the menu's ground, or 0.
    int menuBottom (const juce::Image& image, float scale)
    {
        int bottom = 0;
        for (int y = 32; y < 375; ++y)
            if (pointsShowing (image, scale, y, { 300, 310, 320 }, menuColour) >= 2)
                bottom = y;
        return bottom;
    }

    // What the picture of a state must show, beside the picture of the normal state at that scale.
    juce::String judge (State state, const juce::Image& image, const juce::Image& normal, float scale)
    {
        if (! image.isValid())
            return "no picture";
        switch (state)
        {
            case State::normal:
                return showsTopStrip (image, scale) ? juce::String() : "no editor in the picture";
            case State::bypassed:
                if (! showsTopStrip (image, scale))
                    return "the top strip is not clear of the dim";
                return bodyBrightness (image, scale) < 0.8f * bodyBrightness (normal, scale) ? juce::String() : "no dim over the body";
            case State::notice:
                if (showsTopStrip (image, scale))
                    return "the notice does not dim the top strip";
                // The card's own colour, left of its text column, at the height of the window's centre.
                return near (at (image, scale, 30, 187), cardColour, 8) ? juce::String() : "no notice card";
            case State::loading:
                if (showsTopStrip (image, scale))
                    return "no overlay over the top strip";
                return bodyBrightness (image, scale) < 0.8f * bodyBrightness (normal, scale) ? juce::String() : "no overlay over the body";
            case State::about:
                if (showsTopStrip (image, scale))
                    return "the about panel does not dim the top strip";
                return pointsShowing (image, scale, 187, { 40, 60, 290, 310 }, aboutCardColour) >= 3 ? juce::String() : "no about card";
            case State::menu:
                if (! showsTopStrip (image, scale))
                    return "no editor in the picture";
                return menuBottom (image, scale) > 60 ? juce::String() : "no menu below the cog";
            case State::dirty:
                if (! showsTopStrip (image, scale))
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

    // Private folders for one run of the plug-in, with the notice confirmed or not.
    void usePrivateFolders (const juce::File& base, bool noticeConfirmed)
    {
        base.deleteRecursively();
        const auto home = base.getChildFile ("home");
        home.getChildFile ("Documents").createDirectory();
        const auto config = home.getChildFile (".config");
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CONFIG_DIRS", base.getChildFile ("etc/xdg").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_DOCUMENTS_DIR", home.getChildFile ("Documents").getFullPathName().toRawUTF8(), 1);
        writeFile (config.getChildFile ("quillfenSound/AURELINE/ui-prefs.json"),
                   juce::String ("{\"uiScale\": 1.0, \"eulaAckVersion\": ") + (noticeConfirmed ? "1" : "0") + "}");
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
    // editor shows its loading overlay.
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
        { State::loading, "loading" }, { State::about, "about" }, { State::menu, "menu" }, { State::dirty, "dirty" },
    };
    // Largest first: each resize may move the window down a little, and the largest must still fit.
    const float scales[] = { 3.0f, 2.0f, 1.5f, 1.0f, 0.5f };
    std::map<float, juce::Image> normalPictures;
    int exitCode = 0;

    for (const auto& s : states)
    {
        // One plug-in instance per state: the preferences are read when the first instance starts.
        usePrivateFolders (folder.getChildFile ("folders-" + juce::String (s.name)), s.state != State::notice);
        std::unique_ptr<juce::PluginDescription> loadingType;
        if (s.state == State::loading)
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
        // windows (the loading state's "model files missing"); the 300 % window still fits.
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

            // What a user does to reach the state; given again when a picture keeps missing it
            // (a click that came before the plug-in was ready for it).
            juce::Image clean;
            const auto reachState = [&]
            {
                if (s.state == State::dirty)
                {
                    // Loaded afresh at every size (the marker of the size before goes with it).
                    click (origin, scale, 222, 15); // the box's arrow: its list opens below it
                    pump (500);
                    click (origin, scale, 100, 38); // the first (and only) preset
                    pump (600);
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
                    pump (500);
                    const int bottom = menuBottom (grabScreen (holder.getScreenBounds()), scale);
                    if (bottom > 60)
                        click (origin, scale, 310, bottom - 6);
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
            reachState();

            // The plug-in adopts the size, lays out, fades and paints; on a busy machine that can
            // take longer, so a picture that does not show its state yet is taken again.
            juce::Image image;
            const auto fault = [&]
            {
                auto f = judge (s.state, image, normalPictures[scale], scale);
                if (f.isEmpty() && s.state == State::dirty && presetBoxDifference (image, clean, scale) < 3)
                    f = "no marker in the preset box";
                return f;
            };
            for (int attempt = 0; attempt < 16; ++attempt)
            {
                pump (attempt == 0 ? 400 : 500);
                image = grabScreen (holder.getScreenBounds());
                if (fault().isEmpty())
                    break;
                if (attempt % 4 == 3)
                {
                    leaveState();
                    reachState();
                }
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
