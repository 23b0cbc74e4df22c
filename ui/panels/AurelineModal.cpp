/*
 * Lays out and runs a checklist confirmation card drawn over a parent component. showChecklist
 * builds the panel with one tick box per statement inside a scrolling ChecklistBody, then hands it
 * to showIn, which sizes it to the parent and makes it own itself. The painting, the hit-testing
 * and the tick-box placement all measure statements through the same text layout and
 * forEachItemRow, so their rows line up. A tick box's click re-evaluates the confirming button.
 * finish reports the outcome once through onResult, and closeAsync deletes the panel on a later
 * turn of the message loop.
 */
#include "ui/panels/AurelineModal.h"

#include <algorithm>
#include <cmath>

namespace aureline
{
namespace
{
    // The card is at most 400 wide; narrower parents get a card 40 pixels narrower than
    // themselves.
    constexpr int maxCardWidth = 400;
    constexpr int sideMargin = 28;
    constexpr int topMargin = 24;
    constexpr int titleHeight = 28;
    constexpr int gapAfterTitle = 8;
    constexpr int gapAfterMessage = 10;
    constexpr int gapAboveButtons = 8;
    constexpr int buttonRowHeight = 36;
    constexpr int minButtonWidth = 100;
    constexpr int gapBetweenButtons = 8;
    constexpr float cornerSize = 12.0f;
    // Margins, title, gaps and button row: the card's height without message and checklist.
    constexpr int fixedCardHeight = 2 * topMargin + titleHeight + gapAfterTitle + gapAfterMessage
                                    + gapAboveButtons + buttonRowHeight;

    // Tick boxes are 20 pixels square, and each statement's text starts 30 pixels in, to their
    // right.
    constexpr int tickSize = 20;
    constexpr int itemTextX = 30;
    constexpr int gapBetweenItems = 14;
    constexpr float itemFontHeight = 13.0f;

    const juce::Colour dimColour { 0x8c000000 };
    const juce::Colour cardColour { 0xff1e2128 };
    const juce::Colour cardEdgeColour { 0x0effffff };
    const juce::Colour messageColour { 0xff8a909a };
    const juce::Colour itemColour { 0xffe8eaed };
    const juce::Colour accentColour { 0xff5a9fd4 };

