// libxml2 tree helpers of the policy file, and the cleaning of outside text (device serials and
// names, SSIDs) before it is stored as XML text.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace devctl::xml {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

struct ParserFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using XmlParser = std::unique_ptr<xmlParserCtxt, ParserFree>;

inline const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
inline const char* c(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// The text of a string libxml2 handed over, freed; nullopt for null.
std::optional<std::string> take(xmlChar* s);

bool named(const xmlNode* node, const char* name);

std::string text_of(xmlNode* node);

// Replaces a node's content with `text` as a plain text node, so that '&' or '<' in a name
// stay characters and never become markup.
void set_text(xmlNode* node, const std::string& text);

xmlNode* add_text_child(xmlNode* parent, const char* name, const std::string& text);

// Positional access counts every child node, text nodes included.
xmlNode* nth_child(xmlNode* node, size_t n);

size_t child_count(xmlNode* node);

xmlNode* first_child_named(xmlNode* node, const char* name);

void remove_node(xmlNode* node);

bool is_xml_char(uint32_t cp);

// Walks `raw`, handing each valid UTF-8 sequence of an XML character to `text` and every other
// byte to `bad`. Device serials and names come from the devices themselves; stored as they are,
// such bytes make the policy file malformed, and the device never matches its own node.
template <typename Text, typename Bad>
void split_xml_text(std::string_view raw, Text text, Bad bad) {
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < raw.size()) {
    auto lead = static_cast<unsigned char>(raw[i]);
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= raw.size();
    uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
    for (size_t k = 1; ok && k < len; ++k) {
      auto next = static_cast<unsigned char>(raw[i + k]);
      ok = (next & 0xC0) == 0x80;
      cp = cp << 6 | (next & 0x3F);
    }
    if (ok && cp >= kMinForLength[len] && is_xml_char(cp)) {
      text(raw.substr(i, len));
      i += len;
    } else {
      bad(lead);
      ++i;
    }
  }
}

// `raw` with every byte that is no XML text replaced by '?'.
std::string xml_safe(std::string_view raw);

// A text of a request as it is stored: cut to `width` bytes, then made safe for XML.
std::string request_text(std::string_view raw, size_t width);

// Numbers as they are stored, cut to `width` characters.
std::string render_u(uint32_t value, size_t width);
std::string render_d(int32_t value, size_t width);

bool iequal(const std::string& a, const std::string& b);

}  // namespace devctl::xml
