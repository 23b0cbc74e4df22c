/*
 * Tests for a checklist modal panel that is shown over a parent component and reports a single yes
 * or no through a callback. The fixture builds a window, a 347 by 375 content component and a
 * full-size button underneath that counts clicks. show() opens a panel with the static
 * showChecklist and finds it as the content's last child, and the helpers tick and press drive the
 * panel directly. The tests cover when the primary button is enabled, how buttons and keys map to
 * results, the deferred close, the card and button layout at several scales, scrolling, clicks on
 * the statements and clicks on the dimmed area.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/GuiTestSupport.h"
#include "ui/panels/AurelineModal.h"

using aureline::AurelineModal;
using aureline::ChecklistBody;

namespace
{
    // The editor's logical space, shown magnified by the scale as the editor shows its content.
    struct AurelineModalTest : ::testing::Test
    {
        AurelineModalTest()
        {
            // The window is large enough to hold the content at 3x: 347 * 3 = 1041 and 375 * 3 =
            // 1125, the area the scale test snapshots.
            window.setSize (1100, 1200);
            window.addAndMakeVisible (content);
            content.setBounds (0, 0, 347, 375);
            content.addAndMakeVisible (underneath);
            underneath.setBounds (0, 0, 347, 375);
            // Any click that gets past the panel's dim lands here and raises the count, so tests
            // can prove that nothing reached the widget underneath.
            underneath.onClick = [this] { ++clicksUnderneath; };
        }

        // Panels still open are deleted, and pending messages are then pumped so queued closes run
        // while the fixture's members still exist.
        ~AurelineModalTest() override
        {
            // Panels that were never closed are deleted here, as their creator would.
            for (int i = content.getNumChildComponents(); --i >= 0;)
                if (auto* panel = dynamic_cast<AurelineModal*> (content.getChildComponent (i)))
                    delete panel;
            aureline::test::pumpMessages (5);
        }

        // Each result the panel reports is appended to results, so a test can count results as
        // well as read their values.
        AurelineModal* show (const juce::StringArray& items, const juce::String& secondary = "Cancel",
                             const juce::String& message = "Please read and confirm the following:")
        {
            AurelineModal::showChecklist (&content, "Before you start", message, items, "I understand", secondary,
                                          [this] (bool ok) { results.push_back (ok); });
            // Relies on showChecklist adding the panel as the content's last child; the cast
            // yields null when the last child is not a panel, which the tests assert against.
            return dynamic_cast<AurelineModal*> (content.getChildComponent (content.getNumChildComponents() - 1));
        }

        int panelsLeft() const
        {
            // Only panels are counted: the button underneath is also a child of content.
            int n = 0;
            for (auto* child : content.getChildren())
                n += dynamic_cast<AurelineModal*> (child) != nullptr ? 1 : 0;
            return n;
        }

        juce::ScopedJuceInitialiser_GUI juceGui;
        juce::Component window;
        juce::Component content;
        juce::TextButton underneath;
        int clicksUnderneath = 0;
        std::vector<bool> results;
        const juce::StringArray twoItems { "Processing is heavier than typical plugins.", "I accept the licence." };
    };

    // Sets the state silently and then runs the click handler itself, so the panel reacts to the
    // new state exactly once, as after a real click.
    void tick (AurelineModal& panel, int index, bool on)
    {
        panel.getTick (index)->setToggleState (on, juce::dontSendNotification);
        panel.getTick (index)->onClick();
    }

    // Calls keyPressed directly, so no keyboard focus is needed; the used flag it returns is
    // discarded.
    void press (AurelineModal& panel, int keyCode, juce::ModifierKeys mods = {})
    {
        panel.keyPressed (juce::KeyPress (keyCode, mods, 0));
    }
}

// The primary button is enabled only while every tick box is on, and unticking any one of them
// disables it again.
TEST_F (AurelineModalTest, PrimaryButtonFollowsEveryTick)
{
    auto* panel = show (twoItems);
    ASSERT_NE (panel, nullptr);
    ASSERT_EQ (panel->getNumTicks(), 2);
    EXPECT_FALSE (panel->getPrimaryButton().isEnabled());
    tick (*panel, 0, true);
    EXPECT_FALSE (panel->getPrimaryButton().isEnabled());
    tick (*panel, 1, true);
    EXPECT_TRUE (panel->getPrimaryButton().isEnabled());
    tick (*panel, 0, false);
    EXPECT_FALSE (panel->getPrimaryButton().isEnabled());
}

TEST_F (AurelineModalTest, OutcomesOfButtonsAndKeys)
{
    enum Action { primaryClick, secondaryClick, escape, shiftEscape, returnKey, shiftReturn, ctrlTab, letterKey };
    // Each row: whether both boxes are ticked first, the action, whether keyPressed should report
    // the key as used, the results expected, and whether the panel is gone after the message loop
    // runs.
    const struct { bool ticked; Action action; bool keyUsed; std::vector<bool> results; bool closes; const char* label; } cases[] = {
        { false, primaryClick,   true,  {},      false, "primary, nothing ticked" },
        { false, returnKey,      true,  {},      false, "Return, nothing ticked: used, no result" },
        { false, secondaryClick, true,  { false }, true, "Cancel" },
        { false, escape,         true,  { false }, true, "Escape" },
        { true,  escape,         true,  { false }, true, "Escape with everything ticked" },
        { true,  shiftEscape,    false, {},      false, "Shift+Escape is another key" },
        { true,  letterKey,      false, {},      false, "a letter goes to the parent" },
        { true,  returnKey,      true,  { true }, true, "Return, everything ticked" },
        { false, shiftReturn,    true,  {},      false, "Shift+Return, nothing ticked: Return" },
        { true,  shiftReturn,    true,  { true }, true, "Shift+Return, everything ticked: Return" },
        { true,  ctrlTab,        true,  {},      false, "Ctrl+Tab is the panel's, and does nothing" },
        { true,  primaryClick,   true,  { true }, true, "I understand" },
    };

    for (const auto& c : cases)
    {
        results.clear();
        // Every case gets a fresh panel, so ticks and results from earlier cases cannot leak in.
        auto* panel = show (twoItems);
        ASSERT_NE (panel, nullptr) << c.label;
        // The SafePointer becomes null when the panel is deleted, so the deferred close can be
        // checked without holding a dangling pointer.
        juce::Component::SafePointer<AurelineModal> safe (panel);
        if (c.ticked)
        {
            tick (*panel, 0, true);
            tick (*panel, 1, true);
        }

        bool used = true;
        switch (c.action)
        {
            // A disabled button cannot be clicked, so its handler is called only when it is
            // enabled; with nothing ticked this case produces no result and leaves the panel open.
            case primaryClick:   if (panel->getPrimaryButton().isEnabled()) panel->getPrimaryButton().onClick(); break;
            case secondaryClick: panel->getSecondaryButton().onClick(); break;
            case escape:         used = panel->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)); break;
            case shiftEscape:    used = panel->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0)); break;
            case returnKey:      used = panel->keyPressed (juce::KeyPress (juce::KeyPress::returnKey)); break;
            case shiftReturn:    used = panel->keyPressed (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0)); break;
            case ctrlTab:        used = panel->keyPressed (juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys::ctrlModifier, 0)); break;
            case letterKey:      used = panel->keyPressed (juce::KeyPress ('a')); break;
        }

        EXPECT_EQ (used, c.keyUsed) << c.label;
        EXPECT_EQ (results, c.results) << c.label;
        // The close waits for the message loop: the panel is still on screen when the callback ran.
        EXPECT_NE (safe.getComponent(), nullptr) << c.label;
        // Five rounds of the message loop let the queued close run before closes is checked.
        aureline::test::pumpMessages (5);
        EXPECT_EQ (safe.getComponent() == nullptr, c.closes) << c.label;
        // Removes a panel that stayed open; when the panel has already closed, the pointer is null
        // and deleting it does nothing.
        delete safe.getComponent();
    }
}

// Every trigger after the first one, before the deferred delete runs, is ignored. In the last row
// Cancel comes first and the later primary click is ignored, so the only result is false.
TEST_F (AurelineModalTest, DoubleClickAndReturnBeforeTheDeleteGiveOneResult)
{
    const struct { int primaryClicks; int returns; int escapes; bool cancelFirst; std::vector<bool> results; } cases[] = {
        { 2, 0, 0, false, { true } },
        { 1, 2, 0, false, { true } },
        { 1, 1, 1, false, { true } },
        { 1, 0, 0, true,  { false } },
    };

    for (const auto& c : cases)
    {
        results.clear();
        auto* panel = show (twoItems);
        juce::Component::SafePointer<AurelineModal> safe (panel);
        tick (*panel, 0, true);
        tick (*panel, 1, true);
        if (c.cancelFirst)
            panel->getSecondaryButton().onClick();
        for (int i = 0; i < c.primaryClicks; ++i)
            panel->getPrimaryButton().onClick();
        for (int i = 0; i < c.returns; ++i)
            press (*panel, juce::KeyPress::returnKey);
        for (int i = 0; i < c.escapes; ++i)
            press (*panel, juce::KeyPress::escapeKey);
        // All the triggers above were fired before this pump, so the close had not yet happened
        // when the later ones ran.
        aureline::test::pumpMessages (5);
        EXPECT_EQ (results, c.results);
        EXPECT_EQ (safe.getComponent(), nullptr);
        EXPECT_EQ (panelsLeft(), 0);
    }
}

TEST_F (AurelineModalTest, ClosingByTheCreatorOrWithoutParentReportsNothing)
{
    // With a null parent no panel is created and the callback never runs, which the empty results
    // check below also covers.
    AurelineModal::showChecklist (nullptr, "t", "m", twoItems, "OK", "Cancel", [this] (bool ok) { results.push_back (ok); });
    EXPECT_EQ (panelsLeft(), 0);

    // A panel deleted by its creator closes without calling the callback.
    delete show (twoItems);
    aureline::test::pumpMessages (5);
    EXPECT_TRUE (results.empty());

    // A panel without a callback still closes.
    AurelineModal::showChecklist (&content, "t", "m", twoItems, "OK", {}, {});
    auto* panel = dynamic_cast<AurelineModal*> (content.getChildComponent (content.getNumChildComponents() - 1));
    ASSERT_NE (panel, nullptr);
    EXPECT_FALSE (panel->getSecondaryButton().isVisible());
    press (*panel, juce::KeyPress::escapeKey);
    aureline::test::pumpMessages (5);
    EXPECT_EQ (panelsLeft(), 0);
}

TEST_F (AurelineModalTest, MessageHeightGrowsByOneLineEveryFortyEightCharacters)
{
    // Each full 48 characters add a 20-pixel line: 0 to 47 characters give one line, 48 to 95 give
    // two, and 100 / 48 = 2 full blocks give three lines, 60.
    const struct { int length; int height; } cases[] = { { 0, 20 }, { 47, 20 }, { 48, 40 }, { 95, 40 }, { 100, 60 } };
    for (const auto& c : cases)
        EXPECT_EQ (AurelineModal::estimateMessageHeight (juce::String::repeatedString ("x", c.length)), c.height) << c.length;
    // Code points, not bytes.
    EXPECT_EQ (AurelineModal::estimateMessageHeight (juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 47)), 20);
}

TEST_F (AurelineModalTest, CardAndButtonsAtFiftyHundredAndThreeHundredPercent)
{
    auto* panel = show (twoItems);
    ASSERT_NE (panel, nullptr);
    // The panel covers the whole content, which is how it can dim the content and catch clicks
    // anywhere on it.
    EXPECT_EQ (panel->getBounds(), content.getLocalBounds());

    const auto card = panel->getCardBounds();
    EXPECT_EQ (card.getX(), 20);
    // 347 - 2 * 20 = 307, a 20-pixel margin on each side.
    EXPECT_EQ (card.getWidth(), 307);
    EXPECT_EQ (card.getY(), 375 / 2 - card.getHeight() / 2);
    // The first term, 20, is what estimateMessageHeight gives for the default 38-character
    // message; the checklist is measured 56 narrower than the card.
    EXPECT_EQ (card.getHeight(), 20 + ChecklistBody::getHeightForWidth (twoItems, 307 - 56) + 138);

    // Inner area: buttons on the bottom row, the primary at the right, the secondary 8 left of it.
    const auto& primary = panel->getPrimaryButton().getBounds();
    const auto& secondary = panel->getSecondaryButton().getBounds();
    EXPECT_EQ (primary.getRight(), card.getRight() - 28);
    EXPECT_EQ (primary.getBottom(), card.getBottom() - 24);
    EXPECT_EQ (primary.getHeight(), 36);
    EXPECT_GE (primary.getWidth(), 100);
    EXPECT_EQ (secondary.getRight(), primary.getX() - 8);
    EXPECT_EQ (secondary.getY(), primary.getY());
    // The viewport starts 24 + 28 + 8 + 20 + 10 = 90 below the card's top and ends 8 above the
    // buttons.
    EXPECT_EQ (panel->getViewport().getY(), card.getY() + 24 + 28 + 8 + 20 + 10);
    EXPECT_EQ (panel->getViewport().getBottom(), primary.getY() - 8);

    tick (*panel, 0, true);
    for (const float scale : { 0.5f, 1.0f, 3.0f })
    {
        // Only content is transformed: the panel's logical geometry stays the same while its
        // drawing is magnified.
        content.setTransform (juce::AffineTransform::scale (scale));
        const auto image = window.createComponentSnapshot ({ 0, 0, 1041, 1125 }, true, 1.0f);
        // Converts a logical point to a snapshot pixel by multiplying by the scale; at 0.5 the
        // point (5, 5) becomes pixel (2, 2).
        const auto at = [&] (juce::Point<int> logical) {
            const auto p = (logical.toFloat() * scale).toInt();
            return image.getPixelAt (p.x, p.y);
        };
        const auto onCard = at ({ card.getCentreX(), card.getY() + 4 });
        const auto dimmed = at ({ 5, 5 });
        EXPECT_EQ (onCard.getRed(), 0x1e) << scale;
        EXPECT_EQ (onCard.getBlue(), 0x28) << scale;
        // The dim darkens the button underneath to well below its own colour.
        EXPECT_LT (dimmed.getBrightness(), 0.2f) << scale;
        const auto primaryCentre = at (panel->getPrimaryButton().getBounds().getCentre());
        // The enabled primary button is drawn bluer than it is red; one box is ticked here, which
        // leaves it disabled.
        EXPECT_GT (primaryCentre.getBlue(), primaryCentre.getRed()) << scale;
        // Logical geometry does not move with the scale; the screen area is the scaled card.
        EXPECT_EQ (panel->getCardBounds(), card) << scale;
        EXPECT_EQ (window.getLocalArea (panel, card.toFloat()), card.toFloat() * scale) << scale;
    }
}

TEST_F (AurelineModalTest, LongStatementsStopTheCardAtTheParentAndScroll)
{
    const juce::StringArray longItems { juce::String::repeatedString ("lengthy statement ", 60),
                                        juce::String::repeatedString ("more words here ", 60) };
    auto* panel = show (longItems);
    const auto card = panel->getCardBounds();
    // The card is clamped to the content height minus 24, with a 12-pixel margin at the top and
    // the bottom, and the body scrolls inside the viewport.
    EXPECT_EQ (card.getHeight(), 375 - 24);
    EXPECT_EQ (card.getY(), 12);
    EXPECT_GT (panel->getBody()->getHeight(), panel->getViewport().getHeight());
    EXPECT_TRUE (panel->getViewport().canScrollVertically());
    EXPECT_FALSE (panel->getViewport().canScrollHorizontally());
    // The second tick box sits below the first statement, however many lines that took.
    EXPECT_GT (panel->getTick (1)->getY(), ChecklistBody::getItemTextHeight (longItems[0], panel->getBody()->getWidth() - 30));
}

TEST_F (AurelineModalTest, AClickOnAStatementsTextFlipsItsTickBox)
{
    auto* panel = show (twoItems);
    auto* body = dynamic_cast<ChecklistBody*> (panel->getBody());
    ASSERT_NE (body, nullptr);
    const auto clickBody = [body] (juce::Point<int> p) {
        const auto at = p.toFloat();
        // A synthetic mouse-up with its down position at the same point, one click, so the body
        // treats it as a plain click at that spot.
        body->mouseUp (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                         0.0f, body, body, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false));
    };
    const auto textOf = [panel] (int i) { return juce::Point<int> (60, panel->getTick (i)->getBounds().getCentreY()); };
    // Three pixels above the second tick box lies the gap between the two statements.
    const auto gapBelowFirst = juce::Point<int> (60, panel->getTick (1)->getY() - 3);

    // The clicks run in order on one panel: tick first, gap (no change), tick second, untick
    // first; the primary button follows both boxes.
    const struct { juce::Point<int> at; bool first, second; } clicks[] = {
        { textOf (0), true, false },
        { gapBelowFirst, true, false }, // between the statements: nothing
        { textOf (1), true, true },
        { textOf (0), false, true },
    };
    for (const auto& c : clicks)
    {
        clickBody (c.at);
        EXPECT_EQ (panel->getTick (0)->getToggleState(), c.first) << c.at.toString();
        EXPECT_EQ (panel->getTick (1)->getToggleState(), c.second) << c.at.toString();
        EXPECT_EQ (panel->getPrimaryButton().isEnabled(), c.first && c.second) << c.at.toString();
    }
}

TEST_F (AurelineModalTest, ClicksOnTheDimAreaReachNothingUnderneath)
{
    auto* panel = show (twoItems);
    const auto card = panel->getCardBounds();
    for (const auto p : { juce::Point<int> (3, 3), juce::Point<int> (card.getX() - 1, card.getCentreY()),
                          juce::Point<int> (card.getCentreX(), card.getBottom() + 2) })
    {
        // Points outside the card still hit the panel itself, never the button underneath.
        auto* hit = content.getComponentAt (p);
        EXPECT_EQ (hit, panel) << p.toString();
        panel->mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p.toFloat(), {},
                                            0.0f, 0.0f, 0.0f, 0.0f, 0.0f, panel, panel, juce::Time(), p.toFloat(),
                                            juce::Time(), 1, false));
    }
    // Inside the card the hit test still reaches the panel's own controls.
    EXPECT_EQ (content.getComponentAt (panel->getPrimaryButton().getBounds().getCentre()), &panel->getPrimaryButton());
    EXPECT_EQ (clicksUnderneath, 0);
    EXPECT_TRUE (results.empty());
    EXPECT_EQ (panelsLeft(), 1);
}

TEST (AurelineModalOnScreen, AClickOutsideTheCardLeavesTheWidgetUnderneathAlone)
{
    // This test is skipped when there is no display, because it clicks through a real window.
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juceGui;
    aureline::test::OnScreenWindow window (347, 375);
    juce::TextButton underneath;
    int clicks = 0;
    underneath.onClick = [&] { ++clicks; };
    window.content().addAndMakeVisible (underneath);
    underneath.setBounds (0, 0, 347, 375);
    aureline::test::pumpMessages (50);
    window.click ({ 5, 5 }, juce::ModifierKeys::leftButtonModifier);
    aureline::test::pumpMessages (50);
    // This check proves that a click at (5, 5) does reach the button, so the later unchanged count
    // shows that the panel blocked both clicks.
    ASSERT_EQ (clicks, 1) << "the window does not take clicks";

    AurelineModal::showChecklist (&window.content(), "t", "m", { "a", "b" }, "OK", "Cancel", {});
    aureline::test::pumpMessages (50);
    window.click ({ 5, 5 }, juce::ModifierKeys::leftButtonModifier);
    // The bottom-right corner lies outside the card, on the dimmed area.
    window.click ({ 340, 370 }, juce::ModifierKeys::leftButtonModifier);
    aureline::test::pumpMessages (50);
    EXPECT_EQ (clicks, 1);
    // With no callback and no button pressed, the panel is still open, the content's last child,
    // and the test must delete it.
    delete window.content().getChildComponent (window.content().getNumChildComponents() - 1);
}

// Through the window's own event path: the statement's text takes the click the tick box's label
// would.
TEST (AurelineModalOnScreen, AClickOnAStatementsTextTicksItsBox)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juceGui;
    aureline::test::OnScreenWindow window (347, 375);
    AurelineModal::showChecklist (&window.content(), "t", "m", { "first statement", "second statement" }, "OK", "Cancel", {});
    auto* panel = dynamic_cast<AurelineModal*> (window.content().getChildComponent (window.content().getNumChildComponents() - 1));
    ASSERT_NE (panel, nullptr);
    aureline::test::pumpMessages (50);
    const auto tick = panel->getTick (1);
    // A point 40 pixels right of the second tick box, at its vertical middle and converted to
    // content coordinates, lies on that statement's text.
    const auto onText = window.content().getLocalPoint (tick, juce::Point<int> (tick->getWidth() + 40, tick->getHeight() / 2));
    window.click (onText, juce::ModifierKeys::leftButtonModifier);
    aureline::test::pumpMessages (50);
    EXPECT_FALSE (panel->getTick (0)->getToggleState());
    EXPECT_TRUE (panel->getTick (1)->getToggleState());
    // The panel was never confirmed or cancelled, so it is still open and is deleted here.
    delete panel;
}
