// The design kit: the palette's tables, the icon table against the font, the
// spring curve, and each piece rendered offscreen at its size.

#include "Ui/DesignSystem/DesignSystem.h"

#include "EventLoopWait.h"
#include "UiTestSupport.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRawFont>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace tw {
namespace {

// Checks the design kit against fixed numbers and offscreen pictures. It covers the palette
// colours and the health and stage lookups, which must hand out shared objects; the symbol table
// against the loaded icon font; the spring easing curve; and each widget's font, padding, fill,
// animation and repaint behaviour. SetUp makes the UI application exist before any widget, font or
// pixmap is built. Rendered images are passed to test::keepForGallery. The frame tests install
// event filters that capture a picture at each real paint, so they compare what the screen shows
// step by step rather than internal state alone.
class DesignSystemTest : public ::testing::Test {
protected:
    // Runs before every test body, because the widgets, fonts and pixmaps built below need a Qt
    // application object to exist first.
    void SetUp() override { test::uiApplication(); }
};

// Turns a font's point size back into design points at 96 per inch against Qt's 72 points per
// inch. A font of 9.375 pt gives 9.375 × 96 / 72 = 12.5.
double designPoints(const QFont& font) { return font.pointSizeF() * 96.0 / 72.0; }

// --- Palette -----------------------------------------------------------------

TEST_F(DesignSystemTest, PaletteColoursAreTheDesignsSRGBValues)
{
    // The reference lets the check read the palette's own colour. The expected channels are
    // fractions in 0..1, compared to within 1e-3, which is under a quarter of one 8-bit step
    // (1/255 ≈ 0.0039).
    struct Case {
        const QColor& colour;
        double r, g, b;
    } cases[] = {
        {TWPalette::connectedPrimary(), 0.10, 0.86, 0.64}, {TWPalette::connectedSecondary(), 0.14, 0.72, 0.98},
        {TWPalette::warningPrimary(), 0.98, 0.66, 0.16},   {TWPalette::warningSecondary(), 0.98, 0.48, 0.18},
        {TWPalette::dangerPrimary(), 0.98, 0.34, 0.40},    {TWPalette::dangerSecondary(), 0.92, 0.22, 0.50},
        {TWPalette::accentCyan(), 0.18, 0.76, 0.98},       {TWPalette::accentIndigo(), 0.38, 0.54, 0.98},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.colour.redF(), c.r, 1e-3);
        EXPECT_NEAR(c.colour.greenF(), c.g, 1e-3);
        EXPECT_NEAR(c.colour.blueF(), c.b, 1e-3);
        // Every palette colour is fully opaque, so an exact compare against 1.0 is used here.
        EXPECT_EQ(c.colour.alphaF(), 1.0);
    }
}

