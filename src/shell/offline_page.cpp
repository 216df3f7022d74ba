// The offline page shared by both shells (see offline_page.h).
#include "shell/offline_page.h"

namespace trovela {

// Builds the offline page by placing the failed address, escaped, into an otherwise fixed HTML
// text. The escape reads its input once, byte by byte, so an ampersand it writes is not escaped
// again, while one already in the input is. Bytes outside the five special characters, UTF-8
// sequences included, pass through unchanged.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the address varies. It lands as text inside a paragraph, so an address ending in ?a=1&b=<x>
// shows literally instead of opening a tag.
std::string offline_page_html(const std::string& failed_uri) {
  return R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Trovela server unreachable</title>
<style>
  html, body { margin: 0; height: 100%; background: #f8fafc; color: #0f172a;
               font-family: system-ui, -apple-system, sans-serif; }
  main { height: 100%; display: flex; flex-direction: column; align-items: center;
         justify-content: center; gap: 8px; }
  h1 { font-size: 20px; font-weight: 600; margin: 0; }
  p { margin: 0; color: #64748b; }
</style></head>
<body><main id="trovela-offline">
  <h1>The Trovela server cannot be reached</h1>
  <p>)HTML" +
         html_escape(failed_uri) +
         R"HTML(</p>
  <p>Use reload or reconnect in the bar at the top edge.</p>
</main></body></html>
)HTML";
}

}  // namespace trovela
