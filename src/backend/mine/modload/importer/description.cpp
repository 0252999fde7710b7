// Catalog descriptions for the import preview: Markdown rendered with the
// GitHub extensions, and HTML cut down to an allow-list before the page
// shows it. The page's web view can reach the back end, so markup that
// is not plainly text, structure, links or pictures never gets there.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "backend/mine/modload/importer/importer.h"
#include "core/strings.h"

namespace kx::mine::modload::importer {

namespace {

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Elements kept with the attributes each may carry; the rest of the
// markup goes.
bool allowedElement(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_P: case GUMBO_TAG_BR: case GUMBO_TAG_HR: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_TH: case GUMBO_TAG_TD: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_EM: case GUMBO_TAG_STRONG: case GUMBO_TAG_B: case GUMBO_TAG_I: case GUMBO_TAG_DEL:
    case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_SUP: case GUMBO_TAG_SUB: case GUMBO_TAG_CODE:
    case GUMBO_TAG_PRE: case GUMBO_TAG_KBD: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_A: case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
      return true;
    default:
      return false;
  }
}

// Elements whose content is no readable text: dropped whole.
bool droppedWithContent(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
    case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_FRAMESET: case GUMBO_TAG_FRAME: case GUMBO_TAG_APPLET: case GUMBO_TAG_XMP:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES:
      return true;
    default:
      return false;
  }
}

bool isVoid(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_INPUT;
}

bool safeURL(std::string_view url, bool image) {
  const std::string u = strings::ASCIIToLower(strings::TrimSpace(url));
  if (u.starts_with("http://") || u.starts_with("https://")) return true;
  return image && u.starts_with("data:image/");
}

void escapeInto(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// The attributes an element keeps, in the source's order.
std::vector<std::pair<std::string, std::string>> keptAttributes(const GumboElement& el) {
  std::vector<std::pair<std::string, std::string>> out;
  bool checkbox = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    const std::string name = strings::ASCIIToLower(a->name);
    const std::string_view value = a->value;
    bool keep = false;
    switch (el.tag) {
      case GUMBO_TAG_A: keep = (name == "href" && safeURL(value, false)) || name == "title"; break;
      case GUMBO_TAG_IMG:
        keep = (name == "src" && safeURL(value, true)) || name == "alt" || name == "title" || name == "width" ||
               name == "height";
        break;
      case GUMBO_TAG_TD: case GUMBO_TAG_TH: keep = name == "align" || name == "colspan" || name == "rowspan"; break;
      case GUMBO_TAG_OL: keep = name == "start"; break;
      case GUMBO_TAG_CODE: keep = name == "class" && strings::HasPrefix(value, "language-"); break;
      case GUMBO_TAG_PRE: keep = name == "lang"; break;
      case GUMBO_TAG_INPUT:
        if (name == "type") checkbox = strings::ASCIIEqualFold(value, "checkbox");
        keep = name == "checked";
        break;
      default: break;
    }
    if (keep) out.emplace_back(name, std::string(value));
  }
  // A task list's box: shown, never a working control.
  if (el.tag == GUMBO_TAG_INPUT) {
    if (!checkbox) return {{"", ""}};
    out.emplace_back("type", "checkbox");
    out.emplace_back("disabled", "");
  }
  return out;
}

void serialize(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      escapeInto(out, node->v.text.text, false);
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
    default:  // comments and the document itself
      return;
  }
  const GumboElement& el = node->v.element;
  if (droppedWithContent(el.tag)) return;
  // Anything not in the plain HTML namespace (SVG and MathML bodies)
  // carries tricks of its own.
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML) return;
  const bool keep = allowedElement(el.tag);
  std::vector<std::pair<std::string, std::string>> attrs;
  if (keep) {
    attrs = keptAttributes(el);
    if (attrs.size() == 1 && attrs.front().first.empty()) return;  // an input that is no task box
    out += '<';
    out += gumbo_normalized_tagname(el.tag);
    for (const auto& [k, v] : attrs) {
      out += ' ';
      out += k;
      out += "=\"";
      escapeInto(out, v, true);
      out += '"';
    }
    out += isVoid(el.tag) ? " />" : ">";
    if (isVoid(el.tag)) return;
  }
  for (unsigned i = 0; i < el.children.length; ++i) serialize(static_cast<const GumboNode*>(el.children.data[i]), out);
  if (keep) {
    out += "</";
    out += gumbo_normalized_tagname(el.tag);
    out += '>';
  }
}

}  // namespace

std::string markdownToHTML(std::string_view markdown) {
  const std::string text = strings::TrimSpace(markdown);
  if (text.empty()) return "";
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Raw HTML in the Markdown is carried; the cleaner decides what stays.
  const int options = CMARK_OPT_UNSAFE;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  if (!parser) return "";
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext)) return "";
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return "";
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return "";
  std::string out = strings::TrimSpace(html);
  std::free(html);
  return out;
}

std::string cleanDescriptionHTML(std::string_view html) {
  if (strings::TrimSpace(html).empty()) return "";
  GumboOptions opts = kGumboDefaultOptions;
  GumboOutput* parsed = gumbo_parse_with_options(&opts, html.data(), html.size());
  if (!parsed) return "";
  std::string out;
  const GumboNode* root = parsed->root;
  // The parser puts the fragment into a document; only its body is
  // content (what lands in the head is metadata, none of it kept).
  for (unsigned i = 0; i < root->v.element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(root->v.element.children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) {
      for (unsigned j = 0; j < child->v.element.children.length; ++j) {
        serialize(static_cast<const GumboNode*>(child->v.element.children.data[j]), out);
      }
    }
  }
  gumbo_destroy_output(&opts, parsed);
  return strings::TrimSpace(out);
}

}  // namespace kx::mine::modload::importer