TEST_F(DesignSystemTest, HealthAndStageMappingsShareTheBuiltColours)
{
    // Each case names the colour the lookup must return and, for the gradient, its two stops. Null
    // stops mark the one health with no palette pair, whose gradient fades the secondary colour
    // instead.
    struct HealthCase {
        ProbeHealth health;
        const QColor* colour;
        const QColor* first;
        const QColor* second;
    } healthCases[] = {
        {ProbeHealth::connected, &TWPalette::connectedPrimary(), &TWPalette::connectedPrimary(),
         &TWPalette::connectedSecondary()},
        {ProbeHealth::tcpReadyAuthPending, &TWPalette::warningPrimary(), &TWPalette::warningPrimary(),
         &TWPalette::warningSecondary()},
        {ProbeHealth::probing, &TWPalette::warningPrimary(), &TWPalette::warningPrimary(),
         &TWPalette::warningSecondary()},
        {ProbeHealth::portRefused, &TWPalette::dangerPrimary(), &TWPalette::dangerPrimary(),
         &TWPalette::dangerSecondary()},
        {ProbeHealth::unreachable, &TWPalette::dangerPrimary(), &TWPalette::dangerPrimary(),
         &TWPalette::dangerSecondary()},
        {ProbeHealth::unknown, &TWPalette::secondary(), nullptr, nullptr},
    };
    for (const auto& c : healthCases) {
        // Tags any failure in this pass with the enumerator's name.
        SCOPED_TRACE(std::string(rawValue(c.health)));
        // The very object, not a copy: a lookup builds nothing.
        EXPECT_EQ(&TWPalette::color(c.health), c.colour);
        // Two stops in ObjectMode from (0,0) to (1,1) put the gradient in the filled shape's own
        // unit box, so it runs corner to corner at any size.
        const QGradientStops stops = TWPalette::gradient(c.health).stops();
        ASSERT_EQ(stops.size(), 2);
        EXPECT_EQ(TWPalette::gradient(c.health).coordinateMode(), QGradient::ObjectMode);
        EXPECT_EQ(TWPalette::gradient(c.health).start(), QPointF(0, 0));
        EXPECT_EQ(TWPalette::gradient(c.health).finalStop(), QPointF(1, 1));
        if (c.first) {
            EXPECT_EQ(stops[0].second, *c.first);
            EXPECT_EQ(stops[1].second, *c.second);
        } else {
            // Unknown health uses the secondary colour for both stops, at 0.6 and then 0.4
            // opacity.
            EXPECT_EQ(stops[0].second, TWPalette::withOpacity(TWPalette::secondary(), 0.6));
            EXPECT_EQ(stops[1].second, TWPalette::withOpacity(TWPalette::secondary(), 0.4));
        }
        // Two lookups of one health return the same object, so each gradient is built once and
        // handed out by reference.
        EXPECT_EQ(&TWPalette::gradient(c.health), &TWPalette::gradient(c.health));
    }
    // Probing and auth-pending share one gradient object as well as one colour, both on the
    // warning pair.
    EXPECT_EQ(&TWPalette::gradient(ProbeHealth::probing), &TWPalette::gradient(ProbeHealth::tcpReadyAuthPending));

    struct StageCase {
        DiagnosticStepStatus status;
        const QColor* colour;
    } stageCases[] = {
        {DiagnosticStepStatus::passed, &TWPalette::connectedPrimary()},
        {DiagnosticStepStatus::warning, &TWPalette::warningPrimary()},
        {DiagnosticStepStatus::failed, &TWPalette::dangerPrimary()},
        {DiagnosticStepStatus::pending, &TWPalette::secondary()},
    };
    // Stage lookups keep the same rule: each status returns the very palette object, with pending
    // on the secondary colour.
    for (const auto& c : stageCases)
        EXPECT_EQ(&TWPalette::color(c.status), c.colour) << rawValue(c.status);
}

// --- Icons -------------------------------------------------------------------

TEST_F(DesignSystemTest, EverySymbolIsAGlyphOfTheFont)
{
    // The icon font is loaded first because every later check in this test reads it; the path goes
    // into the failure message.
    ASSERT_TRUE(Symbols::ensureFontLoaded()) << Symbols::fontPath;
    // QRawFont built from the file reads that file's own character map, so a fallback font cannot
    // make a missing glyph pass.
    const QRawFont raw(QString::fromUtf8(Symbols::fontPath), 24);
    ASSERT_TRUE(raw.isValid());
    for (const Symbol symbol : allCases<Symbol>()) {
        const std::string name(rawValue(symbol));
        const char32_t code = Symbols::codepoint(symbol);
        const char32_t chars[1] = {code};
        const QString text = QString::fromUcs4(chars, 1);
        // Either overload may pass. A codepoint above U+FFFF becomes a surrogate pair whose first
        // QChar is not a character on its own, and the uint overload covers that case.
        EXPECT_TRUE(raw.supportsCharacter(text.at(0)) || raw.supportsCharacter(uint(code))) << name;
        const auto glyphs = raw.glyphIndexesForString(text);
        // Exactly one glyph, and not glyph 0, which fonts reserve for the missing-character box.
        ASSERT_EQ(glyphs.size(), 1) << name;
        EXPECT_NE(glyphs[0], 0u) << name;
        // Something is drawn, not an empty square.
        const QImage image = Symbols::pixmap(symbol, 24, Qt::white).toImage();
        // Counts pixels more than half opaque in the 24-pixel white rendering; more than 10 means
        // the glyph leaves real ink.
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(inked, 10) << name;
    }
}

// The names are what the core's tables and the design speak of: one per
// enumerator, in the enum's order, none twice, each a system symbol name.
TEST_F(DesignSystemTest, EverySymbolHasOneName)
{
    // allCases gives the enumerators in the name table's order, and each must sit at its own
    // ordinal, so entry i is Symbol(i).
    const auto symbols = allCases<Symbol>();
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        EXPECT_EQ(symbols[i], static_cast<Symbol>(i)) << "the name table skips or repeats before " << i;
        const std::string_view name = rawValue(symbols[i]);
        // insert returns false for a name already seen, which flags a duplicate.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        // Only lowercase letters, digits and dots are allowed, as in "6.circle".
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789."), std::string_view::npos) << name;
        // Round trip: parsing the name gives back the same enumerator.
        EXPECT_EQ(enumFromRaw<Symbol>(name), symbols[i]) << name;
    }
    // Past the last named enumerator there is no glyph either: an enumerator
    // added without a name would have one.
    EXPECT_EQ(Symbols::codepoint(static_cast<Symbol>(symbols.size())), 0u);
    // Two spot checks pin the spelling: words joined by dots, and a leading digit kept as a digit.
    EXPECT_EQ(rawValue(Symbol::terminalFill), "terminal.fill");
    EXPECT_EQ(rawValue(Symbol::sixCircle), "6.circle");
}

