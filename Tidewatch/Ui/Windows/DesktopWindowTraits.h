#pragma once

// What the floating windows (the HUD, the popovers) ask of an X11 desktop
// beyond what Qt's window flags say:
//
// - Translucent corners need a compositing manager. Without one (no owner of
//   _NET_WM_CM_S<screen>), a window's transparent pixels show black, so such
//   windows are cut to their rounded outline with a shape mask instead.
// - The HUD is on every workspace (_NET_WM_STATE_STICKY, _NET_WM_DESKTOP all).
//
// Off X11 (Wayland compositors always blend; the offscreen platform draws into
// images) translucency counts as available and stickiness is left to the shell.

#include <QPainterPath>
#include <QSize>

#include <functional>

class QWidget;

namespace tw::DesktopWindowTraits {

// Whether translucent windows blend with what is beneath them right now.
bool translucencyAvailable();

// Asks the window manager to show the window on every workspace; call right
// after each show() (a window manager forgets the state of a withdrawn window).
void setOnAllWorkspaces(QWidget* window);

// From now on, each time window is shown or resized: cut it to outline(size)
// while translucency is unavailable, and leave it whole while it is.
// translucency is asked at each show; none means translucencyAvailable().
void keepOutlineMask(QWidget* window, std::function<QPainterPath(QSize)> outline,
                     std::function<bool()> translucency = {});

} // namespace tw::DesktopWindowTraits
