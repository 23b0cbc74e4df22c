// Opens the built bundle's editor the way a host does (JUCE's VST3 hosting, the plug-in's view
// embedded in a window of ours) and photographs the screen under it at 100 % and 200 %.
//   aureline_editor_snapshot <bundle.vst3> <output folder>
// Writes editor-100.png and editor-200.png; exits non-zero when the editor does not open or
// a picture does not show the editor's top strip; 77 (skipped) without an X display.
#include <iostream>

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
        juce::Image image;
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
    int exitCode = 0;
    {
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
        juce::String error;
        auto instance = formats.createPluginInstance (*types.getFirst(), 48000.0, 512, error);
        if (instance == nullptr)
        {
            std::cerr << "error=" << error << '\n';
            return 1;
        }

        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        if (editor == nullptr)
        {
            std::cerr << "error=the plug-in gave no editor\n";
            return 1;
        }

        Holder holder;
        holder.setBounds (40, 40, editor->getWidth(), editor->getHeight());
        holder.addAndMakeVisible (*editor);
        holder.addToDesktop (0);   // no decoration: the window manager places nothing by hand
        holder.setVisible (true);

        const struct { float scale; const char* name; } shots[] = { { 1.0f, "editor-100.png" }, { 2.0f, "editor-200.png" } };
        for (const auto& shot : shots)
        {
            editor->setSize (juce::roundToInt (347.0f * shot.scale), juce::roundToInt (375.0f * shot.scale));
            pump (1500);   // the plug-in adopts the size, lays out and paints
            const auto area = holder.getScreenBounds();
            const auto image = grabScreen (area);
            const auto file = folder.getChildFile (shot.name);
            file.deleteFile();
            if (juce::FileOutputStream out (file); out.openedOk() && image.isValid())
                juce::PNGImageFormat().writeImageToStream (image, out);
            const bool ok = showsTopStrip (image, shot.scale);
            std::cout << shot.name << "=" << area.getWidth() << "x" << area.getHeight() << (ok ? "" : " (no editor in the picture)") << '\n';
            if (! ok)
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
