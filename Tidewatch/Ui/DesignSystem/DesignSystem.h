#pragma once

// The design kit every view of Tidewatch draws with. Include this one header.
//
// Colours      TWPalette: the eight design colours, health/stage colours and
//              gradients. Never mix a health colour of your own.
// Measures     Spacing, Padding and CardShape (Metrics.h): every gap, inset and
//              card shape of a view; no literal spacing in views.
// Pieces       ConcentricContentCard (a section on glass; add widgets to
//              contentLayout()), LiquidGlassButton + LiquidGlassButtonStyle (every
//              button), LivePulseDot, GlassBadgePill, MetricReadoutTile,
//              RoundedPanel (every plain rounded rectangle behind widgets),
//              SymbolView (one glyph), ElidedLabel (one line cut with "…"; or a
//              block of a fixed number of lines), TextLabel (the QLabel every
//              view's text is: plain, and no long text widens it). Small
//              pieces take plain values, never the store: create them once and
//              update them in place with their setters (each ignores an equal value).
// Controls     ToggleSwitch (every toggle; a QCheckBox), BusySpinner (every
//              indeterminate progress), GlassMenuButton (every menu button; a
//              QToolButton). Scroll bars, combo boxes (the picker) and line-edit
//              fields take the kit's look from KitStyle by themselves.
// Layouts      FlowLayout (rows of buttons that wrap), AdaptiveGridLayout (tile
//              grids whose column count follows their width).
// Places       A button never moves into the place of another: ButtonSlot holds
//              the buttons that stand in for each other at one place of the
//              size of the largest; keepRoomWhenHidden() keeps a widget's room
//              while it is hidden.
// Icons        Symbols::icon / pixmap / draw take a Symbol (Symbol::docOnDoc
//              for the system symbol "doc.on.doc"); a new one goes into the enum
//              and the codepoint table in Symbols.cpp (the build fails without).
// Fonts        DarkLook::designFont(points, weight, design): design sizes are
//              logical pixels at scale 1 (12.5 pt = 12.5 px).
// Motion       springCurve(response, damping) + springDurationMs(...) for every
//              spring of the design.
// Outside text PlainText (PlainText.h): labels, tooltips, button and menu
//              texts and titles that may hold text the program did not write
//              show it as its characters; the kit's pieces follow it themselves.
// Glass        Glass::fillMaterial / strokeInner / drawShadow for views that paint
//              their own capsules (shadows come from a pixmap cache; never use a
//              QGraphicsEffect on something that repaints).
//
// Pieces that cast a shadow reserve room for it inside their rectangle
// (shadowMargins()), so neighbours in a layout do not cut it off.

#include "Ui/DesignSystem/AdaptiveGridLayout.h"
#include "Ui/DesignSystem/BusySpinner.h"
#include "Ui/DesignSystem/ButtonSlot.h"
#include "Ui/DesignSystem/ConcentricContentCard.h"
#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/DesignSystem/ElidedLabel.h"
#include "Ui/DesignSystem/FlowLayout.h"
#include "Ui/DesignSystem/GlassBadgePill.h"
#include "Ui/DesignSystem/GlassMenuButton.h"
#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/LiquidGlassButton.h"
#include "Ui/DesignSystem/LivePulseDot.h"
#include "Ui/DesignSystem/Metrics.h"
#include "Ui/DesignSystem/MetricReadoutTile.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/DesignSystem/RoundedPanel.h"
#include "Ui/DesignSystem/SpringAnimation.h"
#include "Ui/DesignSystem/SymbolView.h"
#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/DesignSystem/TextLabel.h"
#include "Ui/DesignSystem/ToggleSwitch.h"