    // Walks the statements top to bottom as both paint and layout place them: each one clipped to
    // the height that is left, then a gap of up to 14.
    template <typename Visit>
    void forEachItemRow (const juce::StringArray& items, int width, int height, Visit&& visit)
    {
        int y = 0;
        int remaining = height;
        for (int i = 0; i < items.size(); ++i)
        {
            // Text is measured at the width left after the tick column, never below 1, and the row
            // is cut to what height remains. With 50 pixels for rows of 40 and 20, the first row
            // gets 40 plus a 10-pixel gap, and the second gets 0.
            const int d = std::min (ChecklistBody::getItemTextHeight (items[i], std::max (width - itemTextX, 1)), remaining);
            visit (i, y, d);
            // The gap after a row is capped by what remains, so a height equal to
            // getHeightForWidth ends the walk exactly at the bottom.
            const int s = std::min (remaining - d, gapBetweenItems);
            remaining -= d + s;
            y += d + s;
        }
    }
}

//==============================================================================
ChecklistBody::ChecklistBody (const juce::StringArray& i, juce::OwnedArray<juce::ToggleButton>& t)
    : items (i), ticks (t)
{
}

// The tick boxes belong to the panel's array, which deletes them after this body is gone.
ChecklistBody::~ChecklistBody() { removeAllChildren(); }

namespace
{
    // The width is kept at one pixel or more, so a collapsed body still yields a layout.
    juce::TextLayout layOutItem (const juce::String& text, int width)
    {
        juce::AttributedString attributed;
        attributed.setJustification (juce::Justification::topLeft);
        attributed.setWordWrap (juce::AttributedString::byWord);
        attributed.append (text, juce::Font (itemFontHeight), itemColour);
        juce::TextLayout layout;
        layout.createLayout (attributed, static_cast<float> (std::max (width, 1)));
        return layout;
    }
}

int ChecklistBody::getItemTextHeight (const juce::String& text, int width)
{
    // The height is rounded up, padded by two pixels and never less than the tick box's 20, so a
    // one-line statement still fills a tick-sized row.
    return std::max (static_cast<int> (std::ceil (layOutItem (text, width).getHeight())) + 2, tickSize);
}

int ChecklistBody::getHeightForWidth (const juce::StringArray& items, int width)
{
    // Sums the rows and the 14-pixel gaps between them, with no gap after the last: three 20-pixel
    // rows give 3 × 20 + 2 × 14 = 88.
    const int textWidth = std::max (width - itemTextX, 1);
    int total = 0;
    for (int i = 0; i < items.size(); ++i)
        total += getItemTextHeight (items[i], textWidth) + (i > 0 ? gapBetweenItems : 0);
    return total;
}

// Drawn with the very layout that measured each statement, so the text breaks where the height
// was reserved for it and never reaches past the body's right edge.
void ChecklistBody::paint (juce::Graphics& g)
{
    const int w = getWidth();
    // Clamped so that a body narrower than the tick column draws into zero width rather than a
    // negative one.
    const int textX = std::min (w, itemTextX);
    forEachItemRow (items, w, getHeight(), [&] (int i, int y, int d) {
        // Each row's clip is restored after drawing, so one row's clip does not shrink the next.
        const juce::Graphics::ScopedSaveState state (g);
        // A row cut short by forEachItemRow loses its lower lines instead of overlapping what
        // follows.
        g.reduceClipRegion (textX, y, w - textX, d);
        layOutItem (items[i], std::max (w - textX, 1)).draw (g, juce::Rectangle<int> (textX, y, w - textX, d).toFloat());
    });
}

int ChecklistBody::getItemAt (juce::Point<int> position) const
{
    int found = -1;
    // Outside the body horizontally there is no statement; inside it, the gaps between rows also
    // give -1.
    if (position.x < 0 || position.x >= getWidth())
        return found;
    forEachItemRow (items, getWidth(), getHeight(), [&] (int i, int y, int d) {
        if (position.y >= y && position.y < y + d)
            found = i;
    });
    return found;
}

// A statement's text is part of its tick box's target, as a check box's label is.
void ChecklistBody::mouseUp (const juce::MouseEvent& e)
{
    // A drag or a popup-menu click leaves the ticks alone.
    if (! e.mouseWasClicked() || e.mods.isPopupMenu())
        return;
    const int i = getItemAt (e.getPosition());
    // The index is checked against the tick array as well, and a disabled tick box cannot be
    // flipped from its text.
    if (i >= 0 && i < ticks.size() && ticks[i]->isEnabled())
        ticks[i]->setToggleState (! ticks[i]->getToggleState(), juce::sendNotificationSync);
}

void ChecklistBody::mouseMove (const juce::MouseEvent& e)
{
    setMouseCursor (getItemAt (e.getPosition()) >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void ChecklistBody::resized()
{
    const int w = getWidth();
    // Each tick box sits at the top of its row and is at most as wide as the body.
    forEachItemRow (items, w, getHeight(), [&] (int i, int y, int) {
        if (i < ticks.size())
            ticks[i]->setBounds (0, y, std::min (w, tickSize), tickSize);
    });
}

//==============================================================================
AurelineModal::AurelineModal (const juce::String& t, const juce::String& m)
    : title (t), message (m)
{
    setWantsKeyboardFocus (true);
    // Taking every click keeps anything behind the dimmed area unreachable while the panel is
    // shown.
    setInterceptsMouseClicks (true, true);

    primaryButton.setColour (juce::TextButton::buttonColourId, accentColour);
    primaryButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff6eb1e6));
    primaryButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    primaryButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    secondaryButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0x00000000));
    secondaryButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0x14ffffff));
    secondaryButton.setColour (juce::TextButton::textColourOffId, itemColour);
    secondaryButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);

    addAndMakeVisible (primaryButton);
    // Added hidden; showChecklist shows it only when it is given a non-empty label.
    addChildComponent (secondaryButton);

    primaryButton.onClick = [this] { confirmIfAllTicked(); };
    secondaryButton.onClick = [this] { finish (false); };

    keyboard.onReturn = [this] { confirmIfAllTicked(); };
    keyboard.onEscape = [this] { finish (false); };
    // At this point only the two buttons are listed; setItems lists the controls again with the
    // tick boxes first.
    listKeyboardControls();
}

