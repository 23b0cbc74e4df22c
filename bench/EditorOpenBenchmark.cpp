// Editor open benchmark: how long a host waits for the editor window, and what it costs in memory.
//
//   aureline_editor_bench [--runs N] [--cold-runs N] [--outside-runs N] [--bundle <AURELINE.vst3>] [--quick]
//
// The whole process runs on one core (the last one it may use: `taskset` chooses which).
//   outside  what a host sees (needs an X display and the built bundle): a fresh process per run
//            loads the bundle through JUCE's VST3 hosting, as a host does, lets the plug-in settle,
//            then asks for the editor, puts it in a window and waits until the editor's first
//            frame is on the screen (the X server's pixels). Reported: the editor made (the
//            host's createEditor call) and the first frame drawn, both from the moment the host
//            asked. The first editor of the process: fonts, pictures, windows, all for the first
//            time.
// One open below is the editor's construction plus its first full paint at 100 % into an image,
// with every message the open posted delivered:
//   cold     the first editor of a fresh process (a child process per run): typefaces, the
//            background, the knob's first frame, everything decoded for the first time;
//   reopen   the next editor, right after the last one closed (the image cache still holds
//            the background);
//   expired  the next editor after the image cache let go of what no editor uses (the cache
//            does that about five seconds after the last editor closed);
//   about    the about panel's first appearance in an open editor (its first paint).
// Resident memory (VmRSS) is sampled before the first editor, with it open and painted, and
// after its about panel was shown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "bench/BenchSupport.h"
#include "core/AurelineProcessor.h"
#include "platform/SpecialFolders.h"
#include "ui/CustomLookAndFeel.h"
#include "tools/PrivateFolders.h"
#include "ui/editor/AurelineProcessorEditor.h"

