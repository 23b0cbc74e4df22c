/*
 * Builds the processor's editor window: every widget lives on a content component of fixed logical
 * width, and a transform scales and centres that component in the window. Attachments tie the
 * knob, the bypass button and the auto-gain pill to parameters. A 50 ms timer drives most of the
 * remaining state. It polls the engine for loading, auto-gain and engine status, serves the
 * requests the configuration panel records, saves the scale once it has settled, and snaps the
 * window back to the size the scale implies. Size changes go through requestSize, which sets a
 * target that the timer retries up to two more times, and resized adopts a new scale only from
 * sizes that are not mid-request. An open first-run notice or about panel keeps the keyboard while
 * it is shown.
 */
#include "ui/editor/AurelineProcessorEditor.h"

#include <cmath>

#include <AurelineAssets.h>

#include "core/AurelineProcessor.h"
#include "core/base/Parameters.h"
#include "ui/EditorWarmUp.h"
#include "ui/EmbeddedTypeface.h"

namespace Gui
{

namespace ParameterIds = aureline::ParameterIds;

namespace
{
    // Every polled state (overlay, pills, snaps, saved scale) can lag by up to this period.
    constexpr int editorTimerPeriodMs = 50;
    constexpr int dimFadeMs = 150;
    // Each 400 ms half of the snap-capture blink alternates dark and drawn, so one full cycle
    // takes 800 ms.
    constexpr juce::uint32 snapBlinkHalfPeriodMs = 400;

    // Reads the parameter's raw atomic value. A missing parameter counts as off, and any value
    // above 0.5 counts as on.
    bool isOn (juce::AudioProcessorValueTreeState& tree, const char* id)
    {
        const auto* raw = tree.getRawParameterValue (id);
        return raw != nullptr && raw->load() > 0.5f;
    }

    // A size within EditorGeometry::sizeTolerance of its target counts as arrived, so a host that
    // rounds by a pixel or so causes no retries or snaps.
    bool farFrom (int size, int target) { return std::abs (size - target) > EditorGeometry::sizeTolerance; }

    // A signed look at a wrapping millisecond counter: true once `deadline` has come.
    bool hasPassed (juce::uint32 now, juce::uint32 deadline)
    {
        // The difference is taken unsigned and then read signed. For example, with now 5 just
        // after the counter wraps and deadline 0xFFFFFFF0, now - deadline is 21, which is
        // positive, so the deadline has passed even though now is numerically smaller.
        return static_cast<juce::int32> (now - deadline) >= 0;
    }

    // Rounds a margin down to a whole pixel. The float product behind it can miss by a few
    // millionths (375 x (400 / 375) is 400.00003 in float), which a bare floor would turn into
    // a whole pixel: the content would sit one pixel too high with a black line below it.
    float wholePixelsOf (float margin) { return std::floor (margin + 1.0e-3f); }

