#include "platform/wayland/data_control.h"

#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <map>

#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace parloo::desktop::wayland {

namespace {

// Readers of our content get this long to take it.
constexpr std::chrono::milliseconds kServeLimit{5000};

// The two protocols are the same requests and events under two prefixes.
#define PARLOO_DATA_CONTROL(Name, prefix, global_name)                                                        \
  struct Name {                                                                                               \
    using Manager = prefix##_manager_v1;                                                                      \
    using Device = prefix##_device_v1;                                                                        \
    using Source = prefix##_source_v1;                                                                        \
    using Offer = prefix##_offer_v1;                                                                          \
    using DeviceListener = prefix##_device_v1_listener;                                                       \
    using SourceListener = prefix##_source_v1_listener;                                                       \
    using OfferListener = prefix##_offer_v1_listener;                                                         \
    static constexpr const char* kGlobal = global_name;                                                       \
    static const wl_interface* manager_interface() { return &prefix##_manager_v1_interface; }                \
    static Device* get_device(Manager* m, wl_seat* s) { return prefix##_manager_v1_get_data_device(m, s); }   \
    static Source* create_source(Manager* m) { return prefix##_manager_v1_create_data_source(m); }            \
    static void set_selection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }              \
    static void listen(Device* d, const DeviceListener* l, void* data) { prefix##_device_v1_add_listener(d, l, data); } \
    static void listen(Source* s, const SourceListener* l, void* data) { prefix##_source_v1_add_listener(s, l, data); } \
    static void listen(Offer* o, const OfferListener* l, void* data) { prefix##_offer_v1_add_listener(o, l, data); }    \
    static void offer_type(Source* s, const char* type) { prefix##_source_v1_offer(s, type); }                \
    static void receive(Offer* o, const char* type, int fd) { prefix##_offer_v1_receive(o, type, fd); }       \
    static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                                        \
    static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                                          \
    static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                                        \
    static void destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                                      \
  };

PARLOO_DATA_CONTROL(ExtProtocol, ext_data_control, "ext_data_control_manager_v1")
PARLOO_DATA_CONTROL(WlrProtocol, zwlr_data_control, "zwlr_data_control_manager_v1")
#undef PARLOO_DATA_CONTROL

template <class P>
class DataControlOf : public DataControl {
 public:
  DataControlOf(Connection& connection, typename P::Manager* manager)
      : connection_(connection), manager_(manager) {
    device_ = P::get_device(manager_, connection.seat());
    P::listen(device_, &kDeviceListener, this);
  }
  ~DataControlOf() override {
    for (auto& [offer, types] : offers_) P::destroy(offer);
    for (auto& [source, owned] : sources_) P::destroy(source);
    P::destroy(device_);
    P::destroy(manager_);
  }

  const char* protocol() const override { return P::kGlobal; }
  bool usable() const override { return !finished_; }

  std::vector<std::string> selection_types() const override {
    if (!selection_) return {};
    auto found = offers_.find(selection_);
    return found == offers_.end() ? std::vector<std::string>{} : found->second;
  }
  uint64_t selection_serial() const override { return serial_; }

  bool receive(uint64_t serial, const std::string& type, int fd) override {
    if (serial != serial_ || !selection_) {
      ::close(fd);
      return false;
    }
    P::receive(selection_, type.c_str(), fd);
    wl_display_flush(connection_.display());
    ::close(fd);
    return true;
  }

  uint64_t offer(const std::vector<ClipboardFormat>& formats) override {
    const uint64_t mark = ++marks_;
    if (formats.empty()) {
      P::set_selection(device_, nullptr);
      current_ = nullptr;
      current_mark_ = mark;
      return mark;
    }
    typename P::Source* source = P::create_source(manager_);
    Owned owned;
    for (const auto& format : formats) {
      if (owned.data.emplace(format.name, std::make_shared<const std::string>(format.data)).second) {
        P::offer_type(source, format.name.c_str());
      }
    }
    sources_[source] = std::move(owned);
    P::listen(source, &kSourceListener, this);
    P::set_selection(device_, source);
    current_ = source;
    current_mark_ = mark;
    return mark;
  }

  bool holds(uint64_t mark) const override {
    return mark == current_mark_ && (current_ == nullptr || sources_.count(current_) == 1);
  }

 private:
  struct Owned {
    std::map<std::string, std::shared_ptr<const std::string>> data;
  };

  static void on_offer_type(void* data, typename P::Offer* offer, const char* type) {
    static_cast<DataControlOf*>(data)->offers_[offer].push_back(type);
  }
  static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlOf*>(data);
    self->offers_[offer];
    P::listen(offer, &kOfferListener, self);
  }
  static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlOf*>(data);
    // Every offer but the new selection is done with.
    for (auto it = self->offers_.begin(); it != self->offers_.end();) {
      if (it->first != offer) {
        P::destroy(it->first);
        it = self->offers_.erase(it);
      } else {
        ++it;
      }
    }
    self->selection_ = offer;
    ++self->serial_;
  }
  static void on_finished(void* data, typename P::Device*) { static_cast<DataControlOf*>(data)->finished_ = true; }
  static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlOf*>(data);
    if (offer && offer != self->selection_) {
      P::destroy(offer);
      self->offers_.erase(offer);
    }
  }
  static void on_send(void* data, typename P::Source* source, const char* type, int32_t fd) {
    auto* self = static_cast<DataControlOf*>(data);
    auto owned = self->sources_.find(source);
    if (owned == self->sources_.end()) {
      ::close(fd);
      return;
    }
    auto format = owned->second.data.find(type);
    if (format == owned->second.data.end()) {
      ::close(fd);
      return;
    }
    self->connection_.serve(fd, format->second, kServeLimit);
  }
  static void on_cancelled(void* data, typename P::Source* source) {
    auto* self = static_cast<DataControlOf*>(data);
    self->sources_.erase(source);
    P::destroy(source);
  }

  static constexpr typename P::OfferListener kOfferListener = {on_offer_type};
  static constexpr typename P::DeviceListener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                                 on_primary_selection};
  static constexpr typename P::SourceListener kSourceListener = {on_send, on_cancelled};

  Connection& connection_;
  typename P::Manager* manager_;
  typename P::Device* device_ = nullptr;
  std::map<typename P::Offer*, std::vector<std::string>> offers_;
  typename P::Offer* selection_ = nullptr;
  uint64_t serial_ = 0;
  std::map<typename P::Source*, Owned> sources_;
  typename P::Source* current_ = nullptr;
  uint64_t current_mark_ = 0;
  uint64_t marks_ = 0;
  std::atomic<bool> finished_{false};
};

template <class P>
std::unique_ptr<DataControl> try_protocol(Connection& connection) {
  auto* manager = static_cast<typename P::Manager*>(connection.bind(P::kGlobal, P::manager_interface(), 1));
  if (!manager) return nullptr;
  return std::make_unique<DataControlOf<P>>(connection, manager);
}

}  // namespace

std::unique_ptr<DataControl> make_data_control(Connection& connection) {
  if (!connection.seat()) return nullptr;
  if (auto ext = try_protocol<ExtProtocol>(connection)) return ext;
  return try_protocol<WlrProtocol>(connection);
}

}  // namespace parloo::desktop::wayland