// After every other header: Xlib's macros (Status, None, ...) would rename their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace juce
{
// JUCE's own step of its message loop (juce_events, Linux).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    using Clock = std::chrono::steady_clock;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    using aureline::bench::residentKiB;

    // Before any thread starts, so the processor's housekeeping thread shares the core too.
    int pinProcessToOneCore() { return aureline::bench::pinToLastAllowedCore(); }

    void deliverPendingMessages()
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
    }

    struct Open
    {
        double construct = 0.0;
        double firstPaint = 0.0;
        double total() const { return construct + firstPaint; }
    };

    // The preferences say the notice was confirmed: the host's first frame shows the editor itself.
    struct Session
    {
        Session()
        {
            root.createDirectory();
            scoped = std::make_unique<aureline::platform::SpecialFolders::ScopedRoot> (root);
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            processor = std::make_unique<aureline::AurelineProcessor>();
            aureline::UiPrefsHolder::getShared()->prefs.eulaAckVersion = 1;
        }

        ~Session()
        {
            editor.reset();
            processor.reset();
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            scoped.reset();
            root.deleteRecursively();
        }

        Open open()
        {
            Open o;
            auto start = Clock::now();
            editor = std::make_unique<Gui::AurelineProcessorEditor> (*processor, processor->getValueTreeState());
            o.construct = millisecondsSince (start);
            start = Clock::now();
            const auto frame = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
            deliverPendingMessages();
            o.firstPaint = millisecondsSince (start);
            if (! frame.isValid())
                std::fprintf (stderr, "no frame\n");
            return o;
        }

        double showAbout()
        {
            const auto start = Clock::now();
            editor->showAboutPanel();
            const auto frame = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
            deliverPendingMessages();
            return frame.isValid() ? millisecondsSince (start) : -1.0;
        }

        void close()
        {
            editor.reset();
            deliverPendingMessages();
        }

        juce::ScopedJuceInitialiser_GUI gui;
        juce::File root = juce::File::createTempFile ("editor-bench");
        std::unique_ptr<aureline::platform::SpecialFolders::ScopedRoot> scoped;
        Gui::CustomLookAndFeel lookAndFeel;
        std::unique_ptr<aureline::AurelineProcessor> processor;
        std::unique_ptr<Gui::AurelineProcessorEditor> editor;
    };

    struct Figures
    {
        std::vector<double> values;
        double at (double q) const
        {
            auto v = values;
            std::sort (v.begin(), v.end());
            if (v.empty())
                return 0.0;
            return v[std::min (v.size() - 1, (size_t) (q * (double) (v.size() - 1) + 0.5))];
        }
    };

    void printRow (const char* name, const Figures& f)
    {
        std::printf ("| %s | %zu | %.1f | %.1f | %.1f |\n", name, f.values.size(), f.at (0.0), f.at (0.5), f.at (1.0));
    }

    // ---- from outside: a host's view ----------------------------------------------------------------

    // The plug-in is a stranger here, as in a host: X errors from its windows are logged, not fatal.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    // One pixel of the screen, as the X server shows it.
    juce::uint32 screenPixel (Display* display, int x, int y)
    {
        juce::uint32 rgb = 0;
        if (auto* image = XGetImage (display, DefaultRootWindow (display), x, y, 1, 1, AllPlanes, ZPixmap))
        {
            rgb = static_cast<juce::uint32> (XGetPixel (image, 0, 0) & 0xffffff);
            XDestroyImage (image);
        }
        return rgb;
    }

    bool near (juce::uint32 rgb, juce::uint32 want)
    {
        for (int shift = 0; shift <= 16; shift += 8)
            if (std::abs (static_cast<int> ((rgb >> shift) & 0xff) - static_cast<int> ((want >> shift) & 0xff)) > 6)
                return false;
        return true;
    }

    // One open from outside in this (fresh) process: "outside <editor made> <first frame>", in ms
    // from the host's request.
    int runOutsideChild (const juce::String& bundlePath)
    {
        pinProcessToOneCore();
        // A user who confirmed the first-run notice: the first frame is the editor itself.
        const struct Scratch
        {
            juce::File folder = juce::File::createTempFile ("editor-bench-host");
            ~Scratch() { folder.deleteRecursively(); }
        } scratch;
        aureline::tools::usePrivateFolders (scratch.folder, true);
        XSetErrorHandler (ignoreXError);
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return 77;

        const juce::ScopedJuceInitialiser_GUI gui;
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundlePath);
        juce::String error;
        auto instance = types.isEmpty() ? nullptr : format.createInstanceFromDescription (*types[0], 48000.0, 512, error);
        if (instance == nullptr)
        {
            std::fprintf (stderr, "no plug-in in %s: %s\n", bundlePath.toRawUTF8(), error.toRawUTF8());
            return 1;
        }
        instance->prepareToPlay (48000.0, 512);
        // The plug-in loads its model on a thread of its own, on this core: let it finish, so the
        // core is idle when the editor is asked for.
        const auto settleUntil = Clock::now() + std::chrono::milliseconds (2500);
        while (Clock::now() < settleUntil)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (5);

        struct Window final : juce::Component
        {
            void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::magenta); }
        } window;
        // The host's own desktop is up long before it opens a plug-in's editor (JUCE starts the
        // system's settings tool when it makes it): that wait is the host's, not the plug-in's.
        juce::Desktop::getInstance().getDisplays();

        const auto start = Clock::now();
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        const double made = millisecondsSince (start);
        if (editor == nullptr)
            return 1;
        window.setBounds (0, 0, editor->getWidth(), editor->getHeight());
        window.addAndMakeVisible (*editor);
        // Not managed by the window manager, as a host's plug-in window is already placed.
        window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        window.setVisible (true);

        // The top strip's grey and the body's wood: the editor's own pixels, not the window's.
        double frame = -1.0;
        const auto giveUpAt = start + std::chrono::seconds (30);
        while (frame < 0.0 && Clock::now() < giveUpAt)
        {
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::yield();
            const auto origin = window.getScreenPosition();
            if (near (screenPixel (display, origin.x + 20, origin.y + 2), 0x63615d)
                && ! near (screenPixel (display, origin.x + 20, origin.y + 60), 0xff00ff))
                frame = millisecondsSince (start);
        }
        window.removeChildComponent (editor.get());
        window.removeFromDesktop();
        editor.reset();
        instance->releaseResources();
        instance.reset();
        XCloseDisplay (display);
        std::printf ("outside %.3f %.3f\n", made, frame);
        return frame < 0.0 ? 1 : 0;
    }

    // One cold open in this (fresh) process: "construct paint total rss-before rss-open rss-about".
    int runColdChild()
    {
        pinProcessToOneCore();
        Session session;
        const long before = residentKiB();
        const auto o = session.open();
        const long opened = residentKiB();
        const double about = session.showAbout();
        const long withAbout = residentKiB();
        session.close();
        std::printf ("cold %.3f %.3f %.3f %ld %ld %ld %.3f\n", o.construct, o.firstPaint, o.total(), before, opened, withAbout, about);
        return 0;
    }
}

