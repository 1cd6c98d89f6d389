// How any module tells the pages something, without knowing the windows or
// the application state: the event emitter the desktop shell supplies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace parloo {

// Receives events for the pages: name, target window label ("main",
// "overlay", or "" for every window), payload as JSON text.
using EventEmitter =
    std::function<void(std::string_view event, std::string_view window, const std::string& payload)>;

}  // namespace parloo
