#include "devctl/services.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/paths.hpp"
#include "util/dir.hpp"
#include "util/fd.hpp"
#include "util/report.hpp"

namespace devctl {

namespace {

// One step of a service switch: the fixed command and the name its status is printed under.
struct Step {
  std::string command;
  const char* name;
};

struct ServiceSwitch {
  const char* daemon;
  const char* word;  // the daemon's name in the access message
  Step first;
  Step second;
};

enum class Want { enabled, disabled };

// The shell's raw wait status is printed, as is; only a shell that could not start is an error.
bool run_step(const Step& step) {
  std::fflush(stdout);
  int status = std::system(step.command.c_str());
  util::report(util::Kind::progress, "devctl-debug: %s, ret = %d", step.name, status);
  return status != -1;
}

// A service is enabled while its daemon can be read and executed.
bool is_enabled(const ServiceSwitch& service) { return ::access(service.daemon, R_OK | X_OK) == 0; }

int switch_service(const ServiceSwitch& service, Want want) {
  int access_result = ::access(service.daemon, R_OK | X_OK);
  util::report(util::Kind::progress, "devctl-debug: access %s =%d\n", service.word, access_result);
  bool enabled = access_result == 0;
  if (enabled == (want == Want::enabled)) return 0;
  if (!run_step(service.first)) return -1;
  if (!run_step(service.second)) return -1;
  return 0;
}

// A record of one rfkill state write: the digit and nine NUL bytes.
constexpr char block_record[10] = {'0'};
constexpr char unblock_record[10] = {'1'};

// The fixed commands of a switch: the daemon's mode changed, the service's unit stopped or
// restarted.
std::string chmod_command(const char* mode, const char* daemon) {
  return std::string(base::kChmodPath) + " " + mode + " " + daemon;
}
std::string systemctl_command(const char* verb, const char* unit) {
  return std::string(base::kSystemctlPath) + " " + verb + " " + unit;
}

const ServiceSwitch& service_switch(Service service, Want want) {
  static const ServiceSwitch printer_on{
      base::kCupsdPath,
      "cupsd",
      {chmod_command("755", base::kCupsdPath), "chmod_755_cmd"},
      {systemctl_command("restart", base::kCupsServiceUnit), "restart_cups_service_cmd"}};
  static const ServiceSwitch printer_off{
      base::kCupsdPath,
      "cupsd",
      {systemctl_command("stop", base::kCupsServiceUnit), "stop_cups_service_cmd"},
      {chmod_command("000", base::kCupsdPath), "chmod_000_cmd"}};
  static const ServiceSwitch bluetooth_on{
      base::kBluetoothdPath,
      "bluetoothd",
      {chmod_command("755", base::kBluetoothdPath), "chmod_755_bluetooth_cmd"},
      {systemctl_command("restart", base::kBluetoothServiceUnit), "restart_bluetooth_service_cmd"}};
  static const ServiceSwitch bluetooth_off{
      base::kBluetoothdPath,
      "bluetoothd",
      {systemctl_command("stop", base::kBluetoothServiceUnit), "stop_bluetooth_service_cmd"},
      {chmod_command("000", base::kBluetoothdPath), "chmod_000_bluetooth_cmd"}};
  if (service == Service::printer) return want == Want::enabled ? printer_on : printer_off;
  return want == Want::enabled ? bluetooth_on : bluetooth_off;
}

}  // namespace

int devctl_printer_enable() {
  return switch_service(service_switch(Service::printer, Want::enabled), Want::enabled);
}

int devctl_printer_disable() {
  return switch_service(service_switch(Service::printer, Want::disabled), Want::disabled);
}

int devctl_bluetooth_enable() {
  return switch_service(service_switch(Service::bluetooth, Want::enabled), Want::enabled);
}

int devctl_bluetooth_disable() {
  return switch_service(service_switch(Service::bluetooth, Want::disabled), Want::disabled);
}

std::vector<std::string> devctl_service_plan(Service service, bool enable) {
  Want want = enable ? Want::enabled : Want::disabled;
  const ServiceSwitch& sw = service_switch(service, want);
  if (is_enabled(sw) == enable) return {};
  return {sw.first.command, sw.second.command};
}

int devctl_bluetooth_rfkill_reset() { return devctl_rfkill_reset_dir(base::kBluetoothClassDir); }

namespace {

// The walk enters adapters ("hci") and their switches ("rfkill"), and resets "state" files.
bool is_switch_dir(const dirent& entry) {
  std::string_view name = entry.d_name;
  return (entry.d_type == DT_DIR || entry.d_type == DT_LNK) &&
         (name.find("hci") != std::string_view::npos ||
          name.find("rfkill") != std::string_view::npos);
}

bool is_state_file(const dirent& entry) {
  return entry.d_type == DT_REG && std::string_view(entry.d_name) == "state";
}

void collect_state_files(const std::string& dir, std::vector<std::string>& files) {
  util::Dir d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* entry = ::readdir(d.get())) {
    std::string path = dir + "/" + entry->d_name;
    if (is_switch_dir(*entry)) collect_state_files(path, files);
    if (is_state_file(*entry)) files.push_back(path);
  }
}

}  // namespace