int main (int argc, char** argv)
{
    int runs = 20, coldRuns = 5, outsideRuns = 5;
    juce::String bundle (AURELINE_DEFAULT_BUNDLE);
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--cold-child")
            return runColdChild();
        if (a == "--outside-child" && i + 1 < argc)
            return runOutsideChild (argv[i + 1]);
        if (a == "--quick")
            runs = coldRuns = outsideRuns = 2;
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));
        else if (a == "--cold-runs" && i + 1 < argc)
            coldRuns = std::max (1, std::atoi (argv[++i]));
        else if (a == "--outside-runs" && i + 1 < argc)
            outsideRuns = std::max (0, std::atoi (argv[++i]));
        else if (a == "--bundle" && i + 1 < argc)
            bundle = argv[++i];
        else
        {
            std::fprintf (stderr, "usage: aureline_editor_bench [--runs N] [--cold-runs N] [--outside-runs N] [--bundle <AURELINE.vst3>] [--quick]\n");
            return 2;
        }
    }

    const int core = pinProcessToOneCore();
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    // From outside first, while this process has opened no editor of its own.
    Figures outsideMade, outsideFrame;
    const bool canHost = juce::File (bundle).isDirectory() && juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
    for (int r = 0; canHost && r < outsideRuns; ++r)
    {
        juce::ChildProcess child;
        if (! child.start (juce::StringArray { self, "--outside-child", bundle }))
            return 1;
        const auto out = child.readAllProcessOutput();
        const auto fields = juce::StringArray::fromTokens (out.fromFirstOccurrenceOf ("outside ", false, false).upToFirstOccurrenceOf ("\n", false, false), " ", {});
        if (fields.size() != 2 || fields[1].getDoubleValue() < 0.0)
        {
            std::fprintf (stderr, "open from outside gave: %s\n", out.toRawUTF8());
            return 1;
        }
        outsideMade.values.push_back (fields[0].getDoubleValue());
        outsideFrame.values.push_back (fields[1].getDoubleValue());
    }
    if (! canHost)
        std::fprintf (stderr, "no X display or no bundle at %s: the open from outside is not measured\n", bundle.toRawUTF8());

    Figures cold, coldConstruct, coldPaint, about, rssOpen, rssAbout;
    for (int r = 0; r < coldRuns; ++r)
    {
        juce::ChildProcess child;
        if (! child.start (juce::StringArray { self, "--cold-child" }))
        {
            std::fprintf (stderr, "could not start %s\n", self.toRawUTF8());
            return 1;
        }
        const auto out = child.readAllProcessOutput();
        const auto line = out.fromFirstOccurrenceOf ("cold ", false, false).upToFirstOccurrenceOf ("\n", false, false);
        juce::StringArray fields;
        fields.addTokens (line, " ", {});
        if (fields.size() != 7)
        {
            std::fprintf (stderr, "cold run gave: %s\n", out.toRawUTF8());
            return 1;
        }
        coldConstruct.values.push_back (fields[0].getDoubleValue());
        coldPaint.values.push_back (fields[1].getDoubleValue());
        cold.values.push_back (fields[2].getDoubleValue());
        rssOpen.values.push_back ((fields[4].getDoubleValue() - fields[3].getDoubleValue()) / 1024.0);
        rssAbout.values.push_back ((fields[5].getDoubleValue() - fields[3].getDoubleValue()) / 1024.0);
        about.values.push_back (fields[6].getDoubleValue());
    }

    Figures reopen, expired;
    {
        Session session;
        session.open();
        session.close();
        for (int r = 0; r < runs; ++r)
        {
            reopen.values.push_back (session.open().total());
            session.close();
        }
        for (int r = 0; r < runs; ++r)
        {
            juce::ImageCache::releaseUnusedImages();
            expired.values.push_back (session.open().total());
            session.close();
        }
    }

    std::printf ("Editor open at 100 %%, one core (%d), milliseconds:\n\n", core);
    std::printf ("| case | runs | min | p50 | max |\n|---|---:|---:|---:|---:|\n");
    if (! outsideFrame.values.empty())
    {
        printRow ("outside: editor made", outsideMade);
        printRow ("outside: first frame on the screen", outsideFrame);
    }
    printRow ("cold: construction", coldConstruct);
    printRow ("cold: first paint", coldPaint);
    printRow ("cold: open", cold);
    printRow ("reopen", reopen);
    printRow ("reopen, image cache expired", expired);
    printRow ("about panel, first show", about);
    std::printf ("\nResident memory added, MiB (cold runs):\n\n| case | runs | min | p50 | max |\n|---|---:|---:|---:|---:|\n");
    printRow ("editor open", rssOpen);
    printRow ("editor open, about shown", rssAbout);
    return 0;
}
