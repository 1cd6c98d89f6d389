// Which desktop session Parloo runs in, decided from the environment at
// start-up, and the back ends that choice brings.
#pragma once

#include <string>

#include "datadir.h"

namespace parloo {

enum class SessionKind { X11, Wayland };

struct SessionChoice {
  SessionKind kind = SessionKind::X11;
  // The variable that decided, as NAME=value; empty when none did.
  std::string because;
};

// Wayland when WAYLAND_DISPLAY is set (not empty) or XDG_SESSION_TYPE is
// "wayland"; X11 otherwise, which is also what an unknown session gets.
SessionChoice choose_session(const EnvLookup& env = process_env);

// The one start-up line, without its "[platform]" tag, saying which key
// source the session gets and why.
std::string describe_session(const SessionChoice& choice);

}  // namespace parloo