    // Decodes an embedded asset into a drawable; the asset table's int size is cast to the size_t
    // the decoder takes.
    std::unique_ptr<juce::Drawable> drawable (const void* data, int size)
    {
        return juce::Drawable::createFromImageData (data, static_cast<size_t> (size));
    }
}

//==============================================================================
void AurelineProcessorEditor::ContentRoot::paint (juce::Graphics& g)
{
    // Works in logical units only: it fills the top strip with a flat colour and stretches the
    // background over the rest. The parent's transform does the scaling, so SmoothImage chooses
    // its reduced copy from the transformed context.
    const int h = owner.baseHeight;
    const int top = EditorGeometry::topStripHeight (h);
    g.setColour (juce::Colour (0xff63615d));
    g.fillRect (0, 0, EditorGeometry::logicalWidth, top);
    owner.background.drawWithin (g, juce::Rectangle<float> (0.0f, static_cast<float> (top),
                                                            static_cast<float> (EditorGeometry::logicalWidth),
                                                            static_cast<float> (h - top)),
                                 juce::RectanglePlacement::stretchToFit);
}

// Any focus change inside the content pulls the keyboard back into an open notice or about panel.
void AurelineProcessorEditor::ContentRoot::focusOfChildComponentChanged (FocusChangeType)
{
    owner.keepKeyboardInOpenCard();
}

//==============================================================================
AurelineProcessorEditor::ResetableCorner::ResetableCorner (AurelineProcessorEditor& e, juce::ComponentBoundsConstrainer* c)
    : juce::ResizableCornerComponent (&e, c), editor (e), constrainer (c)
{
}

// A shift-click resets the window to base size instead of starting a drag. The flag keeps that
// click's drag and release away from the corner's resize handling.
void AurelineProcessorEditor::ResetableCorner::mouseDown (const juce::MouseEvent& e)
{
    resetting = e.mods.isShiftDown();
    if (resetting)
    {
        editor.resetToBaseSize();
        return;
    }
    juce::ResizableCornerComponent::mouseDown (e);
}

void AurelineProcessorEditor::ResetableCorner::mouseDrag (const juce::MouseEvent& e)
{
    if (! resetting)
        juce::ResizableCornerComponent::mouseDrag (e);
}

// The flag is cleared on release, so the next click decides afresh.
void AurelineProcessorEditor::ResetableCorner::mouseUp (const juce::MouseEvent& e)
{
    if (! resetting)
        juce::ResizableCornerComponent::mouseUp (e);
    resetting = false;
}

//==============================================================================
AurelineProcessorEditor::AurelineProcessorEditor (aureline::AurelineProcessor& p, juce::AudioProcessorValueTreeState& tree,
                                                  std::unique_ptr<EditorEngine> e, Clock c)
    : juce::AudioProcessorEditor (p),
      settings (p.getSettings()),
      valueTreeState (tree),
      engine (e != nullptr ? std::move (e) : EditorEngine::forProcessor (p)),
      clock (c ? std::move (c) : Clock ([] { return juce::Time::getMillisecondCounter(); })),
      frameSetCache (FrameSet::Cache::getShared()),
      presetPanel (p.getPresetManager()),
      qualityMenu (tree)
{
    // A click on a widget that takes no keys (the knob, the background) leaves the keyboard
    // here instead of JUCE handing it to the first widget that does, which was the preset box:
    // its arrow keys would then load presets behind the user's back.
    contentRoot.setWantsKeyboardFocus (true);
    // The button only flips its toggle here; handleValueViewClick passes the state to the panel,
    // and the timer carries it on from there.
    valueView.setClickingTogglesState (true);

    // Both overlays take clicks for themselves and their children, so while one is shown the
    // widgets beneath it get none.
    bypassDim.setInterceptsMouseClicks (true, true);
    loadingOverlay.setInterceptsMouseClicks (true, true);

    // The layout must exist before any bounds are set, because layoutChildren reads the knob's
    // bounds from it.
    layout = EditorLayout::readEmbedded();
    background.setImage (EditorWarmUp::getBackground());

    // Loads the stored show-value setting into alwaysShowValue before the toggle at 204 and the
    // call at 240 use it.
    refreshConfigPanelState();

    addAndMakeVisible (contentRoot);
    contentRoot.addAndMakeVisible (presetPanel);
    contentRoot.addAndMakeVisible (configPanel);
    contentRoot.addAndMakeVisible (qualityMenu);

    // The four power-button states are off, off hovered, on and on hovered. The hover image also
    // serves as the pressed image, and no disabled images are given.
    bypassImages[0] = drawable (AurelineAssets::PowerButton_svg, AurelineAssets::PowerButton_svgSize);
    bypassImages[1] = drawable (AurelineAssets::PowerButtonOver_svg, AurelineAssets::PowerButtonOver_svgSize);
    bypassImages[2] = drawable (AurelineAssets::PowerButtonOn_svg, AurelineAssets::PowerButtonOn_svgSize);
    bypassImages[3] = drawable (AurelineAssets::PowerButtonOnOver_svg, AurelineAssets::PowerButtonOnOver_svgSize);
    bypassButton.setImages (bypassImages[0].get(), bypassImages[1].get(), bypassImages[1].get(), nullptr,
                            bypassImages[2].get(), bypassImages[3].get(), bypassImages[3].get(), nullptr);
    // Transparent backgrounds, so only the SVG shows in either state.
    bypassButton.setColour (juce::DrawableButton::backgroundColourId, juce::Colour (0x00000000));
    bypassButton.setColour (juce::DrawableButton::backgroundOnColourId, juce::Colour (0x00000000));
    bypassButton.setClickingTogglesState (true);
    contentRoot.addAndMakeVisible (bypassButton);
    // An attachment is made only when the tree has that parameter; otherwise the widget still
    // works but drives nothing.
    if (tree.getParameter (ParameterIds::hostBypass) != nullptr)
        bypassAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (tree, ParameterIds::hostBypass,
                                                                                                   bypassButton);

    valueView.setToggleState (alwaysShowValue, juce::dontSendNotification);
    valueView.onClick = [this] { handleValueViewClick(); };
    contentRoot.addAndMakeVisible (valueView);

    autoGainPill.setLabel ("AUTO GAIN");
    autoGainPill.setClickingTogglesState (true);
    if (tree.getParameter (ParameterIds::autoGain) != nullptr)
        autoGainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (tree, ParameterIds::autoGain,
                                                                                                     autoGainPill);
    // A right click opens the mode menu. A click in the inner value area asks the engine for a new
    // snap instead of toggling the pill.
    autoGainPill.onRightClick = [this] { handleAutoGainPillRightClick(); };
    autoGainPill.getInnerArea().onInnerClick = [this] { requestAutoGainSnap(); };
    contentRoot.addAndMakeVisible (autoGainPill);

    enginePill.setLabel ("CPU");
    enginePill.onClick = [this] { handleEnginePillClick(); };
    contentRoot.addAndMakeVisible (enginePill);

    qualityMenu.setAlpha (0.78f);

    const auto valueFont = getEmbeddedFont (TypefaceWeight::medium, 12.0f);
    knob = std::make_unique<FilmstripKnob3> ("KnobOut", 0.0f, 1.0f);
    knob->setValueFont (valueFont);
    // The knob's value bubble and spare bubble get the same font, colour and centring.
    for (auto* bubble : { &knob->getValueBubble(), &knob->getSpareBubble() })
    {
        bubble->setFont (valueFont);
        bubble->setColour (juce::Label::textColourId, juce::Colour (0xfff7e9a8));
        bubble->setJustificationType (juce::Justification::centred);
    }
    // The knob's frames come through the shared frame-set cache, keyed by the embedded filmstrip
    // data.
    knob->setFrameSet (frameSetCache->getOrCreate (AurelineAssets::knob_filmstrip_bin,
                                                   static_cast<size_t> (AurelineAssets::knob_filmstrip_binSize)));
    knob->setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    knob->setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    contentRoot.addAndMakeVisible (*knob);
    if (tree.getParameter (ParameterIds::gain) != nullptr)
        gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (tree, ParameterIds::gain, *knob);

    // Runs again now that the knob exists, so the knob shows the stored setting.
    setAlwaysShowValue (alwaysShowValue);
    enableControls();

    // addChildComponent leaves these hidden until bypass, loading or the about request shows them.
    contentRoot.addChildComponent (bypassDim);
    contentRoot.addChildComponent (loadingOverlay);
    // Added last, so it lies above every widget when shown.
    contentRoot.addChildComponent (aboutPanel);
    // Sets the overlay from the engine at once instead of waiting for the first tick.
    updateLoadingOverlay();

    // resized returns early while baseHeight is 0, so layout starts only from this point.
    baseHeight = EditorGeometry::baseHeight;

    const float s = EditorGeometry::startScale (settings.getUiScale(), settings.getPreferredScale());
    scale = s;

    setResizable (true, false);
    // The aspect ratio is logicalWidth / baseHeight, so drags keep proportion, and the limits
    // clamp the window's size.
    getConstrainer()->setFixedAspectRatio (static_cast<double> (EditorGeometry::logicalWidth) / static_cast<double> (baseHeight));
    setResizeLimits (EditorGeometry::minimumWidth, EditorGeometry::minimumHeight,
                     EditorGeometry::maximumWidth, EditorGeometry::maximumHeight);

    // The corner shares the editor's constrainer, so its drags keep the same aspect and limits.
    resizeCorner = std::make_unique<ResetableCorner> (*this, getConstrainer());
    addAndMakeVisible (*resizeCorner);
    resizeCorner->setAlwaysOnTop (true);

    // This setSize triggers resized, which adopts the scale that the size implies.
    setSize (EditorGeometry::widthFor (s), EditorGeometry::heightFor (s));

    startTimer (editorTimerPeriodMs);
    juce::Desktop::getInstance().addFocusChangeListener (this);
    // The editor is cached as an image and redrawn only when a child repaints.
    setBufferedToImage (true);
}

AurelineProcessorEditor::~AurelineProcessorEditor()
{
    // The listener is removed and the timer stopped first, so no callback reaches an editor that
    // is being destroyed.
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    stopTimer();
    // The notice is a child of the content that nobody else owns: it goes with its window.
    delete notice.getComponent();
    // The mode menu draws with this editor's look-and-feel and reports to it: no menu may
    // outlive the window.
    juce::PopupMenu::dismissAllActiveMenus();
    // Passing false leaves the animated components where they are instead of moving them to their
    // final state.
    animator.cancelAllAnimations (false);
}

juce::UndoManager* AurelineProcessorEditor::undoManager() const { return valueTreeState.undoManager; }

// The black fill shows in the margins left when the window's aspect differs from the content's.
void AurelineProcessorEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xff000000)); }

