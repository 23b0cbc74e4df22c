// The one place that knows how the real engine spells what the editor reads: when the engine's
// interface moves, only this file follows it.
#include "ui/editor/EditorEngine.h"

#include "core/AurelineProcessor.h"

namespace Gui
{

namespace
{
    class ProcessorEngineAdapter final : public EditorEngine
    {
    public:
        explicit ProcessorEngineAdapter (aureline::AurelineProcessor& p) : processor (p), engine (p.getEngine()) {}

        bool isReady() const override { return engine.isReady(); }
        bool isLoadingNetwork() const override { return engine.isLoadingNetwork(); }
        bool isNetworkUnloadable() const override { return engine.isNetworkUnloadable(); }
        int getEngineStatus() const override { return static_cast<int> (engine.getEngineStatus()); }
        float getAppliedAutoGainDb() const override { return engine.getAutoGain().getAppliedGainDb(); }
        int getAutoGainMode() const override { return engine.getAutoGain().getMode(); }
        bool isSnapCapturing() const override { return engine.getAutoGain().isSnapCapturing(); }
        void requestSnap() override { processor.requestSnap(); }
        void chooseEngine (bool gpu) override { processor.chooseEngine (gpu); }

    private:
        aureline::AurelineProcessor& processor;
        const aureline::AurelineCompressor& engine;
    };
}

std::unique_ptr<EditorEngine> EditorEngine::forProcessor (aureline::AurelineProcessor& processor)
{
    return std::make_unique<ProcessorEngineAdapter> (processor);
}

} // namespace Gui
