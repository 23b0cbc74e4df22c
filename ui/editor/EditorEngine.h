#pragma once

#include <memory>

namespace aureline
{
class AurelineProcessor;
}

namespace Gui
{

/** What the editor reads from and asks of the processing engine. The plug-in hands the editor an
    adapter to its real engine; tests hand it a fake, so every state is reachable without a
    model load. Message thread; implementations read the engine's atomics without a lock. */
class EditorEngine
{
public:
    virtual ~EditorEngine() = default;

    /** False while a model load or a re-prime is pending or no network exists. */
    virtual bool isReady() const = 0;
    /** The engine has no network to play for the running rate and is loading one (or cannot):
        what the loading overlay shows. A switch of quality over a playing network is not a load
        (the processor fades around it). By default: not ready. */
    virtual bool isLoadingNetwork() const { return ! isReady(); }
    /** Loading, and the load can never succeed: the model files are missing, unreadable or
        refused, or the pair kept failing at run time. A change of rate or quality tries again. */
    virtual bool isNetworkUnloadable() const { return false; }
    /** 0 no GPU back end, 1 GPU path not usable, 2 on the GPU, 3 degraded, 4 switched off. */
    virtual int getEngineStatus() const = 0;
    virtual float getAppliedAutoGainDb() const = 0;
    /** 0 Track, 1 Static, 2 Snap. */
    virtual int getAutoGainMode() const = 0;
    virtual bool isSnapCapturing() const = 0;
    /** Asks for a new Snap measurement. */
    virtual void requestSnap() = 0;
    /** The user chose the GPU or the CPU: the engine's GPU switch, which projects keep when the
        preferences say so. Switching on resets the GPU client under the engine's lock, only
        tried: the message thread never waits for it. */
    virtual void chooseEngine (bool gpu) = 0;

    /** The adapter to the processor's own engine. */
    static std::unique_ptr<EditorEngine> forProcessor (aureline::AurelineProcessor& processor);
};

} // namespace Gui