// The body goes first: it only lets go of the tick boxes, which `ticks` deletes afterwards.
AurelineModal::~AurelineModal()
{
    // Passing false detaches the body without the viewport deleting it, because `body` owns it.
    viewport.setViewedComponent (nullptr, false);
    body.reset();
}

juce::Component* AurelineModal::getBody() const noexcept { return body.get(); }

void AurelineModal::setItems (const juce::StringArray& newItems)
{
    // Copied into a member because ChecklistBody keeps only a reference to the statements.
    items = newItems;
    body = std::make_unique<ChecklistBody> (items, ticks);
    for (int i = 0; i < items.size(); ++i)
    {
        auto* tick = new juce::ToggleButton();
        tick->setColour (juce::ToggleButton::tickColourId, accentColour);
        tick->setColour (juce::ToggleButton::tickDisabledColourId, juce::Colour (0xff5a6068));
        // Every tick box's click re-checks whether all boxes are ticked, turning the confirming
        // button on or off.
        tick->onClick = [this] { updatePrimaryEnabled(); };
        body->addAndMakeVisible (tick);
        ticks.add (tick);
    }
    viewport.setViewedComponent (body.get(), false);
    // Scrolls vertically only; resized narrows the body rather than scrolling sideways.
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);
    listKeyboardControls();
}

void AurelineModal::listKeyboardControls()
{
    std::vector<juce::Button*> controls (ticks.begin(), ticks.end());
    controls.push_back (&secondaryButton);
    controls.push_back (&primaryButton);
    keyboard.setControls (controls);
}

void AurelineModal::showChecklist (juce::Component* parent, const juce::String& title, const juce::String& message,
                                   const juce::StringArray& items, const juce::String& primaryText,
                                   const juce::String& secondaryText, std::function<void (bool)> onResult)
{
    auto panel = std::make_unique<AurelineModal> (title, message);
    panel->onResult = std::move (onResult);
    panel->setItems (items);
    panel->primaryButton.setButtonText (primaryText);
    // Starts disabled, since no statement is ticked yet; clicks on the tick boxes re-enable it.
    panel->primaryButton.setEnabled (false);
    panel->secondaryButton.setButtonText (secondaryText);
    panel->secondaryButton.setVisible (secondaryText.isNotEmpty());
    showIn (parent, std::move (panel));
}

void AurelineModal::showIn (juce::Component* parent, std::unique_ptr<AurelineModal> panel)
{
    // Returning here drops `panel`, which deletes it unshown.
    if (parent == nullptr || panel == nullptr)
        return;

    // From here the panel owns itself: closeAsync, or its creator, deletes it.
    auto* shown = panel.release();
    shown->setBounds (0, 0, parent->getWidth(), parent->getHeight());
    shown->setAlwaysOnTop (true);
    shown->setVisible (true);
    parent->addAndMakeVisible (shown);
    shown->toFront (true);

    // The focus grab is repeated on a later turn of the loop; the SafePointer skips it if the
    // panel was deleted by then, and isShowing skips it if the panel is hidden.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<AurelineModal> (shown)] {
        if (safe != nullptr && safe->isShowing())
            safe->grabKeyboardFocus();
    });
}

