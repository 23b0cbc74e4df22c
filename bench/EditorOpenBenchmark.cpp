// Editor open benchmark: how long a host waits for the editor window, and what it costs in memory.
//
//   aureline_editor_bench [--runs N] [--cold-runs N] [--quick]
//
// The whole process runs on one core (the last one it may use: `taskset` chooses which). One
// open is the editor's construction plus its first full paint at 100 % (what the host's first
// frame waits for), with every message the open posted delivered. Four cases:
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
#include "ui/editor/AurelineProcessorEditor.h"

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
            editor = std::make_unique<Gui::AurelineProcessorEditor> (*processor, processor->apvts);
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
    int runs = 20, coldRuns = 5;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--cold-child")
            return runColdChild();
        if (a == "--quick")
            runs = coldRuns = 2;
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));
        else if (a == "--cold-runs" && i + 1 < argc)
            coldRuns = std::max (1, std::atoi (argv[++i]));
        else
        {
            std::fprintf (stderr, "usage: aureline_editor_bench [--runs N] [--cold-runs N] [--quick]\n");
            return 2;
        }
    }

    const int core = pinProcessToOneCore();
    Figures cold, coldConstruct, coldPaint, about, rssOpen, rssAbout;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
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

    std::printf ("Editor open at 100 %%, one core (%d), milliseconds (construction + first paint):\n\n", core);
    std::printf ("| case | runs | min | p50 | max |\n|---|---:|---:|---:|---:|\n");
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