void AurelineProcessorEditor::resized()
{
    if (baseHeight <= 0)
        return;

    const int w = getWidth();
    const int h = getHeight();
    // While a requested size is still being retried and the window is not near it, the in-between
    // size is laid out but not taken as the user's scale.
    const bool inFlight = settleRetries > 0 && (farFrom (w, targetWidth) || farFrom (h, targetHeight));
    // A window of no width or height says nothing about the scale: adopting it would make the
    // content vanish and store 0 as the user's choice.
    const bool adopted = ! inFlight && w > 0 && h > 0;
    if (adopted)
    {
        // The scale is the smaller of the two ratios, so the content fits in both directions,
        // clamped to the scale limits. For example, a window twice the logical width but 1.5 times
        // the base height gives 1.5, with margins left and right.
        const float candidate = juce::jlimit (EditorGeometry::minimumScale, EditorGeometry::maximumScale,
                                              juce::jmin (static_cast<float> (h) / static_cast<float> (baseHeight),
                                                          static_cast<float> (w) / static_cast<float> (EditorGeometry::logicalWidth)));
        // Only a real change is stored. The timestamp lets the timer save the preferred scale once
        // it has stayed put.
        if (std::abs (candidate - scale) > 0.0001f)
        {
            scale = candidate;
            settings.setUiScale (candidate);
            scaleChangedAt = now();
        }
    }

    // Margins centre the content on whole pixels. For example, a window 7 pixels wider than the
    // scaled content gives floor(3.5 + 0.001) = 3.
    const float dx = wholePixelsOf ((static_cast<float> (w) - scale * static_cast<float> (EditorGeometry::logicalWidth)) * 0.5f);
    const float dy = wholePixelsOf ((static_cast<float> (h) - static_cast<float> (baseHeight) * scale) * 0.5f);
    // The transform scales first and then shifts by the margins, so the bounds stay logical while
    // the drawing lands in window pixels.
    contentRoot.setTransform (juce::AffineTransform::scale (scale).translated (dx, dy));
    contentRoot.setBounds (0, 0, EditorGeometry::logicalWidth, baseHeight);

    // The grip is the editor's own child, not the content's, so it stays 16 window pixels at any
    // scale.
    if (resizeCorner != nullptr)
        resizeCorner->setBounds (w - 16, h - 16, 16, 16);

    layoutChildren();

    if (! adopted)
        return;
    // A window that matches the adopted scale clears any pending snap. Otherwise a snap is
    // scheduled, unless this is the size the last snap started from, so a host that holds the
    // window there does not start another snap.
    if (! farFrom (w, EditorGeometry::widthFor (scale)) && ! farFrom (h, EditorGeometry::heightFor (scale, baseHeight)))
        aspectSnapDeadline = 0;
    else if (w != snapFromWidth || h != snapFromHeight)
        aspectSnapDeadline = now() + EditorGeometry::aspectSnapDelayMs;
}

