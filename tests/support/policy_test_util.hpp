// The device policy's files and requests as the tests of devctl, halvo-dinit, halvoctl and the
// reliability tests write and send them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "devctl/bounded_string.hpp"
#include "devctl/policy_file.hpp"
#include "tests/support/sandbox.hpp"

namespace devctl::testing {

// A policy file of its own for each test.
class PolicyFileTest : public ::testing::Test {
 protected:
  void put(std::string_view content) { testsupport::write_file(path, content); }
  std::string file() const { return testsupport::read_file(path).value_or("<missing>"); }

  testsupport::TempDir dir;
  std::string path = dir / "devctl.xml";
};

// The files that the policy operations write: a declaration, then the tree without white space.
inline std::string policy(std::string_view nodes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (nodes.empty()) return out + "<devctl_root/>\n";
  return out + "<devctl_root>" + std::string(nodes) + "</devctl_root>\n";
}

inline std::string device_node(std::string_view pid, std::string_view vid, std::string_view serial,
                               std::string_view display, std::string_view type,
                               std::string_view perm) {
  return "<devctl_node dev_class=\"special\"><dev_pid>" + std::string(pid) + "</dev_pid><dev_vid>" +
         std::string(vid) + "</dev_vid><dev_serial>" + std::string(serial) +
         "</dev_serial><dev_display>" + std::string(display) + "</dev_display><special_type>" +
         std::string(type) + "</special_type><perm>" + std::string(perm) + "</perm></devctl_node>";
}

// A device node whose serial is stored escaped, as serials that are no XML text are.
inline std::string escaped_device_node(std::string_view pid, std::string_view vid,
                                       std::string_view serial, std::string_view display,
                                       std::string_view type = "1", std::string_view perm = "1") {
  std::string node = device_node(pid, vid, serial, display, type, perm);
  return node.replace(node.find("<dev_serial>"), 12, "<dev_serial escaped=\"1\">");
}

inline std::string class_node(std::string_view name, std::string_view type, std::string_view perm) {
  return "<devctl_node dev_class=\"" + std::string(name) + "\"><type>" + std::string(type) +
         "</type><perm>" + std::string(perm) + "</perm></devctl_node>";
}

inline std::string usb_node(std::string_view usb_class, std::string_view subtype,
                            std::string_view perm, std::string_view oldperm = {}) {
  std::string out = "<devctl_node dev_class=\"usb\"><usb_node usb_class=\"" +
                    std::string(usb_class) + "\"><subtype>" + std::string(subtype) +
                    "</subtype><perm>" + std::string(perm) + "</perm>";
  if (!oldperm.empty()) out += "<oldperm>" + std::string(oldperm) + "</oldperm>";
  return out + "</usb_node></devctl_node>";
}

inline devctl_perm_request device_request(uint32_t pid, uint32_t vid, std::string_view serial,
                                          std::string_view display = "Maker_Disk", int type = 1,
                                          int perm = 1) {
  devctl_perm_request req{};
  req.dev_class = 0;
  req.pid = pid;
  req.vid = vid;
  req.perm = perm;
  req.special_type = type;
  copy_bounded(req.serial, sizeof req.serial, serial);
  copy_bounded(req.display, sizeof req.display, display);
  return req;
}

inline devctl_perm_request class_request(int dev_class, int usb_class, int perm) {
  devctl_perm_request req{};
  req.dev_class = dev_class;
  req.usb_class = usb_class;
  req.perm = perm;
  return req;
}

// The inode of `path`: a policy file that was saved is a new file, one left alone keeps it.
inline ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace devctl::testing
