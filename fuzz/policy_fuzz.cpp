// The policy operations over arbitrary documents: one operation with an arbitrary request runs
// on an arbitrary policy file. Whatever the file holds, the operation must not crash, and the
// file afterwards is the old one, the default empty policy, or (after a reported change) a
// document the next operation can read. No temporary file stays behind; a damaged document that
// was saved over is kept beside it, byte for byte.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "devctl/policy_file.hpp"
#include "fuzz/scratch.hpp"

namespace {

void no_message(void*, const char*, ...) {}
void no_error(void*, xmlError*) {}

const std::string& policy_path() {
  static const std::string path = fuzz::scratch_dir() + "/devctl.xml";
  return path;
}

devctl::devctl_perm_request perm_request(FuzzedDataProvider& in) {
  devctl::devctl_perm_request req{};
  req.dev_class = in.ConsumeIntegralInRange<int32_t>(-1, 44);
  req.usb_class = in.ConsumeIntegralInRange<int32_t>(-1, 22);
  req.pid = in.ConsumeIntegral<uint32_t>();
  req.vid = in.ConsumeIntegral<uint32_t>();
  req.perm = in.ConsumeIntegral<int32_t>();
  req.special_type = in.ConsumeIntegral<int32_t>();
  // The texts fill their fields, terminating NUL or not, as a caller's record may.
  std::string serial = in.ConsumeRandomLengthString(sizeof req.serial);
  std::string display = in.ConsumeRandomLengthString(sizeof req.display);
  std::memcpy(req.serial, serial.data(), serial.size());
  std::memcpy(req.display, display.data(), display.size());
  return req;
}

devctl::devctl_sm_request sm_request(FuzzedDataProvider& in) {
  devctl::devctl_sm_request req{};
  req.dev_class = in.ConsumeIntegralInRange<int32_t>(-1, 44);
  req.usb_class = in.ConsumeIntegralInRange<int32_t>(-1, 22);
  req.pid = in.ConsumeIntegral<uint32_t>();
  req.vid = in.ConsumeIntegral<uint32_t>();
  req.dev_special = in.ConsumeIntegral<int32_t>();
  req.port_num = in.ConsumeIntegral<int32_t>();
  req.perm = in.ConsumeIntegral<int32_t>();
  return req;
}

int run_operation(FuzzedDataProvider& in, std::string& document) {
  const std::string& path = policy_path();
  int op = in.ConsumeIntegralInRange(0, 8);
  switch (op) {
    case 0:
    case 1:
    case 2: {
      devctl::devctl_perm_request req = perm_request(in);
      document = in.ConsumeRemainingBytesAsString();
      fuzz::put_file(path, document);
      return op == 0   ? devctl::devctl_xml_add_perm(&req, path)
             : op == 1 ? devctl::devctl_xml_remove_perm(&req, path)
                       : devctl::devctl_xml_update_perm(&req, path);
    }
    case 3:
    case 8:
      document = in.ConsumeRemainingBytesAsString();
      fuzz::put_file(path, document);
      if (op == 3) return devctl::devctl_xml_clear_sm(path);
      devctl::devctl_xml_ensure_policy_file(path);
      return -1;
    case 4:
    case 5: {
      std::string ssid = in.ConsumeRandomLengthString(200);
      document = in.ConsumeRemainingBytesAsString();
      fuzz::put_file(path, document);
      return op == 4 ? devctl::devctl_xml_wireless_ctl_add(ssid.c_str(), path)
                     : devctl::devctl_xml_wireless_ctl_del(ssid.c_str(), path);
    }
    default: {
      devctl::devctl_sm_request req = sm_request(in);
      document = in.ConsumeRemainingBytesAsString();
      fuzz::put_file(path, document);
      return op == 6 ? devctl::devctl_sm_xml_add_perm(&req, path)
                     : devctl::devctl_sm_xml_remove_perm(&req, path);
    }
  }
}

bool is_default_policy(const std::string& content) {
  return content == "<?xml version=\"1.0\"?>\n<devctl_root/>\n";
}

// A policy document read with `options`, with the root element every operation needs.
bool readable_policy(const std::string& content, int options) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(content.data(), static_cast<int>(content.size()), nullptr, "UTF-8",
                    options | XML_PARSE_NONET),
      xmlFreeDoc);
  if (!doc) return false;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  return root != nullptr && xmlStrcmp(root->name, BAD_CAST "devctl_root") == 0;
}

// Only the policy file stays, and the kept original of `document` when it was damaged; that is
// removed here, so that the next input finds the policy file alone.
void check_no_stray_files(const std::string& document, bool damaged) {
  std::unique_ptr<DIR, decltype(&closedir)> dir(opendir(fuzz::scratch_dir().c_str()), closedir);
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "devctl.xml") continue;
    std::string path = fuzz::scratch_dir() + "/" + name;
    if (!damaged || !name.starts_with("devctl.xml.damaged-")) fuzz::fail("temporary file left");
    if (fuzz::get_file(path) != document) fuzz::fail("a kept original differs from the file");
    unlink(path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, no_message);
  xmlSetStructuredErrorFunc(nullptr, no_error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string document;
  int result = run_operation(in, document);
  std::string after = fuzz::get_file(policy_path());
  bool well_formed = readable_policy(document, 0);
  if (result == 0) {
    // A well-formed file stays well-formed. A damaged one is read in recovery mode and may be
    // saved with what libxml2 recovered, which the next operation must read again.
    if (!readable_policy(after, well_formed ? 0 : XML_PARSE_RECOVER)) {
      fuzz::fail("a reported save left a policy file that cannot be read");
    }
  } else if (after != document && !is_default_policy(after)) {
    fuzz::fail("an operation that failed changed the policy file");
  }
  check_no_stray_files(document, !well_formed);
  return 0;
}
