/*
 * Tests an about panel placed over a button inside a 347 x 375 content component. The tests check
 * its layout arithmetic, its texts for each plugin format, and how clicks and keys open and close
 * it. They also check that the visit button hands one address to a replaced system launcher,
 * verify the drawing pixel by pixel, and confirm that the logo is decoded only when the panel is
 * first shown. The last test checks that the editor adds the panel hidden, as its topmost child,
 * and shows it on request.
 */
#include <gtest/gtest.h>

#include "core/AurelineProcessor.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemLauncher.h"
#include "tests/support/GuiTestSupport.h"
#include "ui/editor/AurelineProcessorEditor.h"
#include "ui/panels/AboutPanel.h"
#include "ui/panels/ConfigPanel.h"

using aureline::AboutPanel;

namespace
{
    // Stacks the panel over a button that fills the same area, so hit tests show whether the panel
    // blocks what lies beneath it.
    struct AboutPanelTest : ::testing::Test
    {
        AboutPanelTest()
        {
            content.setBounds (0, 0, 347, 375);
            content.setVisible (true);
            content.addAndMakeVisible (underneath);
            underneath.setBounds (content.getLocalBounds());
            // `addChildComponent` keeps the panel hidden, which is the state each test starts
            // from.
            content.addChildComponent (panel);
            panel.setBounds (content.getLocalBounds());
        }

        // Delivers the mouse-down straight to the panel, bypassing hit testing; the panel sits at
        // the origin, so content and panel coordinates coincide.
        void clickAt (juce::Point<int> p)
        {
            panel.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p.toFloat(), {}, 0.0f,
                                               0.0f, 0.0f, 0.0f, 0.0f, &panel, &panel, juce::Time(), p.toFloat(),
                                               juce::Time(), 1, false));
        }

        // Declared first, so JUCE is initialised before the components are built and outlives them
        // when the fixture is destroyed.
        juce::ScopedJuceInitialiser_GUI juceGui;
        juce::Component content;
        juce::TextButton underneath;
        AboutPanel panel { juce::AudioProcessor::wrapperType_VST3 };
    };
}

TEST_F (AboutPanelTest, CardLabelsAndButtonsSitWhereTheCardPutsThem)
{
    EXPECT_FALSE (panel.isVisible());
    // The card is centred with integer halves: (347 - 315) / 2 = 16 and (375 - 250) / 2 = 62.5,
    // truncated to 62; the two 100-wide buttons with a 10 gap span 210, giving (347 - 210) / 2 =
    // 68 and 68 + 110 = 178.
    EXPECT_EQ (panel.getCardBounds(), juce::Rectangle<int> (16, 62, 315, 250));
    EXPECT_EQ (panel.getTitleLabel().getBounds(), juce::Rectangle<int> (16, 180, 315, 24));
    EXPECT_EQ (panel.getVersionLabel().getBounds(), juce::Rectangle<int> (16, 202, 315, 16));
    EXPECT_EQ (panel.getTrademarkLabel().getBounds(), juce::Rectangle<int> (36, 232, 275, 14));
    EXPECT_EQ (panel.getNoticeLabel().getBounds(), juce::Rectangle<int> (36, 256, 275, 14));
    EXPECT_EQ (panel.getVisitButton().getBounds(), juce::Rectangle<int> (68, 278, 100, 22));
    EXPECT_EQ (panel.getCloseButton().getBounds(), juce::Rectangle<int> (178, 278, 100, 22));

    // Odd sizes truncate the halves the same way for the card and its children.
    panel.setBounds (0, 0, 349, 377);
    // With a 349 x 377 panel: (349 - 315) / 2 = 17 and (377 - 250) / 2 = 63.5, truncated to 63;
    // the title must follow the card to the same x.
    EXPECT_EQ (panel.getCardBounds().getPosition(), juce::Point<int> (17, 63));
    EXPECT_EQ (panel.getTitleLabel().getX(), panel.getCardBounds().getX());
}