// --- Motion ------------------------------------------------------------------

TEST_F(DesignSystemTest, SpringCurveRunsFromZeroToOneWithTheSpringsOvershoot)
{
    // These two curves differ only in the second argument. At 0.5 the curve must rise above 1
    // before settling; at 1.0 it must never fall.
    const QEasingCurve bouncy = springCurve(0.32, 0.5);
    const QEasingCurve critical = springCurve(0.32, 1.0);
    EXPECT_DOUBLE_EQ(bouncy.valueForProgress(0), 0);
    EXPECT_DOUBLE_EQ(bouncy.valueForProgress(1), 1);
    double peak = 0;
    double previous = 0;
    bool monotone = true;
    // Samples 100 evenly spaced points. The 1e-9 slack lets rounding noise through without hiding
    // a real dip.
    for (int i = 1; i <= 100; ++i) {
        peak = std::max(peak, bouncy.valueForProgress(i / 100.0));
        const double v = critical.valueForProgress(i / 100.0);
        monotone = monotone && v >= previous - 1e-9;
        previous = v;
    }
    // Demands at least five percent overshoot from the 0.5 curve.
    EXPECT_GT(peak, 1.05);
    EXPECT_TRUE(monotone);
    // A stiffer spring settles sooner; the same pair gives the same curve.
    EXPECT_LT(springDurationMs(0.22, 0.78), springDurationMs(0.32, 0.82));
    // Building a curve again from the same pair gives identical values.
    EXPECT_DOUBLE_EQ(springCurve(0.32, 0.5).valueForProgress(0.3), bouncy.valueForProgress(0.3));
    // At its own reported duration the spring is within 0.002 of 1, so springDurationMs ends where
    // the motion has settled. Dividing by 1000 turns milliseconds into seconds.
    EXPECT_NEAR(springValue(0.32, 0.82, springDurationMs(0.32, 0.82) / 1000.0), 1.0, 2e-3);
}

// --- Pieces ------------------------------------------------------------------

TEST_F(DesignSystemTest, CardLayersWithAndWithoutTint)
{
    // Both cards take the same first two arguments; only the third argument, a tint colour,
    // differs, and it adds one background layer.
    ConcentricContentCard plain(18, 16);
    ConcentricContentCard tinted(18, 16, QColor(255, 0, 0, 255));
    EXPECT_EQ(plain.backgroundLayerCount(), 2);
    EXPECT_EQ(tinted.backgroundLayerCount(), 3);
    const QMargins shadow = ConcentricContentCard::shadowMargins();
    const QMargins content = plain.contentLayout()->contentsMargins();
    // The content margins are the shadow margins plus 16 on each checked side, so content never
    // sits under the shadow.
    EXPECT_EQ(content.left() - shadow.left(), 16);
    EXPECT_EQ(content.bottom() - shadow.bottom(), 16);

    for (auto* card : {&plain, &tinted})
        card->resize(320, 140);
    const QColor backdrop(20, 30, 60);
    // Both cards are rendered over the same opaque backdrop so their blended pixels can be
    // compared.
    const QImage plainImage = test::renderWidget(plain, backdrop);
    const QImage tintedImage = test::renderWidget(tinted, backdrop);
    test::keepForGallery(plainImage, "card");
    test::keepForGallery(tintedImage, "card_tinted");
    // Both cards have the same size, so the plain card's glass centre lands on the same point in
    // either image.
    const QPoint centre = plain.glassRect().center().toPoint();
    const QColor a = plainImage.pixelColor(centre);
    const QColor b = tintedImage.pixelColor(centre);
    // The regular material is a translucent dark fill; the tint adds 0.08 of red.
    EXPECT_NEAR(a.red(), 0.78 * 38 + 0.22 * backdrop.red(), 3);
    // The red tint at 0.08 raises red by 0.08 of its headroom to 255. Green, which the tint lacks,
    // keeps 0.92 of its value.
    EXPECT_NEAR(b.red() - a.red(), 0.08 * (255 - a.red()), 3);
    EXPECT_NEAR(b.green(), a.green() * 0.92, 3);
    // The inner border is lighter than the glass beside it and inside the widget.
    const QRectF glass = plain.glassRect();
    // Compares a pixel on the glass's top edge with one 4 pixels below it.
    const QColor border = plainImage.pixelColor(int(glass.center().x()), int(glass.top()));
    const QColor inside = plainImage.pixelColor(int(glass.center().x()), int(glass.top()) + 4);
    EXPECT_GT(border.lightness(), inside.lightness());
    // Half-transparent tint: 0.08 of its own opacity.
    ConcentricContentCard halfTint(18, 16, QColor(255, 0, 0, 128));
    halfTint.resize(320, 140);
    const QColor c = test::renderWidget(halfTint, backdrop).pixelColor(centre);
    EXPECT_NEAR(c.red() - a.red(), 0.04 * (255 - a.red()), 3);
}

