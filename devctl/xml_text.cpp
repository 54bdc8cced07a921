/*
 * Wraps libxml2 node handling and prepares text for the policy file. Outside text is first cut to
 * its width and then cleaned; as each bad byte becomes one '?', cleaning never lengthens it. The
 * child helpers read through their node pointer and need a non-null one, whereas named() accepts
 * null.
 */
#include "devctl/xml_text.hpp"

#include <strings.h>

#include <algorithm>

#include "devctl/bounded_string.hpp"
#include "util/path_text.hpp"

namespace devctl::xml {

// Takes ownership: the string is copied before it is freed, and the caller must not use `s`
// afterwards.
std::optional<std::string> take(xmlChar* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(c(s));
  xmlFree(s);
  return out;
}

bool named(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

std::string text_of(xmlNode* node) { return take(xmlNodeGetContent(node)).value_or(""); }

// xmlNodeSetContent would interpret entity references in its text, so it only empties the node
// here; xmlNodeAddContent takes the text raw.
void set_text(xmlNode* node, const std::string& text) {
  xmlNodeSetContent(node, nullptr);
  xmlNodeAddContent(node, x(text.c_str()));
}

xmlNode* add_text_child(xmlNode* parent, const char* name, const std::string& text) {
  return xmlNewTextChild(parent, nullptr, x(name), x(text.c_str()));
}

// Gives null when the children run out: with three children, `n` 2 is the last and `n` 3 is null.
xmlNode* nth_child(xmlNode* node, size_t n) {
  xmlNode* child = node->children;
  for (; child != nullptr && n > 0; --n) child = child->next;
  return child;
}

size_t child_count(xmlNode* node) {
  size_t count = 0;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) ++count;
  return count;
}

xmlNode* first_child_named(xmlNode* node, const char* name) {
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (named(child, name)) return child;
  }
  return nullptr;
}

// xmlFreeNode does not detach the node, so without the unlink its parent and siblings would keep
// pointers to freed memory.
void remove_node(xmlNode* node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

bool is_xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string xml_safe(std::string_view raw) {
  std::string out;
  split_xml_text(
      raw, [&](std::string_view t) { out.append(t); }, [&](unsigned char) { out += '?'; });
  return out;
}

// The cut may split a character, so cleaning has to come second: the bytes 61 C3 A9 cut to 2 leave
// 61 C3, which becomes "a?".
std::string request_text(std::string_view raw, size_t width) {
  return xml_safe(raw.substr(0, std::min(raw.size(), width)));
}

std::string render_u(uint32_t value, size_t width) {
  return std::string(util::bounded(std::to_string(value), width));
}
std::string render_d(int32_t value, size_t width) {
  return std::string(util::bounded(std::to_string(value), width));
}

bool iequal(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace devctl::xml