void AurelineProcessorEditor::layoutChildren()
{
    // All bounds are logical coordinates of the content; the bottom widgets are placed relative to
    // the base height.
    const int h = baseHeight;
    const int top = EditorGeometry::topStripHeight (h);
    if (knob != nullptr)
        knob->setBounds (layout.knobBounds (h));
    qualityMenu.updateButtonImage();
    // Inside the wood's frame (its bevel and groove take the body's outer 12 pixels) and far
    // enough from the corner that the resize grip, 16 window pixels at any scale, never crosses
    // the plate's rounded corner, down to 50 %.
    qualityMenu.setBounds (189, h - 50, 142, 36);
    // Both pills sit 30 logical pixels above the bottom, side by side from x = 24.
    autoGainPill.setBounds (24, h - 30, 64, 18);
    enginePill.setBounds (96, h - 30, 28, 18);
    placeLoadingOverlay();
    aboutPanel.setBounds (0, 0, EditorGeometry::logicalWidth, h);
    bypassDim.setBounds (0, top, EditorGeometry::logicalWidth, h - top);
    bypassButton.setBounds (294, 4, 22, 22);
    valueView.setBounds (266, 3, 22, 24);
    presetPanel.setBounds (0, 0, 262, 30);
    configPanel.setBounds (317, 0, 30, 30);
}

// Loading covers the whole editor. A model that can never load leaves the top strip free: the
// configuration menu, the about panel and the presets stay at hand.
void AurelineProcessorEditor::placeLoadingOverlay()
{
    // An unloadable model starts the overlay below the top strip; a loading model covers from the
    // top.
    const int top = loadingOverlay.isUnloadable() ? EditorGeometry::topStripHeight (baseHeight) : 0;
    loadingOverlay.setBounds (0, top, EditorGeometry::logicalWidth, baseHeight - top);
}

