// halvoctl allow and block: one device's permission in the policy, told to the module, and the
// device bound and authorised, or deauthorised and unbound, on the USB bus; the steps of
// halvo-dinit's registration, in its order.
#include <cstdio>
#include <string>

#include "base/paths.hpp"
#include "ctl/device_select.hpp"
#include "ctl/subcommands.hpp"
#include "devctl/bounded_string.hpp"
#include "devctl/netlink.hpp"
#include "devctl/usb_authorize.hpp"
#include "devctl/usb_bind.hpp"

namespace ctl {
namespace {

using namespace devctl;

std::vector<SysfsWrite> usb_plan(const std::string& port, DevicePerm perm) {
  if (perm == DevicePerm::allowed)
    return devctl_bind_unbind_plan(port, /*bind=*/1, /*authorise=*/1);
  // The authorized file is in the device's directory below the driver, gone once it is unbound.
  std::vector<SysfsWrite> plan;
  if (std::optional<SysfsWrite> deauthorise = devctl_set_authorized_plan(port, 0)) {
    plan.push_back(*deauthorise);
  }
  for (SysfsWrite& w : devctl_bind_unbind_plan(port, /*bind=*/0, /*authorise=*/0))
    plan.push_back(w);
  return plan;
}

// Step 1: the policy. False after a message when it could not be changed.
bool set_policy(const Options& opts, const DeviceEntry& device, int perm, const std::string& name) {
  auto req = device_request<devctl_perm_request>(device, perm);
  std::string perm_text = std::to_string(perm);
  const char* verb = perm == static_cast<int>(DevicePerm::allowed) ? "allows" : "blocks";

  if (device.node) {
    // The stored name stays; an unchanged perm is not written again.
    copy_bounded(req.display, sizeof req.display, device.node->display);
    if (device.node->perm == perm_text) {
      std::printf("the policy already %s %s\n", verb, name.c_str());
      return true;
    }
    if (opts.dry_run) {
      would("set perm " + perm_text + " in the node of " + name + " in " + base::kPolicyFilePath);
      return true;
    }
    int r = devctl_xml_update_perm(&req);
    if (r != 0 && r != kPolicyUnchanged) {
      std::fprintf(stderr, "halvoctl: the policy node of %s was not changed\n", name.c_str());
      return false;
    }
    return true;
  }

  const devinfo_record& dev = *device.present;
  req.special_type = dev.type;
  copy_bounded(req.display, sizeof req.display, field_text(dev.display, sizeof dev.display));
  if (opts.dry_run) {
    would("add a node of " + name + " (" + printable(field_text(dev.display, sizeof dev.display)) +
          ", type " + std::to_string(dev.type) + ") with perm " + perm_text + " to " +
          base::kPolicyFilePath);
    return true;
  }
  // A missing policy file is created first, as halvo-dinit does, so that the add goes through.
  devctl_xml_ensure_policy_file();
  if (devctl_xml_add_perm(&req) != 0) {
    std::fprintf(stderr, "halvoctl: %s was not added to the policy\n", name.c_str());
    return false;
  }
  return true;
}

// Step 2: the module. False after a message when a loaded module was not told.
bool announce(const Options& opts, const DeviceEntry& device, int perm, const std::string& name,
              const std::optional<NetlinkEndpoint>& module) {
  auto req = device_request<kernel_device_request>(device, perm);
  // Without the module there is nobody to tell: it reads the policy file when it is loaded.
  if (!module && !module_netlink_loaded()) {
    std::printf("the halvo module is not loaded: it reads the policy when it is loaded\n");
    return true;
  }
  if (opts.dry_run) {
    would("announce " + name + " to the module with perm " + std::to_string(perm));
    return true;
  }
  if (communicate_with_kernel(kMsgAnnounceDevice, &req, module) != 0) {
    std::fprintf(stderr, "halvoctl: the module was not told of %s; the policy is changed\n",
                 name.c_str());
    return false;
  }
  return true;
}

// Step 3: the USB bus. False after a message when a write failed.
bool drive_usb(const Options& opts, const DeviceEntry& device, DevicePerm perm,
               const std::string& name) {
  if (!device.present) {
    std::printf("%s is not present: nothing to %s\n", name.c_str(),
                perm == DevicePerm::allowed ? "bind" : "unbind");
    return true;
  }
  std::string port(field_text(device.present->dev_num, sizeof device.present->dev_num));
  if (opts.dry_run) {
    for (const SysfsWrite& w : usb_plan(port, perm)) {
      would("write " + printable(w.text) + " to " + printable(w.path));
    }
    return true;
  }
  if (perm == DevicePerm::allowed) {
    if (devctl_xml_write_bind_unbind(port.c_str(), /*bind=*/1, /*authorise=*/1) == 0) return true;
    std::fprintf(stderr, "halvoctl: %s could not be bound and authorised on the USB bus\n",
                 name.c_str());
    return false;
  }
  // Both are tried: a device that cannot be deauthorised is at least unbound. Each failed step
  // is named, so that the administrator knows what state the device is left in.
  bool deauthorised = devctl_xml_set_authorized(port.c_str(), 0) == 0;
  bool unbound = devctl_xml_write_bind_unbind(port.c_str(), /*bind=*/0, /*authorise=*/0) == 0;
  if (!deauthorised) {
    std::fprintf(stderr, "halvoctl: %s could not be deauthorised on the USB bus\n", name.c_str());
  }
  if (!unbound) {
    std::fprintf(stderr, "halvoctl: %s could not be unbound on the USB bus\n", name.c_str());
  }
  return deauthorised && unbound;
}

}  // namespace

int set_device_perm(const Options& opts, DevicePerm perm,
                    const std::optional<NetlinkEndpoint>& module) {
  int status = kExitOk;
  std::optional<DeviceEntry> device = operand_device(opts.paths, status);
  if (!device) return status;
  std::string name = describe(*device);
  int value = static_cast<int>(perm);

  if (!set_policy(opts, *device, value, name)) return kExitFailed;
  if (!announce(opts, *device, value, name, module)) return kExitFailed;
  if (!drive_usb(opts, *device, perm, name)) return kExitFailed;
  if (!opts.dry_run) {
    std::printf("%s %s\n", perm == DevicePerm::allowed ? "allowed" : "blocked", name.c_str());
  }
  return kExitOk;
}

int allow(const Options& opts) { return set_device_perm(opts, DevicePerm::allowed, std::nullopt); }

int block(const Options& opts) { return set_device_perm(opts, DevicePerm::blocked, std::nullopt); }

}  // namespace ctl
