// The overlay as a wlr layer-shell surface (gtk-layer-shell): above every
// window, covering one output, never taking the keyboard.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "platform/wayland/sway_ipc.h"

namespace parloo::desktop::wayland {

// Turns the not yet mapped window into an overlay-layer surface anchored to
// all edges of its output; false when the compositor offers no layer shell
// (the window is left a plain toplevel).
bool make_layer_overlay(GtkWindow* window);

// Puts the surface on the monitor with exactly this area, or lets the
// compositor choose when there is none (or no area is known).
void put_layer_overlay_on(GtkWindow* window, const std::optional<OutputArea>& area);

}  // namespace parloo::desktop::wayland
