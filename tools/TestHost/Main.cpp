#include <iostream>
#include <thread>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "tools/TestHost/TestHost.h"

// The main thread becomes JUCE's message thread and runs its loop, as VST3 hosting needs; the
// run itself happens on a second thread that stands for the host's audio thread. No window is
// ever opened, so no display is needed.
int main (int argc, char** argv)
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    aureline::testhost::HostOptions options;
    juce::String error;
    if (! options.parse (arguments, error))
    {
        if (error.isNotEmpty())
            std::cout << "error=" << error << '\n';
        std::cerr << aureline::testhost::HostOptions::usage();
        return error.isEmpty() ? 0 : 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    int exitCode = 1;

    std::thread worker ([&]
    {
        {
            aureline::testhost::TestHost host (options);
            exitCode = host.run();
        }
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.join();
    return exitCode;
}