void AurelineProcessorEditor::updateLoadingOverlay()
{
    // Only a real load: a quality switch makes the engine briefly not ready while the processor
    // fades around it, and the overlay flashed on every switch.
    const bool unloadable = engine->isNetworkUnloadable();
    // A model that cannot load never counts as loading, so the overlay shows only one of the two
    // states.
    const bool loading = ! unloadable && engine->isLoadingNetwork();
    // The overlay's bounds depend on the unloadable state, so they are recomputed only when it
    // flips.
    if (unloadable != loadingOverlay.isUnloadable())
    {
        loadingOverlay.setUnloadable (unloadable);
        placeLoadingOverlay();
    }
    if (loading != loadingOverlay.isLoading())
        loadingOverlay.setLoading (loading);
}

// Records the target and allows the timer two more tries. It also clears any pending snap, so an
// old snap cannot fight the new target.
void AurelineProcessorEditor::requestSize (int width, int height)
{
    targetWidth = width;
    targetHeight = height;
    settleRetries = 2;
    aspectSnapDeadline = 0;
    setBounds (getX(), getY(), width, height);
}

void AurelineProcessorEditor::resetToBaseSize() { requestSize (EditorGeometry::logicalWidth, baseHeight); }

void AurelineProcessorEditor::setUiScale (float s)
{
    // Clamps the scale and asks for the matching size; resized adopts the scale once the window
    // arrives.
    s = juce::jlimit (EditorGeometry::minimumScale, EditorGeometry::maximumScale, s);
    requestSize (EditorGeometry::widthFor (s), EditorGeometry::heightFor (s, baseHeight));
}

void AurelineProcessorEditor::setAlwaysShowValue (bool on)
{
    if (knob != nullptr)
    {
        knob->setAlwaysShowValue (on);
        knob->repaint();
    }
    // The timer compares this stored value with the panel's setting to detect changes.
    alwaysShowValue = on;
}

void AurelineProcessorEditor::enableControls()
{
    if (knob != nullptr)
        knob->setEnabled (true);
    presetPanel.setEnabled (true);
    configPanel.setEnabled (true);
    bypassButton.setEnabled (true);
    valueView.setEnabled (true);
}

void AurelineProcessorEditor::refreshConfigPanelState()
{
    // Seeds the panel's value and auto-gain ticks from the stored setting and the parameter.
    alwaysShowValue = settings.getAlwaysShowValue();
    configPanel.setShowValues (alwaysShowValue);
    configPanel.setAutoGainTick (isOn (valueTreeState, ParameterIds::autoGain));
}

//==============================================================================
void AurelineProcessorEditor::timerCallback()
{
    // Runs on each tick: it shows the notice once and closes it when any editor has confirmed it.
    showFirstRunNoticeIfNeeded();

    const auto time = now();

    updateLoadingOverlay();

    presetPanel.updateDirtyMarker();

    // The snap waits until the settle retries are spent and the deadline has passed. It then
    // resizes only if the window is still off, recording the starting size so that resized does
    // not schedule again from it.
    if (aspectSnapDeadline != 0 && settleRetries <= 0 && hasPassed (time, aspectSnapDeadline))
    {
        aspectSnapDeadline = 0;
        const int w = EditorGeometry::widthFor (scale);
        const int h = EditorGeometry::heightFor (scale, baseHeight);
        if (farFrom (getWidth(), w) || farFrom (getHeight(), h))
        {
            snapFromWidth = getWidth();
            snapFromHeight = getHeight();
            requestSize (w, h);
        }
    }

    // Each tick with retries left asks the host again. Together with the call in requestSize, that
    // makes at most three attempts, and arriving within tolerance ends the retries early.
    if (settleRetries > 0)
    {
        if (farFrom (getWidth(), targetWidth) || farFrom (getHeight(), targetHeight))
        {
            --settleRetries;
            setBounds (getX(), getY(), targetWidth, targetHeight);
        }
        else
        {
            settleRetries = 0;
        }
    }

    // The preferred scale is saved only once the scale has gone scaleSaveDelayMs without change,
    // so a whole drag is saved once. The subtraction is unsigned, so it holds across counter wrap.
    if (scaleChangedAt != 0 && time - scaleChangedAt > EditorGeometry::scaleSaveDelayMs)
    {
        scaleChangedAt = 0;
        settings.setPreferredScale (scale);
    }

    updateBypassDim();

    // The panel's setting leads. The value button writes to the panel, and from here the setting
    // reaches the knob, the stored settings and the button's toggle.
    const bool showValues = configPanel.getShowValues();
    if (showValues != alwaysShowValue)
    {
        setAlwaysShowValue (showValues);
        settings.setAlwaysShowValue (showValues);
    }
    if (valueView.getToggleState() != showValues)
        valueView.setToggleState (showValues, juce::dontSendNotification);

    // The pill update sits between the two request passes; each pass says which of its states must
    // come before or after it.
    serveMenuRequestsBeforeThePills();
    updateAutoGainPill (time);
    serveMenuRequestsAfterThePills();
}

