#include "platform/x11/x11_errors.h"

#include <mutex>
#include <unordered_map>

// The extension hooks (XESetError) and the wire error record live here.
#include <X11/Xlibint.h>

// Xlib defines Status, Bool, min and max as macros; this code means its own.
#undef Status
#undef Bool
#undef min
#undef max

namespace parloo::desktop {

namespace {

// The first error code per connection since it was last taken. The hook runs
// under the connection's own lock, on whichever thread reads the reply; it
// only touches this table.
std::mutex& errors_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<Display*, int>& kept_errors() {
  static auto* errors = new std::unordered_map<Display*, int>();
  return *errors;
}

int keep_error(Display* display, xError* error, XExtCodes*, int* handled) {
  {
    std::lock_guard lock(errors_mutex());
    auto found = kept_errors().find(display);
    if (found != kept_errors().end() && found->second == 0) found->second = error->errorCode;
  }
  *handled = 0;
  return 1;  // consumed: the process-wide handler never sees it
}

int forget_connection(Display* display, XExtCodes*) {
  std::lock_guard lock(errors_mutex());
  kept_errors().erase(display);
  return 0;
}

}  // namespace

void keep_x_errors(Display* display) {
  {
    std::lock_guard lock(errors_mutex());
    if (!kept_errors().emplace(display, 0).second) return;  // already kept
  }
  // An extension record of our own on this connection carries the hooks;
  // Xlib frees it with the connection.
  XExtCodes* codes = XAddExtension(display);
  if (!codes) return;
  XESetError(display, codes->extension, keep_error);
  XESetCloseDisplay(display, codes->extension, forget_connection);
}

int take_x_error(Display* display) {
  XSync(display, False);
  std::lock_guard lock(errors_mutex());
  auto found = kept_errors().find(display);
  if (found == kept_errors().end()) return 0;
  int code = found->second;
  found->second = 0;
  return code;
}

}  // namespace parloo::desktop