void AurelineModal::closeAsync()
{
    // The flag makes repeated requests schedule only one deletion.
    if (closeRequested)
        return;
    closeRequested = true;
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<AurelineModal> (this)] {
        // If the creator deleted the panel first, the SafePointer is null and nothing is deleted
        // twice.
        if (auto* panel = safe.getComponent())
            delete panel;
    });
}

void AurelineModal::finish (bool confirmed)
{
    if (finished)
        return;
    finished = true;
    // A callback that deletes the panel itself must not leave a close request on freed memory.
    const juce::Component::SafePointer<AurelineModal> self (this);
    // Copying onResult keeps the callable alive on the stack even if the callback deletes the
    // panel and its members.
    if (auto callback = onResult)
        callback (confirmed);
    if (self != nullptr)
        closeAsync();
}

void AurelineModal::confirmIfAllTicked()
{
    if (allItemsTicked())
        finish (true);
}

void AurelineModal::updatePrimaryEnabled() { primaryButton.setEnabled (allItemsTicked()); }

bool AurelineModal::allItemsTicked() const
{
    // Returns true for an empty checklist.
    return std::all_of (ticks.begin(), ticks.end(), [] (const juce::ToggleButton* t) { return t->getToggleState(); });
}

int AurelineModal::estimateMessageHeight (const juce::String& text)
{
    // A rough 20 pixels per started line of 48 characters: 100 characters give 100 / 48 + 1 = 3
    // lines, so 60 pixels, and an empty message still gets 20.
    return 20 * (text.length() / 48 + 1);
}

int AurelineModal::getButtonWidth (const juce::Button& button)
{
    const juce::Font font (14.0f, juce::Font::bold);
    const auto textWidth = static_cast<int> (std::ceil (font.getStringWidthFloat (button.getButtonText())));
    // The label's width in 14-point bold plus 28 pixels of padding, with 100 as the minimum.
    return std::max (textWidth + 28, minButtonWidth);
}

juce::Rectangle<int> AurelineModal::getCardBounds() const
{
    const int pw = getWidth();
    const int ph = getHeight();
    // A 600-wide parent gives a 400-wide card and a 300-wide parent a 260-wide one. The checklist
    // is measured at that width minus both side margins, which is the viewport's width.
    const int cw = std::min (pw - 40, maxCardWidth);
    // The height is the message estimate plus the checklist plus the fixed 138, capped 24 short of
    // the parent. A 60-pixel message and an 88-pixel checklist want 286, which fits a 500-tall
    // parent.
    const int ch = std::min (ph - 24, estimateMessageHeight (message)
                                          + ChecklistBody::getHeightForWidth (items, cw - 2 * sideMargin)
                                          + fixedCardHeight);
    return { pw / 2 - cw / 2, ph / 2 - ch / 2, cw, ch };
}

void AurelineModal::resized()
{
    const auto card = getCardBounds();
    const int x0 = card.getX() + sideMargin;
    const int y0 = card.getY() + topMargin;
    const int iw = std::max (card.getWidth() - 2 * sideMargin, 0);
    int r = std::max (card.getHeight() - 2 * topMargin, 0);

    // take hands out the remaining height in order and never more than is left, so on a short card
    // the later parts shrink to zero instead of overflowing.
    const auto take = [&r] (int wanted) { const int got = std::min (r, wanted); r -= got; return got; };
    const int t = take (titleHeight);
    const int g1 = take (gapAfterTitle);
    const int m = take (estimateMessageHeight (message));
    const int g2 = take (gapAfterMessage);
    const int vy = y0 + t + g1 + m + g2;
    // The buttons and their gap are taken before the viewport, so a short card squeezes the
    // checklist first, and r ends as the viewport's height. For a 286-pixel card, 238 minus 28, 8,
    // 60, 10, 36 and 8 leaves 88.
    const int b = take (buttonRowHeight);
    const int g3 = take (gapAboveButtons);

    viewport.setBounds (x0, vy, iw, r);

    if (body != nullptr)
    {
        // The card was measured for statements as wide as the viewport; only when they do not fit
        // does the scroll bar appear, and then the statements make room for it.
        int bw = std::max (iw, 1);
        // Narrower text may wrap into more lines, so the body's height is measured again at the
        // width it ends up with.
        if (ChecklistBody::getHeightForWidth (items, bw) > r)
            bw = std::max (iw - viewport.getScrollBarThickness(), 1);
        body->setSize (bw, ChecklistBody::getHeightForWidth (items, bw));
    }

    // The gap above the buttons lies between the viewport's bottom and the button row.
    const int buttonY = vy + r + g3;
    const int w1 = std::min (iw, getButtonWidth (primaryButton));
    primaryButton.setBounds (x0 + iw - w1, buttonY, w1, b);

    if (secondaryButton.isVisible())
    {
        // The cancelling button fits into what the confirming one leaves, 8 pixels to its left;
        // both shrink toward zero when no room remains.
        const int left = iw - w1;
        const int gap = std::min (left, gapBetweenButtons);
        const int w2 = std::min (left - gap, getButtonWidth (secondaryButton));
        secondaryButton.setBounds (x0 + left - gap - w2, buttonY, w2, b);
    }
}