// Steps before the pills: the about, mode, snap and scale requests, then the ticks that follow
// the auto-gain state and the scale (the size tick reads the scale as `resized` adopted it).
void AurelineProcessorEditor::serveMenuRequestsBeforeThePills()
{
    // Each request is a flag that is cleared as it is served, so it acts once per setting.
    auto& requests = configPanel.requests();

    if (requests.aboutRequested)
    {
        requests.aboutRequested = false;
        showAboutPanel();
    }

    if (requests.modeRequested)
    {
        requests.modeRequested = false;
        setAutoGainMode (requests.requestedMode);
    }

    if (requests.snapAgainRequested)
    {
        requests.snapAgainRequested = false;
        engine->requestSnap();
    }

    configPanel.setAutoGainState (engine->getAutoGainMode(), isSnapCaptureShown());

    if (requests.scaleRequested)
    {
        requests.scaleRequested = false;
        setUiScale (requests.requestedScale);
    }

    // Finds the size preset that matches the scale within 0.005; -1 ticks none. For example, a
    // scale of 1.0 matches a 100 % entry.
    int sizeIndex = -1;
    for (int i = 0; i < ConfigPanel::sizeCount; ++i)
        if (std::abs (scale - static_cast<float> (ConfigPanel::sizePercents[i]) / 100.0f) < 0.005f)
            sizeIndex = i;
    configPanel.setSizeTickIndex (sizeIndex);
}

// Steps after the auto-gain pill: the engine request is served before the status is read, so
// the engine pill and the GPU item show the switch on the same pass.
void AurelineProcessorEditor::serveMenuRequestsAfterThePills()
{
    auto& requests = configPanel.requests();

    if (requests.engineRequested)
    {
        requests.engineRequested = false;
        engine->chooseEngine (requests.requestedGpu);
    }

    if (requests.rememberEngineRequested)
    {
        requests.rememberEngineRequested = false;
        settings.setRememberEngine (requests.requestedRememberEngine);
    }

    // The ticks are refreshed on every pass, so changes made elsewhere also show.
    configPanel.setRememberTick (settings.getRememberEngine());

    configPanel.setGpuState (engine->getEngineStatus());
    updateEnginePill();

    if (requests.autoGainToggleRequested)
    {
        requests.autoGainToggleRequested = false;
        // Flipped before the tick below is read, so the menu tick follows the flip on this same
        // pass.
        flipAutoGain();
    }

    configPanel.setAutoGainTick (isOn (valueTreeState, ParameterIds::autoGain));
}

void AurelineProcessorEditor::flipAutoGain()
{
    // The flip is one gesture, so the host records a single change.
    auto* parameter = valueTreeState.getParameter (ParameterIds::autoGain);
    if (parameter == nullptr)
        return;
    const bool wasOn = isOn (valueTreeState, ParameterIds::autoGain);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (wasOn ? 0.0f : 1.0f);
    parameter->endChangeGesture();
}

void AurelineProcessorEditor::updateBypassDim()
{
    if (valueTreeState.getParameter (ParameterIds::hostBypass) == nullptr)
        return;
    const bool on = isOn (valueTreeState, ParameterIds::hostBypass);
    // Acts only on a change; dimShown remembers what was last applied.
    if (on == dimShown)
        return;
    dimShown = on;
    if (on)
    {
        // The dim starts fully transparent but visible, then fades in. On the way out, fadeOut
        // fades it and then hides it.
        bypassDim.setAlpha (0.0f);
        bypassDim.setVisible (true);
        animator.fadeIn (&bypassDim, dimFadeMs);
    }
    else
    {
        animator.fadeOut (&bypassDim, dimFadeMs);
    }
}