TEST_F(DesignSystemTest, ButtonFontPaddingAndColours)
{
    // Each case pairs a style with the expected design-point size and the padding per side. In
    // these rows the style's third flag picks 11.5 points with 11 by 5.5 padding, against 12.5
    // points with 14 by 7.5.
    struct Case {
        LiquidGlassButtonStyle style;
        double points, horizontal, vertical;
    } cases[] = {
        {{false, TWPalette::accentCyan(), false}, 12.5, 14, 7.5},
        {{false, TWPalette::accentCyan(), true}, 11.5, 11, 5.5},
        {{true, TWPalette::accentCyan(), false}, 12.5, 14, 7.5},
        {{true, QColor(Qt::white), true}, 11.5, 11, 5.5},
    };
    for (const auto& c : cases) {
        // The label is the same in every case, so only the style changes the measures.
        LiquidGlassButton button(QStringLiteral("复制命令"), c.style);
        const QFont font = button.labelFont();
        EXPECT_NEAR(designPoints(font), c.points, 1e-6);
        EXPECT_EQ(font.weight(), QFont::DemiBold);
        const QFontMetricsF metrics(font);
        const QMargins shadow = c.style.shadowMargins();
        const QSize hint = button.sizeHint();
        // The size hint minus the shadow margins and the label's advance leaves the padding on
        // both sides. For the first case that is 2 × 14 = 28, within 1 for rounding.
        EXPECT_NEAR(hint.width() - shadow.left() - shadow.right() - metrics.horizontalAdvance(button.text()),
                    2 * c.horizontal, 1.0);
        // The same check runs vertically: for the first case 2 × 7.5 = 15 above the font's line
        // height.
        EXPECT_NEAR(hint.height() - shadow.top() - shadow.bottom() - metrics.height(), 2 * c.vertical, 1.0);
        // Prominent text is white whatever the tint.
        EXPECT_EQ(button.labelColor(), c.style.prominent ? QColor(Qt::white) : TWPalette::primary());
    }

    // A prominent button with an icon and the danger tint is rendered over black, so any fill or
    // shadow shows against zeros.
    LiquidGlassButton prominent(QStringLiteral("运行"), Symbol::playFill, {true, TWPalette::dangerPrimary(), false});
    prominent.resize(prominent.sizeHint());
    const QImage image = test::renderWidget(prominent, QColor(0, 0, 0));
    test::keepForGallery(image, "button_prominent");
    // Near the leading end, inside the capsule and left of the icon: the tint itself.
    const QRectF capsule = prominent.capsuleRect();
    // Half the capsule's height in from the left edge is where the round end reaches full height,
    // and 3 below the top stays inside the fill. dangerPrimary is 0.98, 0.34, 0.40, about 250, 87,
    // 102, so red near 235 and green under 130 leave room for blending.
    const QColor fill = image.pixelColor(int(capsule.left() + capsule.height() / 2), int(capsule.top() + 3));
    EXPECT_NEAR(fill.red(), 235, 25);
    EXPECT_LT(fill.green(), 130);
    // The shadow stays inside the widget: the corners are untouched.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 0));

    LiquidGlassButton glass(QStringLiteral("刷新"), Symbol::arrowClockwise, {false, TWPalette::accentCyan(), true});
    glass.resize(glass.sizeHint());
    // Kept for the gallery only; no pixel is checked.
    test::keepForGallery(test::renderWidget(glass, QColor(20, 30, 60)), "button_glass");
}