TEST_F (AboutPanelTest, TextsNameTheProductTheBuildAndTheFormat)
{
    EXPECT_EQ (panel.getTitleLabel().getText(), "AURELINE");
    EXPECT_TRUE (panel.getVersionLabel().getText().startsWith ("Version 1.6.0 ("));
    EXPECT_TRUE (panel.getVersionLabel().getText().endsWith (")"));
    EXPECT_EQ (panel.getVisitButton().getButtonText(), "Visit Website");
    EXPECT_EQ (panel.getCloseButton().getButtonText(), "Close");
    EXPECT_TRUE (panel.getNoticeLabel().getText().contains ("All rights reserved"));

    // The trademark line depends on the wrapper type given at construction; the standalone and
    // undefined formats get an empty line.
    const struct { juce::AudioProcessor::WrapperType format; const char* line; } cases[] = {
        { juce::AudioProcessor::wrapperType_VST3, "VST is a trademark of Steinberg Media Technologies GmbH." },
        { juce::AudioProcessor::wrapperType_AAX, "AAX is a trademark of Avid Technology, Inc." },
        { juce::AudioProcessor::wrapperType_Standalone, "" },
        { juce::AudioProcessor::wrapperType_Undefined, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AboutPanel (c.format).getTrademarkLabel().getText(), c.line) << c.format;
}

TEST_F (AboutPanelTest, SwallowsClicksWhileOpenAndHidesOnClickOutsideCloseEscapeOrReturn)
{
    // Hidden, it lets everything through.
    EXPECT_EQ (content.getComponentAt (5, 5), &underneath);
    panel.setVisible (true);

    const auto card = panel.getCardBounds();
    // Once the panel is shown, a corner of the dim area, the card centre and the card's last pixel
    // all resolve to the panel or one of its children, never to the button beneath.
    for (const auto p : { juce::Point<int> (5, 5), card.getCentre(), card.getBottomRight() - juce::Point<int> (1, 1) })
        EXPECT_TRUE (panel.isParentOf (content.getComponentAt (p)) || content.getComponentAt (p) == &panel) << p.toString();

    // The card's first and last pixels keep the panel open, while `getRight()` (one column past
    // the card), the row above it and a point in the dim corner close it.
    const struct { juce::Point<int> at; bool stays; } clicks[] = {
        { { card.getX(), card.getY() }, true },
        { { card.getRight() - 1, card.getBottom() - 1 }, true },
        { { card.getRight(), card.getY() }, false },
        { { card.getX(), card.getY() - 1 }, false },
        { { 2, 370 }, false },
    };
    for (const auto& c : clicks)
    {
        // The panel is shown again before each case because the previous click may have hidden it.
        panel.setVisible (true);
        clickAt (c.at);
        EXPECT_EQ (panel.isVisible(), c.stays) << c.at.toString();
    }

    // Modifiers matter: Shift+Escape is ignored and the panel stays open, while Return closes it
    // with or without Shift, and Ctrl+Tab is consumed but leaves the panel open.
    const struct { juce::KeyPress key; bool used; bool stays; } keys[] = {
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0), false, true },
        { juce::KeyPress ('a'), false, true },
        { juce::KeyPress (juce::KeyPress::escapeKey), true, false },
        // "Close" is the card's default button.
        { juce::KeyPress (juce::KeyPress::returnKey), true, false },
        { juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0), true, false },
        // Used, so that JUCE does not hand the keyboard to a widget behind the card.
        { juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys::ctrlModifier, 0), true, true },
    };
    for (const auto& k : keys)
    {
        panel.setVisible (true);
        EXPECT_EQ (panel.keyPressed (k.key), k.used) << k.key.getTextDescription();
        EXPECT_EQ (panel.isVisible(), k.stays) << k.key.getTextDescription();
    }

    panel.setVisible (true);
    // Calls the handler directly, so the panel hides synchronously without pumping messages.
    panel.getCloseButton().onClick();
    EXPECT_FALSE (panel.isVisible());
}

TEST_F (AboutPanelTest, VisitWebsiteHandsTheMakersSiteToTheSystemAndStaysOpen)
{
    // Whether the system takes the address or not, the panel stays open and says nothing.
    for (const bool handedOver : { true, false })
    {
        SCOPED_TRACE (handedOver);
        juce::StringArray launched;
        // For the handler's scope, launches go to this lambda, which records each address and
        // reports the handover as accepted or refused.
        aureline::platform::SystemLauncher::ScopedHandler handler ([&] (const juce::String& address)
                                                                   {
                                                                       launched.add (address);
                                                                       return handedOver;
                                                                   });
        panel.setVisible (true);
        // `triggerClick` is asynchronous in JUCE, so the launch happens only once messages are
        // pumped.
        panel.getVisitButton().triggerClick();   // as a click or the keyboard presses it
        ASSERT_TRUE (aureline::test::pumpUntil ([&] { return ! launched.isEmpty(); }, 5000));
        // The extra pumping gives a second, unwanted launch time to arrive before the count is
        // checked.
        aureline::test::pumpMessages (10);
        ASSERT_EQ (launched.size(), 1);
        EXPECT_EQ (launched[0], "https://www.quillfensound.com");
        // Ties the panel's address to the one the config panel's menu uses, so the two cannot
        // drift apart.
        EXPECT_EQ (launched[0], juce::String (Gui::ConfigPanel::webSiteAddress()));   // the menu's "Web Site" goes there too
        EXPECT_TRUE (panel.isVisible());
    }
}

