// The web way in's decisions that need no socket: which file of the page a
// request names, whether an upgrade comes from a page allowed to open a
// terminal, and what the page says about its size.
//
// The page's folder is flat: every file is named by "/NAME" with NAME made of
// letters, digits, '.', '-' and '_' (not starting with '.'), and "/" is the
// page itself (index.html). Nothing else is a file of the page, so no request
// can reach a folder, a dot-file or anything outside the folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// The file name a GET target names ("/" -> "index.html"; a query is
// ignored), or "" when it names none.
std::string PageFileName(std::string_view target);

// The Content-Type of a page file by its name's ending; "" for an ending the
// page has no business serving.
std::string PageContentType(std::string_view fileName);

// True when an upgrade's Origin is the page's own (http:// or https:// and
// the request's Host, letters' case aside) or one of allowed. A request
// without an Origin is no page's and is refused too.
bool OriginAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed);

// Reads the page's size message {"cols":80,"rows":25} (blanks anywhere
// between the parts, the two keys in either order). True with columns and
// rows (each 1 to 999) when the text is exactly that; false for any other
// text, which the terminal ignores.
bool ParseSizeMessage(std::string_view text, int& columns, int& rows);

} // namespace runtime