TEST_F(DesignSystemTest, ButtonPressScalesOnASpringAndComesBack)
{
    // The button is shown so its animation can run. The signals are emitted directly, so the test
    // covers only the reaction to pressed and released.
    LiquidGlassButton button(QStringLiteral("探测"), {false, TWPalette::accentCyan(), false});
    button.resize(button.sizeHint());
    button.show();
    emit button.pressed();
    // Thresholds of 0.99 and 0.01 accept a curve that ends close to its target, each within 5
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return button.pressProgress() > 0.99; }, 5000));
    emit button.released();
    EXPECT_TRUE(QTest::qWaitFor([&] { return button.pressProgress() < 0.01; }, 5000));
}

TEST_F(DesignSystemTest, BadgeWithAndWithoutSymbolKeepsItsPadding)
{
    GlassBadgePill withIcon(QStringLiteral("P2P 直连"), Symbol::boltFill, TWPalette::connectedPrimary());
    // Same label and tint; std::nullopt leaves out the symbol.
    GlassBadgePill textOnly(QStringLiteral("P2P 直连"), std::nullopt, TWPalette::connectedPrimary());
    const QFontMetricsF metrics(textOnly.textFont());
    EXPECT_NEAR(designPoints(textOnly.textFont()), 11, 1e-6);
    // Text only, the badge is 20 wider and 9 taller than its text, which is 10 and 4.5 per side.
    EXPECT_NEAR(textOnly.sizeHint().width() - metrics.horizontalAdvance(textOnly.text()), 20, 1.0);
    EXPECT_NEAR(textOnly.sizeHint().height() - metrics.height(), 9, 1.0);
    // The icon adds 10.5 + 5 = 15.5 to the width.
    EXPECT_NEAR(withIcon.sizeHint().width() - textOnly.sizeHint().width(), 10.5 + 5, 1.0);

    withIcon.resize(withIcon.sizeHint());
    const QImage image = test::renderWidget(withIcon, QColor(0, 0, 0));
    test::keepForGallery(image, "badge");
    // The capsule's middle at its leading end: tint at 0.14 over black.
    const QColor fill = image.pixelColor(int(withIcon.height() / 2.0), 3);
    // connectedPrimary's green is 0.86 × 255 ≈ 219, so 0.14 of it over black is about 31, within
    // 6.
    EXPECT_NEAR(fill.green(), 0.14 * TWPalette::connectedPrimary().green(), 6);
}

TEST_F(DesignSystemTest, TileShrinksItsValueToFourFifthsThenCuts)
{
    MetricReadoutTile tile(QStringLiteral("CPU"), QStringLiteral("23.4%"), QStringLiteral("8 核"), Symbol::cpu,
                           TWPalette::accentCyan());
    // The value font is 22 design points and bold.
    EXPECT_NEAR(designPoints(tile.valueFont()), 22, 1e-6);
    EXPECT_EQ(tile.valueFont().weight(), QFont::Bold);
    EXPECT_EQ(tile.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    tile.resize(200, tile.sizeHint().height());
    // At 200 wide the short value fits, so it is not scaled.
    EXPECT_DOUBLE_EQ(tile.valueScale(), 1.0);
    test::keepForGallery(test::renderWidget(tile, QColor(20, 30, 60)), "tile");

    const QFontMetricsF metrics(tile.valueFont());
    const QString longValue = QStringLiteral("421.5 / 930.0 GB");
    tile.setValue(longValue);
    const double needed = metrics.horizontalAdvance(longValue);
    // The checks treat 28 as the width besides the value text. If needed is 200, the tile is 180 +
    // 28 = 208 wide and the scale is 180 / 200 = 0.9.
    tile.resize(int(needed * 0.9) + 28, tile.height());
    EXPECT_NEAR(tile.valueScale(), (tile.width() - 28) / needed, 1e-6);
    // At half the needed width the scale stops at minimumValueScale instead of following the ratio
    // down to 0.5.
    tile.resize(int(needed * 0.5) + 28, tile.height());
    EXPECT_DOUBLE_EQ(tile.valueScale(), MetricReadoutTile::minimumValueScale);
    test::keepForGallery(test::renderWidget(tile, QColor(20, 30, 60)), "tile_cut");
}

TEST_F(DesignSystemTest, StillDotIsAnEighteenPointSquareWithOnlyTheDot)
{
    // Built with false, so the dot starts still.
    LivePulseDot dot(TWPalette::connectedPrimary(), false);
    EXPECT_EQ(dot.size(), QSize(18, 18));
    EXPECT_EQ(dot.sizeHint(), QSize(18, 18));
    const QImage image = test::renderWidget(dot);
    test::keepForGallery(image.scaled(72, 72), "dot_still");
    // Pixel (9, 9) is the square's centre: fully opaque and in the dot's colour.
    const QColor centre = image.pixelColor(9, 9);
    EXPECT_EQ(centre.alpha(), 255);
    EXPECT_NEAR(centre.green(), TWPalette::connectedPrimary().green(), 2);
    // Beyond the 8-point dot only its faint glow; no halo.
    EXPECT_LT(image.pixelColor(9, 16).alpha(), 40);
    EXPECT_LT(image.pixelColor(16, 9).alpha(), 40);
    // The square's corner stays fully transparent.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_FALSE(dot.isPulsing());
}

TEST_F(DesignSystemTest, DotFollowsItsFlagAfterComingOnScreen)
{
    QWidget host;
    // Parented to the host, so its visibility follows the host's show and hide.
    auto* dot = new LivePulseDot(TWPalette::warningPrimary(), false, &host);
    host.show();
    EXPECT_FALSE(dot->isPulsing());
    // Setting the flag while shown starts the pulse at once; the wait confirms the halo actually
    // advances.
    dot->setAnimating(true);
    EXPECT_TRUE(dot->isPulsing());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dot->haloProgress() > 0.05; }, 5000));
    // Hiding stops the pulse and showing restarts it with the flag unchanged; clearing the flag
    // stops it while still shown.
    host.hide();
    EXPECT_FALSE(dot->isPulsing());
    host.show();
    EXPECT_TRUE(dot->isPulsing());
    dot->setAnimating(false);
    EXPECT_FALSE(dot->isPulsing());
    // A dot animating from the start pulses once shown, not before.
    LivePulseDot live(TWPalette::connectedPrimary(), true);
    EXPECT_FALSE(live.isPulsing());
    live.show();
    EXPECT_TRUE(live.isPulsing());
}

