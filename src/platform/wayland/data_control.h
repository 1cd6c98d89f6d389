// The clipboard through a data-control protocol (ext-data-control-v1, else
// wlr-data-control-unstable-v1): read the selection in every format, offer
// our own content, and learn when someone else takes the selection.
// Event thread only (see Connection::call).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paste/clipboard.h"
#include "platform/wayland/wayland_client.h"

namespace parloo::desktop::wayland {

class DataControl {
 public:
  virtual ~DataControl() = default;
  // The protocol in use, e.g. "ext_data_control_manager_v1".
  virtual const char* protocol() const = 0;
  // False once the compositor ended the device (seat gone).
  virtual bool usable() const = 0;
  // The selection's MIME types (empty: no selection) and a serial that
  // changes with every selection event.
  virtual std::vector<std::string> selection_types() const = 0;
  virtual uint64_t selection_serial() const = 0;
  // Asks the selection's owner to write `type` into fd (we close our copy);
  // false when the selection changed since `serial`.
  virtual bool receive(uint64_t serial, const std::string& type, int fd) = 0;
  // Offers the formats as the selection (none: clears it). Returns a mark.
  virtual uint64_t offer(const std::vector<ClipboardFormat>& formats) = 0;
  // True while the offer named by mark is still the selection.
  virtual bool holds(uint64_t mark) const = 0;
  // Called with an offer's mark each time a client asks for its content.
  std::function<void(uint64_t)> on_request;
};

// ext-data-control-v1 where offered, else the wlr protocol; nullptr when the
// compositor has neither (or no seat).
std::unique_ptr<DataControl> make_data_control(Connection& connection);

}  // namespace parloo::desktop::wayland