TEST_F (AboutPanelTest, DrawsTheDimTheCardAndTheLogoOnTheCardsOwnGround)
{
    // An opaque content component and a white button give the snapshot a known bright ground, so a
    // dark pixel at (4, 4) proves the dim layer is drawn.
    content.setOpaque (true);
    underneath.setColour (juce::TextButton::buttonColourId, juce::Colours::white);
    panel.setVisible (true);
    const auto image = content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);
    const auto card = panel.getCardBounds();
    EXPECT_LT (image.getPixelAt (4, 4).getBrightness(), 0.3f);
    // Samples the card's own ground 120 pixels below its top, below the logo square, and checks it
    // within 3 of the expected red level.
    const auto cardTop = image.getPixelAt (card.getX() + 10, card.getY() + 120);
    EXPECT_NEAR (cardTop.getRed(), 0x1b, 3);
    // The logo is white and red: some bright pixels in its square.
    int bright = 0;
    // Counts bright pixels in the 100 x 100 logo square, which starts 14 pixels below the card top
    // and is centred horizontally.
    for (int y = card.getY() + 14; y < card.getY() + 114; ++y)
        for (int x = card.getCentreX() - 50; x < card.getCentreX() + 50; ++x)
            bright += image.getPixelAt (x, y).getBrightness() > 0.6f ? 1 : 0;
    EXPECT_GT (bright, 50);
    // Round the disc and the lettering the card's gradient shows, as beside the logo's square,
    // not a square of the logo's own ground.
    const int logoTop = card.getY() + 14 + 11; // the logo is wider than high: centred in its square
    // Points just inside the corners of the drawn logo must match the card pixel in the same row
    // beside it, within 2 on red and blue, so the logo's background is see-through there.
    for (const auto p : { juce::Point<int> (card.getCentreX() - 48, logoTop + 2), juce::Point<int> (card.getCentreX() + 47, logoTop + 2),
                          juce::Point<int> (card.getCentreX() - 48, logoTop + 40), juce::Point<int> (card.getCentreX() + 47, logoTop + 40) })
    {
        const auto beside = image.getPixelAt (card.getX() + 10, p.y);
        const auto inside = image.getPixelAt (p.x, p.y);
        EXPECT_NEAR (inside.getRed(), beside.getRed(), 2) << p.toString();
        EXPECT_NEAR (inside.getBlue(), beside.getBlue(), 2) << p.toString();
    }
    aureline::test::saveSnapshot (image, "about-panel");
}

// Decoding the logo is work most editors never need: it happens on the first showing, and the
// card draws it from a copy at the size it takes on the screen.
TEST_F (AboutPanelTest, TheLogoIsDecodedWhenFirstShownAndDrawnAtItsSizeOnScreen)
{
    // Showing the panel is what triggers decoding; before that no logo exists.
    EXPECT_FALSE (panel.hasLogo());
    panel.setVisible (true);
    ASSERT_TRUE (panel.hasLogo());
    const auto& logo = panel.getLogo().getImage();
    // Drawn into a 100 x 100 square with its proportions kept.
    const float drawnHeight = 100.0f * static_cast<float> (logo.getHeight()) / static_cast<float> (logo.getWidth());
    for (const float scale : { 0.5f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (scale);
        // The snapshot paints the panel at `scale`, and the reduced copy follows the on-screen
        // size: for example, 0.5 gives 50 and 2.0 gives 200 pixels wide.
        panel.createComponentSnapshot (panel.getLocalBounds(), true, scale);
        const auto& drawn = panel.getLogo().getReducedCopy();
        ASSERT_TRUE (drawn.isValid());
        EXPECT_EQ (drawn.getWidth(), juce::roundToInt (100.0f * scale));
        EXPECT_EQ (drawn.getHeight(), juce::roundToInt (drawnHeight * scale));
    }
}

TEST (AboutPanelInEditor, AddedHiddenAboveEveryWidgetAndShownOnRequest)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    auto root = juce::File::createTempFile ("about-root");
    root.createDirectory();
    {
        // Points the special folders at the temporary root for this block; the inner braces
        // destroy the editor and processor before the root is deleted.
        aureline::platform::SpecialFolders::ScopedRoot scopedRoot (root);
        aureline::AurelineProcessor processor;
        Gui::AurelineProcessorEditor editor (processor, processor.getValueTreeState());
        // Stops the editor's timer so that nothing periodic runs while the test checks its state.
        editor.stopTimer();
        auto& about = editor.getAboutPanel();
        auto& content = editor.getContentRoot();
        EXPECT_FALSE (about.isVisible());
        EXPECT_FALSE (about.hasLogo()) << "opening the editor decoded the about panel's logo";
        // Being the last child puts the panel above every other widget in the content root.
        EXPECT_EQ (content.getIndexOfChildComponent (&about), content.getNumChildComponents() - 1);
        EXPECT_EQ (about.getBounds(), juce::Rectangle<int> (0, 0, 347, editor.getBaseHeight()));
        editor.showAboutPanel();
        EXPECT_TRUE (about.isVisible());
        EXPECT_TRUE (about.hasLogo());
        // The shown panel catches a hit at (5, 5) before any widget beneath it.
        EXPECT_EQ (content.getComponentAt (5, 5), &about);
    }
    root.deleteRecursively();
}