// Pictures of one size side by side over a background, for the gallery.
QImage strip(const std::vector<QImage>& pictures, const QColor& background)
{
    // An empty list gives a null image; otherwise every picture is taken to be the size of the
    // first.
    if (pictures.empty())
        return {};
    const QSize size = pictures.front().size();
    // Three 18 by 18 frames make a 54 by 18 strip.
    QImage image(size.width() * int(pictures.size()), size.height(), QImage::Format_ARGB32_Premultiplied);
    // Filling first puts the background behind any transparent part of a picture.
    image.fill(background);
    QPainter painter(&image);
    for (std::size_t index = 0; index < pictures.size(); ++index)
        painter.drawImage(int(index) * size.width(), 0, pictures[index]);
    return image;
}

// The halo's steps: each begins when the eased curve comes nearer it than the
// step before, quickly while the halo spreads and seldom as it eases out; a
// pulsing dot repaints only when its step changes, and every repaint shows a
// picture unlike the one before.
TEST_F(DesignSystemTest, PulseDotPaintsOnlyFramesThatDiffer)
{
    // stepStarts holds haloSteps + 1 start times from 0. Each must rise, stay under periodMs, and
    // agree with stepAt at its own start and one millisecond before.
    const auto& starts = LivePulseDot::stepStarts();
    EXPECT_EQ(starts.front(), 0);
    for (int step = 1; step <= LivePulseDot::haloSteps; ++step) {
        SCOPED_TRACE(step);
        EXPECT_GT(starts[step], starts[step - 1]);
        EXPECT_LT(starts[step], LivePulseDot::periodMs);
        EXPECT_EQ(LivePulseDot::stepAt(starts[step]), step);
        EXPECT_EQ(LivePulseDot::stepAt(starts[step] - 1), step - 1);
    }
    // Ease-out: the first step is the shortest, the last the longest.
    EXPECT_LT(starts[1] - starts[0], starts[LivePulseDot::haloSteps] - starts[LivePulseDot::haloSteps - 1]);
    // The last step lasts more than a tenth of the period: the slow tail of the ease-out.
    EXPECT_GT(LivePulseDot::periodMs - starts[LivePulseDot::haloSteps], LivePulseDot::periodMs / 10);
    // The period's final millisecond still belongs to the last step.
    EXPECT_EQ(LivePulseDot::stepAt(LivePulseDot::periodMs - 1), LivePulseDot::haloSteps);

    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* dot = new LivePulseDot(TWPalette::connectedPrimary(), true);
    column->addWidget(dot);
    window.show();
    // Delivers the show and layout events, so the dot is on screen before the filter starts
    // recording.
    test::deliverPendingEvents();

    // Records the halo progress and an offscreen picture at each real paint. The rendering flag
    // keeps the paints caused by the capture itself from being recorded.
    struct Frames : QObject {
        LivePulseDot* dot = nullptr;
        bool rendering = false;
        std::vector<double> progress;
        std::vector<QImage> pictures;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (watched == dot && event->type() == QEvent::Paint && !rendering) {
                progress.push_back(dot->haloProgress());
                rendering = true;
                pictures.push_back(test::renderWidget(*dot));
                rendering = false;
            }
            // Returning false lets every paint reach the dot.
            return false;
        }
    } frames;
    frames.dot = dot;
    dot->installEventFilter(&frames);
    // A whole period: the halo spreads, clears and starts again small.
    const auto wrapped = [&] {
        const auto& seen = frames.progress;
        return seen.size() >= 2 && seen.back() == 0 && *std::max_element(seen.begin(), seen.end()) > 0.5;
    };
    // spinUntil runs the event loop for up to 20 seconds until the period wraps.
    ASSERT_TRUE(test::spinUntil(wrapped, 20000));
    // The filter comes off before the checks, so no further paints add frames.
    dot->removeEventFilter(&frames);
    for (std::size_t frame = 1; frame < frames.progress.size(); ++frame) {
        SCOPED_TRACE(frame);
        // Neither the progress nor the picture may repeat between consecutive frames.
        EXPECT_NE(frames.progress[frame], frames.progress[frame - 1]);
        EXPECT_NE(frames.pictures[frame], frames.pictures[frame - 1]);
    }
    // At most one paint per step and the new start, however late the timers come.
    EXPECT_LE(frames.progress.size(), std::size_t(LivePulseDot::haloSteps + 2));
    // Each frame is scaled to 72 pixels square in the strip.
    test::keepForGallery(strip(frames.pictures, QColor(20, 30, 60)).scaled(frames.pictures.size() * 72, 72), "dot_steps");
    // The large, clear halo is the still dot.
    LivePulseDot still(TWPalette::connectedPrimary(), false);
    // The frame before the final restart at 0 must match a still dot pixel for pixel.
    EXPECT_EQ(test::renderWidget(still), frames.pictures[frames.progress.size() - 2])
        << "the step before the new start is the clear halo";
}

