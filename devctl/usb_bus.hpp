// The USB devices present, as the storage rebinding reads and drives them: libusb-1.0 on a
// running system, a scripted device list in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devctl {

struct UsbDeviceDescriptor {
  uint16_t id_vendor = 0;
  uint16_t id_product = 0;
  uint8_t i_serial_number = 0;
  uint8_t num_configurations = 0;
};

// bInterfaceClass and bInterfaceSubClass of the last alternate setting of one interface.
struct UsbInterfaceClass {
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
};

// An opened device, closed when the object goes away. Results are libusb's: 0 or a negative
// error code.
class UsbOpenDevice {
 public:
  virtual ~UsbOpenDevice() = default;
  // String descriptor `index` as ASCII, at most 127 characters; nullopt when it cannot be read.
  virtual std::optional<std::string> ascii_string(uint8_t index) = 0;
  virtual bool kernel_driver_active(int interface) = 0;
  virtual int detach_kernel_driver(int interface) = 0;
  virtual int claim_interface(int interface) = 0;
  virtual int release_interface(int interface) = 0;
  virtual int attach_kernel_driver(int interface) = 0;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // 0 or a negative libusb error code.
  virtual int descriptor(UsbDeviceDescriptor& out) = 0;
  // Fills `interfaces` with the classes of configuration `index`'s interfaces that have at
  // least one alternate setting, in order; false when its descriptor cannot be read.
  virtual bool configuration(uint8_t index, std::vector<UsbInterfaceClass>& interfaces) = 0;
  // Null with `error` set to the libusb error code when the device cannot be opened.
  virtual std::unique_ptr<UsbOpenDevice> open(int& error) = 0;
};

// One session with the USB library. It owns the device list that devices() fetches and frees
// it before closing the library when it goes away.
class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // 0 or a negative libusb error code.
  virtual int init() = 0;
  // The devices present, in the library's order; empty when there are none or the list cannot
  // be read. They stay valid as long as the bus.
  virtual std::vector<UsbDevice*> devices() = 0;
};

// The machine's USB devices through libusb-1.0's default context.
std::unique_ptr<UsbBus> make_libusb_bus();

}  // namespace devctl
