// Opens the built bundle's editor the way a host does (JUCE's VST3 hosting, the plug-in's view
// embedded in a window of ours) and photographs the screen under it at 50, 100, 150, 200 and
// 300 %, in three states: normal, bypassed and with the first-run notice.
//   aureline_editor_snapshot <bundle.vst3> <output folder>
// Writes <state>-<percent>.png (normal-100.png ...). Each run of the plug-in gets private
// preferences and documents below the output folder, so the notice shows only where it is wanted
// and nothing of the user's is read or written. Exits non-zero when the editor does not open or a
// picture does not show what its state must (sampled pixels: the top strip, the dim over the body
// when bypassed, the notice's card); 77 (skipped) without an X display.
#include <cstdlib>
#include <iostream>
#include <map>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

    enum class State { normal, bypassed, notice };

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
                return near (at (image, scale, 30, 187), 0xff1e2128, 8) ? juce::String() : "no notice card";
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

    const juce::File bundle (juce::String::fromUTF8 (argv[1]));
    const juce::File folder (juce::String::fromUTF8 (argv[2]));
    folder.createDirectory();

    const juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> types;
    for (auto* format : formats.getFormats())
        format->findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        std::cerr << "error=no VST3 plug-in in " << bundle.getFullPathName() << '\n';
        return 1;
    }

    const struct { State state; const char* name; } states[] = {
        { State::normal, "normal" }, { State::bypassed, "bypassed" }, { State::notice, "notice" },
    };
    // Largest first: each resize may move the window down a little, and the largest must still fit.
    const float scales[] = { 3.0f, 2.0f, 1.5f, 1.0f, 0.5f };
    std::map<float, juce::Image> normalPictures;
    int exitCode = 0;

    for (const auto& s : states)
    {
        // One plug-in instance per state: the preferences are read when the first instance starts.
        usePrivateFolders (folder.getChildFile ("folders-" + juce::String (s.name)), s.state != State::notice);
        juce::String error;
        auto instance = formats.createPluginInstance (*types.getFirst(), 48000.0, 512, error);
        if (instance == nullptr)
        {
            std::cerr << "error=" << error << '\n';
            return 1;
        }
        if (s.state == State::bypassed)
            if (auto* bypass = instance->getBypassParameter())
                bypass->setValueNotifyingHost (1.0f);

        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        if (editor == nullptr)
        {
            std::cerr << "error=the plug-in gave no editor\n";
            return 1;
        }

        Holder holder;
        holder.setBounds (0, 0, editor->getWidth(), editor->getHeight());
        holder.addAndMakeVisible (*editor);
        holder.addToDesktop (0);   // no decoration: the window manager places nothing by hand
        holder.setVisible (true);

        for (const float scale : scales)
        {
            editor->setSize (juce::roundToInt (347.0f * scale), juce::roundToInt (375.0f * scale));
            // The plug-in adopts the size, lays out, fades and paints; on a busy machine that can
            // take longer, so a picture that does not show its state yet is taken again.
            juce::Image image;
            for (int attempt = 0; attempt < 8; ++attempt)
            {
                pump (attempt == 0 ? 900 : 500);
                image = grabScreen (holder.getScreenBounds());
                if (judge (s.state, image, normalPictures[scale], scale).isEmpty())
                    break;
            }
            const auto name = juce::String (s.name) + "-" + juce::String (juce::roundToInt (scale * 100.0f)) + ".png";
            const auto file = folder.getChildFile (name);
            file.deleteFile();
            if (juce::FileOutputStream out (file); out.openedOk() && image.isValid())
                juce::PNGImageFormat().writeImageToStream (image, out);
            if (s.state == State::normal)
                normalPictures[scale] = image;
            const auto fault = judge (s.state, image, normalPictures[scale], scale);
            std::cout << name << "=" << image.getWidth() << "x" << image.getHeight() << (fault.isEmpty() ? "" : " (" + fault + ")") << '\n';
            if (fault.isNotEmpty())
                exitCode = 1;
        }

        holder.removeChildComponent (editor.get());
        holder.removeFromDesktop();
        editor.reset();
        instance.reset();
        pump (100);
    }
    return exitCode;
}
