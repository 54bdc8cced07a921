/*
 * Implements the USB interfaces on libusb-1.0 and gives every handle, descriptor and list an owner
 * that returns it to the library. A caller runs init() on the bus, fetches the devices, and reads
 * or opens them through the returned pointers. The bus owns those device objects, while an opened
 * device belongs to the caller. An opened device must be destroyed before the bus, whose
 * destruction shuts the library down.
 */
#include "devctl/usb_bus.hpp"

#include <libusb.h>

namespace devctl {

namespace {

struct HandleCloser {
  void operator()(libusb_device_handle* h) const { ::libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

struct ConfigFreer {
  void operator()(libusb_config_descriptor* c) const { ::libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigFreer>;

// The default context is null; what it owns is the library's initialisation.
class DefaultContext {
 public:
  DefaultContext() = default;
  DefaultContext(const DefaultContext&) = delete;
  DefaultContext& operator=(const DefaultContext&) = delete;
  // libusb_exit has to pair with a successful libusb_init, so a context that never started is left
  // alone.
  ~DefaultContext() {
    if (initialised_) ::libusb_exit(nullptr);
  }
  // Later calls return 0 without another libusb_init, so the single libusb_exit in the destructor
  // balances it. After a failure the flag stays false and a new call tries again.
  int init() {
    if (initialised_) return 0;
    int rc = ::libusb_init(nullptr);
    initialised_ = rc == 0;
    return rc;
  }

 private:
  bool initialised_ = false;
};

// A device list whose devices are released with it.
struct DeviceListFreer {
  // The 1 also drops the list's reference to each device. A device that is still open keeps a
  // reference through its handle.
  void operator()(libusb_device** list) const { ::libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFreer>;

class LibusbOpenDevice final : public UsbOpenDevice {
 public:
  explicit LibusbOpenDevice(Handle handle) : handle_(std::move(handle)) {}

  // libusb stores at most 127 characters and a NUL, and returns the count without the NUL. Index
  // 0, which a device descriptor uses for "no string", is an error to libusb and gives nullopt.
  std::optional<std::string> ascii_string(uint8_t index) override {
    unsigned char text[128] = {};
    int n = ::libusb_get_string_descriptor_ascii(handle_.get(), index, text, sizeof text);
    if (n < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
  }
  // libusb answers 1 for an active driver, 0 for none and a negative code on error, so an error
  // reads as "no driver".
  bool kernel_driver_active(int interface) override {
    return ::libusb_kernel_driver_active(handle_.get(), interface) == 1;
  }
  int detach_kernel_driver(int interface) override {
    return ::libusb_detach_kernel_driver(handle_.get(), interface);
  }
  int claim_interface(int interface) override {
    return ::libusb_claim_interface(handle_.get(), interface);
  }
  int release_interface(int interface) override {
    return ::libusb_release_interface(handle_.get(), interface);
  }
  int attach_kernel_driver(int interface) override {
    return ::libusb_attach_kernel_driver(handle_.get(), interface);
  }

 private:
  Handle handle_;
};

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(libusb_device* device) : device_(device) {}

  // `out` is left as it was when the descriptor cannot be read.
  int descriptor(UsbDeviceDescriptor& out) override {
    libusb_device_descriptor d{};
    int rc = ::libusb_get_device_descriptor(device_, &d);
    if (rc == 0) out = {d.idVendor, d.idProduct, d.iSerialNumber, d.bNumConfigurations};
    return rc;
  }

  // `index` counts configurations from 0 and is not the configuration's own value. Interfaces
  // without alternate settings are skipped, so a position in `interfaces` need not be an interface
  // number.
  bool configuration(uint8_t index, std::vector<UsbInterfaceClass>& interfaces) override {
    libusb_config_descriptor* raw = nullptr;
    if (::libusb_get_config_descriptor(device_, index, &raw) != 0) return false;
    // Owned from here on, so the descriptor is freed on return and also if push_back throws.
    Config config(raw);
    interfaces.clear();
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      if (interface.num_altsetting <= 0) continue;
      const libusb_interface_descriptor& last = interface.altsetting[interface.num_altsetting - 1];
      interfaces.push_back({last.bInterfaceClass, last.bInterfaceSubClass});
    }
    return true;
  }

  std::unique_ptr<UsbOpenDevice> open(int& error) override {
    libusb_device_handle* raw = nullptr;
    error = ::libusb_open(device_, &raw);
    if (error != 0) return nullptr;
    return std::make_unique<LibusbOpenDevice>(Handle(raw));
  }

 private:
  libusb_device* device_;  // held by the bus's device list
};

class LibusbBus final : public UsbBus {
 public:
  int init() override { return context_.init(); }

  std::vector<UsbDevice*> devices() override {
    libusb_device** raw = nullptr;
    ssize_t count = ::libusb_get_device_list(nullptr, &raw);
    std::vector<UsbDevice*> result;
    if (count < 0) return result;
    // The old wrappers go before the list their devices belong to. Pointers from an earlier call
    // end here; a failed fetch returns above and leaves them intact.
    wrappers_.clear();
    list_.reset(raw);
    for (ssize_t i = 0; i < count; ++i) {
      wrappers_.push_back(std::make_unique<LibusbDevice>(raw[i]));
      result.push_back(wrappers_.back().get());
    }
    return result;
  }

 private:
  // Members go in reverse order: the wrappers, then the list, then the library.
  DefaultContext context_;
  DeviceList list_;
  std::vector<std::unique_ptr<LibusbDevice>> wrappers_;
};

}  // namespace

std::unique_ptr<UsbBus> make_libusb_bus() { return std::make_unique<LibusbBus>(); }

}  // namespace devctl