void AurelineProcessorEditor::updateAutoGainPill (juce::uint32 time)
{
    const bool on = isOn (valueTreeState, ParameterIds::autoGain);
    juce::String text;
    int state = PillButton::InnerArea::none;
    if (on)
    {
        // Formats one decimal, with a plus sign above zero, " dB" in mode 0, " S" in mode 1 and no
        // suffix in mode 2. For example, 2.34 in mode 0 gives "+2.3 dB" and 0.0 gives "0.0 dB".
        const float value = engine->getAppliedAutoGainDb();
        const int mode = engine->getAutoGainMode();
        text = (value > 0.0f ? "+" : "") + juce::String (value, 1) + (mode == 0 ? " dB" : mode == 1 ? " S" : "");
        if (mode == 2)
        {
            // The inner area shows only in snap mode, and it blinks while capturing. For example,
            // time 1000 gives 1000 / 400 = 2, which is even, so it is drawn; time 1300 gives 3, so
            // it is dark.
            const bool darkHalf = engine->isSnapCapturing() && ((time / snapBlinkHalfPeriodMs) % 2) == 1;
            state = darkHalf ? PillButton::InnerArea::blinkedOff : PillButton::InnerArea::drawn;
        }
    }
    // Off leaves the text empty, which removes the inner area.
    if (text.isEmpty())
        state = PillButton::InnerArea::none;

    auto& inner = autoGainPill.getInnerArea();
    if (state != inner.state)
    {
        inner.state = state;
        // When the inner area goes away, its press and hover are cleared, so it cannot reappear
        // already pressed.
        if (state == PillButton::InnerArea::none)
        {
            inner.pressed = false;
            autoGainPill.setInnerAreaHover (false);
        }
        autoGainPill.repaint();
    }
    // Repaints only when the lit state or the text changes. While lit, the label shortens to make
    // room for the value.
    if (on != autoGainPill.isLit() || text != autoGainPill.getValueText())
    {
        autoGainPill.setLit (on);
        autoGainPill.setValueText (text);
        autoGainPill.setLabel (on ? "AUTO" : "AUTO GAIN");
        autoGainPill.repaint();
    }
}

void AurelineProcessorEditor::updateEnginePill()
{
    // Status 2 shows GPU in a warm colour, and 3 or 4 show CPU in a light tint. Any other status
    // shows a dimmed CPU and disables the pill, matching the statuses that handleEnginePillClick
    // ignores.
    const int status = engine->getEngineStatus();
    const juce::String text = status == 2 ? "GPU" : "CPU";
    juce::Colour colour;
    if (status == 2)
        colour = juce::Colour (0xffffb466).withMultipliedBrightness (0.95f);
    else if (status == 3 || status == 4)
        colour = juce::Colour (0xff8adcfa).withMultipliedBrightness (0.95f);
    else
        colour = juce::Colour (0xff6fd0f5).withMultipliedSaturation (0.45f).withMultipliedBrightness (0.62f);
    const bool enabled = status >= 2 && status <= 4;

    // Each field is compared first, so an unchanged state costs no repaint.
    if (text != enginePill.getLabel() || colour != enginePill.getColour() || enabled != enginePill.isEnabled())
    {
        enginePill.setLabel (text);
        enginePill.setColour (colour);
        enginePill.setLit (enabled);
        enginePill.setEnabled (enabled);
        enginePill.repaint();
    }
}

//==============================================================================
void AurelineProcessorEditor::handleValueViewClick() { configPanel.setShowValues (valueView.getToggleState()); }

void AurelineProcessorEditor::handleAutoGainPillRightClick() { showAutoGainModeMenu(); }

void AurelineProcessorEditor::requestAutoGainSnap() { engine->requestSnap(); }

void AurelineProcessorEditor::handleEnginePillClick()
{
    // A click switches the engine: status 2 chooses false, and 3 or 4 choose true. Other statuses
    // do nothing.
    switch (engine->getEngineStatus())
    {
        case 2:
            engine->chooseEngine (false);
            break;
        case 3:
        case 4:
            engine->chooseEngine (true);
            break;
        default:
            break;
    }
}

juce::PopupMenu AurelineProcessorEditor::makeAutoGainModeMenu()
{
    const int mode = engine->getAutoGainMode();
    const bool on = isOn (valueTreeState, ParameterIds::autoGain);

    juce::PopupMenu menu;
    // The configuration menu's look: its colours and font. The panel dismisses open menus before
    // its look-and-feel goes.
    menu.setLookAndFeel (&configPanel.getMenuLookAndFeel());
    // Item ids 11 to 13 map to modes 0 to 2 through result - 11. Id 14 asks for a new snap and is
    // enabled only with auto gain on in snap mode. Dismissing the menu returns 0, which matches no
    // item.
    menu.addItem (11, "Track (follows the material)", true, mode == 0);
    menu.addItem (12, "Static (controls only)", true, mode == 1);
    menu.addItem (13, "Snap (measured once on enable)", true, mode == 2);
    menu.addSeparator();
    menu.addItem (14, isSnapCaptureShown() ? "Snap again (capturing...)" : "Snap again", on && mode == 2, false);
    return menu;
}

void AurelineProcessorEditor::showAutoGainModeMenu()
{
    auto menu = makeAutoGainModeMenu();
    // The menu may still be open when the host closes the window: its answer then goes nowhere.
    juce::Component::SafePointer<AurelineProcessorEditor> self (this);
    // A window of its own like the configuration menu, never drawn below 100 %.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&autoGainPill),
                        [self] (int result)
                        {
                            if (auto* editor = self.getComponent())
                                editor->handleAutoGainMenuResult (result);
                        });
}