// Each frame of a roll moves or fades the texts on screen: none repeats the
// one before, and the roll paints nothing before its first move.
TEST_F(DesignSystemTest, EveryFrameOfARollDiffersFromTheOneBefore)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* tile = new MetricReadoutTile(QStringLiteral("实时 RTT 延迟"), QStringLiteral("12.4 ms"),
                                       QStringLiteral("TCP"), Symbol::speedometer, TWPalette::accentCyan());
    column->addWidget(tile);
    window.resize(320, tile->sizeHint().height() + 40);
    window.show();
    test::deliverPendingEvents();
    // The old value at rest is rendered before the filter is installed, so it is not among the
    // frames.
    const QImage before = test::renderWidget(*tile);

    struct Frames : QObject {
        MetricReadoutTile* tile = nullptr;
        bool rendering = false;
        std::vector<QImage> pictures;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (watched == tile && event->type() == QEvent::Paint && !rendering) {
                rendering = true;
                pictures.push_back(test::renderWidget(*tile));
                rendering = false;
            }
            return false;
        }
    } frames;
    frames.tile = tile;
    tile->installEventFilter(&frames);
    // A new value on a shown tile that already shows a figure starts a roll at once.
    tile->setValue(QStringLiteral("13.1 ms"));
    ASSERT_TRUE(tile->isRolling());
    test::deliverPendingEvents();
    ASSERT_TRUE(test::spinUntil([&] { return !tile->isRolling(); }));
    // Events are delivered again after the roll, so the final paint at rest is captured.
    test::deliverPendingEvents();
    tile->removeEventFilter(&frames);
    ASSERT_GE(frames.pictures.size(), 2u);
    // Even the first captured frame differs from the resting picture of the old value.
    EXPECT_NE(frames.pictures.front(), before);
    for (std::size_t frame = 1; frame < frames.pictures.size(); ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_NE(frames.pictures[frame], frames.pictures[frame - 1]);
    }
    test::keepForGallery(strip(frames.pictures, QColor(20, 30, 60)), "tile_roll");
    // The last frame is the new value standing still.
    MetricReadoutTile still(QStringLiteral("实时 RTT 延迟"), QStringLiteral("13.1 ms"), QStringLiteral("TCP"),
                            Symbol::speedometer, TWPalette::accentCyan());
    // Given the same size, the two pictures can match pixel for pixel.
    still.resize(tile->size());
    EXPECT_EQ(frames.pictures.back(), test::renderWidget(still));
}