std::vector<std::string> devctl_rfkill_reset_plan(const std::string& dir) {
  std::vector<std::string> files;
  collect_state_files(dir, files);
  return files;
}

int devctl_rfkill_reset_dir(const std::string& dir) {
  util::Dir d(::opendir(dir.c_str()));
  if (!d) {
    util::report(util::Kind::progress, "opendir (%s) fail", dir.c_str());
    return -1;
  }
  int last = 0;
  while (const dirent* entry = ::readdir(d.get())) {
    std::string path = dir + "/" + entry->d_name;
    if (is_switch_dir(*entry)) {
      util::report(util::Kind::progress, "path: %s\n", path.c_str());
      // A failed adapter or switch does not stop the walk; only the last one shows in the result.
      last = devctl_rfkill_reset_dir(path);
    } else if (is_state_file(*entry)) {
      util::report(util::Kind::progress, "path: %s\n", path.c_str());
      util::Fd state(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (!state) {
        util::report(util::Kind::progress, "openfile (%s) fail", path.c_str());
        return -1;
      }
      if (::write(state.get(), block_record, sizeof block_record) <= 0) {
        util::report(util::Kind::progress, "writefile (%s) fail\n", path.c_str());
        return -1;
      }
      ssize_t written = ::write(state.get(), unblock_record, sizeof unblock_record);
      if (written <= 0) {
        util::report(util::Kind::progress, "writefile (%s) fail", path.c_str());
        return -1;
      }
      last = static_cast<int>(written);
    }
  }
  return last > 0 ? 0 : last;
}

namespace {

short wanted_flags(short now, int action) {
  return action == netif_enable ? static_cast<short>(now | IFF_UP | IFF_RUNNING)
                                : static_cast<short>(now & ~(IFF_UP | IFF_RUNNING));
}

// A request record naming `name`; a name that does not fit stays empty, and the kernel refuses
// the request.
ifreq netif_request(std::string_view name) {
  ifreq request{};
  if (name.size() < sizeof request.ifr_name)
    std::memcpy(request.ifr_name, name.data(), name.size());
  return request;
}

}  // namespace

int devctl_netif_set_state(std::string_view name, int action) {
  util::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return -1;
  ifreq request = netif_request(name);
  if (action != netif_enable && action != netif_disable) return 0;
  util::report(util::Kind::progress, "%s\n", action == netif_enable ? "enable" : "disable");
  // Start from the interface's current flags so that only up and running change.
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0) return -1;
  request.ifr_flags = wanted_flags(request.ifr_flags, action);
  return ::ioctl(sock.get(), SIOCSIFFLAGS, &request) < 0 ? -1 : 0;
}

bool devctl_netif_name_valid(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  return true;
}

std::optional<NetifFlags> devctl_netif_plan(std::string_view name, int action) {
  if (action != netif_enable && action != netif_disable) return std::nullopt;
  util::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  ifreq request = netif_request(name);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0) return std::nullopt;
  return NetifFlags{request.ifr_flags, wanted_flags(request.ifr_flags, action)};
}

}  // namespace devctl
