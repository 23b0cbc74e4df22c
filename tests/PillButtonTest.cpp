#include <gtest/gtest.h>

#include "tests/support/GuiTestSupport.h"
#include "ui/components/PillButton.h"

namespace
{
    using Inner = Gui::PillButton::InnerArea;

    struct PillOnScreen
    {
        PillOnScreen()
        {
            pill.setBounds (10, 10, 64, 18);
            pill.setClickingTogglesState (true);
            pill.setLabel ("AUTO");
            pill.setValueText ("+1.5");
            pill.onClick = [this] { ++clicks; };
            pill.onRightClick = [this] { ++rightClicks; };
            pill.getInnerArea().onInnerClick = [this] { ++innerClicks; };
            window.content().addAndMakeVisible (pill);
        }

        juce::Point<int> dotCentre()
        {
            pill.updateInnerBounds();
            return pill.getPosition() + pill.getInnerArea().bounds.getCentre().roundToInt();
        }

        // Press at one point and release at another, as the X server's events arrive.
        void pressAndRelease (juce::Point<int> down, juce::Point<int> up)
        {
            auto* peer = window.content().getPeer();
            ASSERT_NE (peer, nullptr);
            const auto now = juce::Time::currentTimeMillis();
            const auto source = juce::MouseInputSource::InputSourceType::mouse;
            const auto left = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
            peer->handleMouseEvent (source, down.toFloat(), {}, 1.0f, 0.0f, now);
            peer->handleMouseEvent (source, down.toFloat(), left, 1.0f, 0.0f, now + 1);
            peer->handleMouseEvent (source, up.toFloat(), left, 1.0f, 0.0f, now + 30);
            peer->handleMouseEvent (source, up.toFloat(), {}, 1.0f, 0.0f, now + 60);
            aureline::test::pumpMessages (20);
        }

        aureline::test::OnScreenWindow window { 200, 60 };
        Gui::PillButton pill { "autoGainPill" };
        int clicks = 0, rightClicks = 0, innerClicks = 0;
    };
}

TEST (PillButtonOnScreen, LeftRightAndDotPressesEachDoOnlyTheirOwnThing)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juceGui;

    enum Where { body, dot, nearDot };
    const struct { const char* what; Where where; bool right; int dotState; int clicks, rightClicks, innerClicks; bool toggled; } cases[] = {
        { "left on the body", body, false, Inner::drawn, 1, 0, 0, true },
        { "right on the body", body, true, Inner::drawn, 0, 1, 0, false },
        { "left on the dot", dot, false, Inner::drawn, 0, 0, 1, false },
        { "left within 3 px of the dot", nearDot, false, Inner::drawn, 0, 0, 1, false },
        { "left on the dot while it blinks off", dot, false, Inner::blinkedOff, 0, 0, 1, false },
        { "right on the dot", dot, true, Inner::drawn, 0, 1, 0, false },
        { "left where the dot would be, without one", dot, false, Inner::none, 1, 0, 0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        PillOnScreen screen;
        screen.pill.getInnerArea().state = c.dotState;
        // Where the dot sits when drawn: measured with the dot on, so the no-dot row presses the same spot.
        const int state = c.dotState;
        screen.pill.getInnerArea().state = Inner::drawn;
        auto at = screen.dotCentre();
        screen.pill.getInnerArea().state = state;
        screen.pill.updateInnerBounds();
        if (c.where == body)
            at = screen.pill.getPosition() + juce::Point<int> (8, 9);
        else if (c.where == nearDot)
            at += juce::Point<int> (4, 0);

        screen.window.click (at, c.right ? juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier)
                                         : juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
        EXPECT_EQ (screen.clicks, c.clicks);
        EXPECT_EQ (screen.rightClicks, c.rightClicks);
        EXPECT_EQ (screen.innerClicks, c.innerClicks);
        EXPECT_EQ (screen.pill.getToggleState(), c.toggled);
    }
}

TEST (PillButtonOnScreen, APressThatLeavesTheDotDoesNothing)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juceGui;
    PillOnScreen screen;
    screen.pill.getInnerArea().state = Inner::drawn;
    const auto dot = screen.dotCentre();
    screen.pressAndRelease (dot, screen.pill.getPosition() + juce::Point<int> (8, 9));
    EXPECT_EQ (screen.innerClicks, 0);
    EXPECT_EQ (screen.clicks, 0);
    EXPECT_FALSE (screen.pill.getToggleState());
    EXPECT_FALSE (screen.pill.getInnerArea().pressed);
}

TEST (PillButtonOnScreen, HoveringTheDotShowsAPointingHand)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juceGui;
    PillOnScreen screen;
    screen.pill.getInnerArea().state = Inner::drawn;
    const auto dot = screen.dotCentre().toFloat() - screen.pill.getPosition().toFloat();

    screen.pill.mouseMove (aureline::test::mouseEventAtCentre (screen.pill, {}).withNewPosition (dot));
    EXPECT_TRUE (screen.pill.getInnerArea().hover);
    EXPECT_EQ (screen.pill.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor));

    screen.pill.setEnabled (false);   // a disabled pill offers no dot
    EXPECT_FALSE (screen.pill.hitInnerArea (dot));
}
