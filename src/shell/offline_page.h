// The page both shells show in place of the server's application when its address did not
// load: plain C++, built everywhere.
#pragma once
#include <string>

namespace trovela {

// The page, naming the address that failed (HTML-escaped) and the bar's way back.
std::string offline_page_html(const std::string& failed_uri);

// text with & < > " ' written as HTML character references, safe inside an element or a
// quoted attribute.
std::string html_escape(const std::string& text);

}  // namespace trovela