// A still tile paints nothing; a change repaints the row it changes, and a
// roll only the part of the value's row its two texts cover.
TEST_F(DesignSystemTest, TileRepaintsOnlyTheRowThatChanges)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* tile = new MetricReadoutTile(QStringLiteral("实时 RTT 延迟"), QStringLiteral("--"), QStringLiteral("等待 TCP 响应"),
                                       Symbol::speedometer, TWPalette::accentCyan());
    column->addWidget(tile);
    window.resize(320, tile->sizeHint().height() + 40);
    window.show();
    test::deliverPendingEvents();
    // Records paints on the window. The within check passes only if every recorded paint lies
    // inside the given part of the tile, placed by areaOf.
    test::PaintRecorder paints(window);
    const auto within = [&](const QRect& part) { return paints.paintedOnlyWithin(paints.areaOf(*tile, part)); };

    // The first figure replaces the dash at once: nothing to count from.
    tile->setValue(QStringLiteral("12.4 ms"));
    EXPECT_FALSE(tile->isRolling());
    test::deliverPendingEvents();
    EXPECT_FALSE(paints.painted().isEmpty());
    EXPECT_TRUE(within(tile->valueRow()));

    // A new figure rolls in, painting the texts' part of the row only.
    paints.clear();
    // The text area of 12.4 ms. During the roll the area covers both the old and new texts, so it
    // contains the old area yet stays under half the row.
    const QRect before = tile->valueTextRect();
    tile->setValue(QStringLiteral("13.1 ms"));
    EXPECT_TRUE(tile->isRolling());
    const QRect rolling = tile->valueTextRect();
    EXPECT_TRUE(rolling.contains(before));
    EXPECT_LT(rolling.width(), tile->valueRow().width() / 2);
    ASSERT_TRUE(test::spinUntil([&] { return !tile->isRolling(); }));
    test::deliverPendingEvents();
    // More than one paint shows the roll was drawn in steps.
    EXPECT_GT(paints.paintsOf(tile), 1);
    EXPECT_TRUE(within(rolling));

    struct Case {
        const char* what;
        std::function<void()> change;
        QRect row;
    };
    // Each change is paired with the row it should repaint. The unchanged value must paint
    // nothing, which a null rect marks.
    const Case cases[] = {
        {"subtitle", [&] { tile->setSubtitle(QStringLiteral("均值 13.0 ms")); }, tile->subtitleRow()},
        {"title", [&] { tile->setTitle(QStringLiteral("延迟")); }, tile->headerRow()},
        {"accent", [&] { tile->setAccent(TWPalette::accentIndigo()); }, tile->headerRow()},
        {"unchanged value", [&] { tile->setValue(QStringLiteral("13.1 ms")); }, QRect()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        paints.clear();
        c.change();
        test::deliverPendingEvents();
        EXPECT_FALSE(tile->isRolling());
        // A null row expects no paint at all; any other row expects some.
        EXPECT_EQ(paints.painted().isEmpty(), c.row.isNull());
        EXPECT_TRUE(within(c.row));
    }
}

// A minimised window keeps its widgets "visible"; nothing in it may keep a timer running.
TEST_F(DesignSystemTest, TileAndDotRestWhileTheirWindowIsMinimised)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* tile = new MetricReadoutTile(QStringLiteral("延迟"), QStringLiteral("12ms"), QStringLiteral("TCP"), Symbol::boltFill,
                                       TWPalette::accentCyan());
    auto* dot = new LivePulseDot(TWPalette::connectedPrimary(), true);
    column->addWidget(tile);
    column->addWidget(dot);
    window.show();
    // Shown normally, the dot pulses and a value change rolls.
    EXPECT_TRUE(dot->isPulsing());
    tile->setValue(QStringLiteral("14ms"));
    EXPECT_TRUE(tile->isRolling());
    // Waits for the first roll to end, so the next change starts from rest.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tile->isRolling(); }, 10000));

    // While minimised the dot stops, and a new value is taken at once without rolling.
    window.showMinimized();
    EXPECT_FALSE(dot->isPulsing());
    tile->setValue(QStringLiteral("15ms"));
    EXPECT_FALSE(tile->isRolling());
    EXPECT_EQ(tile->value(), QStringLiteral("15ms"));

    // Restoring the window brings back both the pulse and the roll.
    window.showNormal();
    EXPECT_TRUE(dot->isPulsing());
    tile->setValue(QStringLiteral("16ms"));
    EXPECT_TRUE(tile->isRolling());
}

} // namespace
} // namespace tw
