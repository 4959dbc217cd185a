#pragma once

// The design's measures, in points (logical pixels at scale 1). Views take
// their spacing, insets and card shapes from here, never from literals, so a
// step of the scale changes everywhere at once.
//
//   layout->setSpacing(Spacing::regular);
//   auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, parent);

namespace tw {

// Gaps between the items of a layout, smallest first.
namespace Spacing {
inline constexpr int none = 0;
// Rows of one list that almost touch.
inline constexpr int hairline = 1;
// Lines of one text block.
inline constexpr int line = 2;
// A title over its caption.
inline constexpr int caption = 3;
// A caption over its field; a glyph beside a short text.
inline constexpr int label = 4;
// A spinner beside its text.
inline constexpr int glyph = 5;
inline constexpr int tight = 6;
// A cell's symbol beside its two lines.
inline constexpr int cell = 7;
inline constexpr int compact = 8;
// The brand mark beside its name.
inline constexpr int brand = 9;
inline constexpr int regular = 10;
inline constexpr int relaxed = 12;
// Groups inside one card.
inline constexpr int group = 14;
inline constexpr int wide = 16;
// Cards of one tab.
inline constexpr int cards = 18;
} // namespace Spacing

// Insets of a container from its content, on every edge.
namespace Padding {
inline constexpr int none = 0;
// Above and below a line that sits in a row of taller items.
inline constexpr int thin = 3;
inline constexpr int small = 4;
// Above and below a capsule's text.
inline constexpr int capsule = 6;
// Above and below a text row in a box.
inline constexpr int row = 8;
inline constexpr int chip = 9;
inline constexpr int cell = 10;
inline constexpr int tile = 11;
inline constexpr int panel = 12;
inline constexpr int box = 13;
inline constexpr int tileLarge = 14;
inline constexpr int popover = 16;
inline constexpr int sheet = 20;
// A tab's content inside the scroll area.
inline constexpr int tab = 22;
// Above and below an empty state's message.
inline constexpr int emptyState = 36;
} // namespace Padding

// The corner radius and inner padding of a content card.
struct CardShape {
    double cornerRadius;
    double padding;

    // A card beside or below others in a tab.
    static const CardShape section;
    // A tab's leading card, a placeholder or a full-width card.
    static const CardShape major;
    // The telemetry tab's hero card.
    static const CardShape hero;
    // A warning banner inside a card's column.
    static const CardShape banner;
};

inline constexpr CardShape CardShape::section{18, 16};
inline constexpr CardShape CardShape::major{20, 18};
inline constexpr CardShape CardShape::hero{22, 20};
inline constexpr CardShape CardShape::banner{16, 14};

} // namespace tw