void AurelineModal::paint (juce::Graphics& g)
{
    g.fillAll (dimColour);

    const auto card = getCardBounds().toFloat();
    const float cx = card.getX(), cy = card.getY(), cw = card.getWidth(), ch = card.getHeight();

    // Six layers run from widest to narrowest, with alpha from 0.012 at n = 6 to 0.052 at n = 1.
    // They grow sideways and downward only, so they stack into a shadow below the card that is
    // darkest near its edge.
    for (int n = 6; n >= 1; --n)
    {
        const auto grow = static_cast<float> (n);
        g.setColour (juce::Colours::black.withAlpha (0.06f - 0.008f * grow));
        g.fillRoundedRectangle (cx - grow, cy, cw + 2.0f * grow, ch + 2.0f * grow, cornerSize + grow);
    }

    g.setColour (cardColour);
    g.fillRoundedRectangle (cx, cy, cw, ch, cornerSize);
    g.setColour (cardEdgeColour);
    // Inset by half a pixel so the one-pixel edge lies inside the card.
    g.drawRoundedRectangle (cx + 0.5f, cy + 0.5f, std::max (cw - 1.0f, 0.0f), std::max (ch - 1.0f, 0.0f), cornerSize, 1.0f);

    const float x = cx + static_cast<float> (sideMargin);
    const float y = cy + static_cast<float> (topMargin);
    const float w = std::max (cw - 2.0f * sideMargin, 0.0f);
    float r = std::max (ch - 2.0f * topMargin, 0.0f);
    // Title and message heights are cut from the remaining height in the same order as resized, so
    // the text stays above where the checklist begins.
    const float t = std::min (r, static_cast<float> (titleHeight));

    g.setFont (juce::Font (18.0f, juce::Font::bold));
    g.setColour (juce::Colours::white);
    g.drawText (title, juce::roundToInt (x), juce::roundToInt (y), juce::roundToInt (w), juce::roundToInt (t),
                juce::Justification::centredLeft, true);

    r -= t;
    const float gap = std::min (r, static_cast<float> (gapAfterTitle));
    r -= gap;
    const float messageHeight = std::min (r, static_cast<float> (estimateMessageHeight (message)));
    g.setColour (messageColour);
    g.setFont (juce::Font (13.0f));
    // The message is fitted into at most three lines.
    g.drawFittedText (message, juce::roundToInt (x), juce::roundToInt (y + t + gap), juce::roundToInt (w),
                      juce::roundToInt (messageHeight), juce::Justification::topLeft, 3, 0.0f);
}

bool AurelineModal::keyPressed (const juce::KeyPress& key) { return keyboard.handleKey (key); }

// Drawn over the children so the focus mark appears around a tick box or button, clipped to the
// viewport.
void AurelineModal::paintOverChildren (juce::Graphics& g) { keyboard.paintFocusMark (g); }

} // namespace aureline