// A capture left over from auto gain switched off while no audio runs (the engine clears it with
// the next block) is not shown.
bool AurelineProcessorEditor::isSnapCaptureShown() const
{
    // Auto gain must be on as well as the engine capturing; both the pill's menu and the panel
    // read this.
    return isOn (valueTreeState, ParameterIds::autoGain) && engine->isSnapCapturing();
}

void AurelineProcessorEditor::handleAutoGainMenuResult (int result)
{
    if (result >= 11 && result <= 13)
        setAutoGainMode (result - 11);
    else if (result == 14)
        engine->requestSnap();
}

void AurelineProcessorEditor::setAutoGainMode (int mode)
{
    auto* parameter = valueTreeState.getParameter (ParameterIds::autoGainMode);
    if (parameter == nullptr)
        return;
    const auto& range = parameter->getNormalisableRange();
    // The mode is clamped to 0 to 2, snapped to the parameter's range and normalised. If the
    // parameter already holds that value, no gesture is sent, so choosing the current mode again
    // does not notify the host.
    const float v = range.convertTo0to1 (range.snapToLegalValue (static_cast<float> (juce::jlimit (0, 2, mode))));
    if (std::abs (parameter->getValue() - v) < 0.0001f)
        return;
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (v);
    parameter->endChangeGesture();
}

//==============================================================================
namespace
{
    const char* const noticeTitle = "Before you start";
    const char* const noticeMessage = "Please read and confirm the following:";
    const char* const noticeLoadItem = "Processing is heavier than typical plugins. Higher sample rates and more "
                                       "instances need more CPU / GPU.";
    const char* const noticeLicenceItem = "I have read and accept the quillfenSound end-user licence agreement, "
                                          "and I understand that AURELINE remains the property of quillfenSound.";
    // The notice version this build asks users to confirm.
    constexpr int currentNoticeVersion = 1;
}

void AurelineProcessorEditor::showFirstRunNoticeIfNeeded()
{
    // The stored version covers this build's notice, so any open notice is removed; deleting a
    // null component does nothing.
    if (settings.getAcknowledgedNoticeVersion() >= currentNoticeVersion)
    {
        // Confirmed here or in another editor of the process: an open notice has nothing left to ask.
        delete notice.getComponent();
        return;
    }

    // The notice is shown once per editor, so after a cancel it returns only with a new editor.
    if (noticeShown)
        return;
    noticeShown = true;

    const juce::Component::SafePointer<AurelineProcessorEditor> self (this);
    // The modal is found as the child that showChecklist appended last. If no child was added,
    // notice stays empty.
    const int childrenBefore = contentRoot.getNumChildComponents();
    aureline::AurelineModal::showChecklist (&contentRoot, noticeTitle, noticeMessage,
                                            { noticeLoadItem, noticeLicenceItem }, "I understand", "Cancel",
                                            [self] (bool accepted) {
                                                if (self != nullptr)
                                                    self->handleFirstRunNoticeResult (accepted);
                                            });
    if (contentRoot.getNumChildComponents() > childrenBefore)
        notice = dynamic_cast<aureline::AurelineModal*> (contentRoot.getChildComponent (contentRoot.getNumChildComponents() - 1));
}

void AurelineProcessorEditor::handleFirstRunNoticeResult (bool accepted)
{
    // A cancel stores nothing, so a later editor asks again.
    if (accepted)
        settings.acknowledgeNotice (currentNoticeVersion);
}

void AurelineProcessorEditor::showAboutPanel()
{
    aboutPanel.setVisible (true);
    aboutPanel.toFront (true);
    // The panel was already raised to the front; taking the keyboard lets keyboard use start
    // inside it.
    aboutPanel.grabKeyboardFocus();
}

void AurelineProcessorEditor::keepKeyboardInOpenCard()
{
    // The notice stays above everything (always on top), the about panel above the widgets.
    juce::Component* card = notice.getComponent();
    // The notice takes precedence over the about panel.
    if (card == nullptr && aboutPanel.isVisible())
        card = &aboutPanel;
    // The keyboard is pulled in only when it is inside the content but outside the card, so focus
    // in other windows is left alone.
    if (card != nullptr && contentRoot.hasKeyboardFocus (true) && ! card->hasKeyboardFocus (true))
        card->grabKeyboardFocus();
}

// The content's own notice (focusOfChildComponentChanged) comes at once but only when the keyboard
// enters or leaves it; JUCE's hand-back on a window focus gain moves it between two widgets of the
// content without one, so every change is looked at here too.
void AurelineProcessorEditor::globalFocusChanged (juce::Component*) { keepKeyboardInOpenCard(); }

} // namespace Gui
