// The device-control policy file /etc/halvo/devctl/devctl.xml: its vocabulary (the class-name
// tables), the requests that edit it, and every operation that reads or changes it. All of them
// share one set of reading and writing rules: the file is parsed whole, only direct
// `devctl_node` children of the `devctl_root` element whose first attribute is `dev_class` take
// part, and a change is written back whole by replacing the file atomically.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace devctl {

// The `dev_class` attribute values; a request's `dev_class` indexes this table.
// clang-format off
inline constexpr std::array<std::string_view, 44> device_class_names = {
    "special",        "usb",          "serial",         "parallel",          "typec",
    "cdrom",          "printer",      "wireless",       "ethernet",          "bluetooth",
    "camera",         "scanner",      "audio",          "IEEE1394",          "pcmcia",
    "pcie",           "sata",         "ps2",            "vga",               "hdmi",
    "dp",             "infrared",     "modom",          "mmc",               "scsi_raid",
    "floopy_drive",   "video",        "digital_camera", "multi_serial_card", "wince",
    "printer_local",  "printer_net",  "file_sharing",   "battery_and_ups",   "biometric",
    "disk_drive",     "display_card", "hdc",            "keyboard",          "mouse",
    "storage_volume", "cd drive",     "volume_shadow",  "tape"};

// The `usb_class` attribute values below the class "usb"; index 0 means no USB class.
inline constexpr std::array<std::string_view, 22> usb_class_names = {
    "",            "usbharddrive", "usbcdrom",        "usbprinter", "usbcamera",
    "usbbluetooth", "storage",     "perinterface",    "audio",      "comm",
    "hid",         "physical",     "still_image",     "hub",        "cdc_data",
    "cscid",       "content_sec",  "misc",            "app_spec",   "vendor_spec",
    "personal_health", "diagnostic"};
// clang-format on

}  // namespace devctl
