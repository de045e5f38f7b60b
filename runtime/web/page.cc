// The web way in's decisions that need no socket (see page.h).
#include "runtime/web/page.h"

#include "runtime/dos/dosfs.h"

namespace runtime {

namespace {

// Judges a web request by its text alone and refuses whatever does not fit, with an empty string
// or false. A file request passes PageFileName and then PageContentType, and both must give a
// result for the file to be served. ParseSizeMessage drives a SizeReader, whose steps share one
// position and do not go back after a failure, so the first failed step ends the parse.
constexpr size_t kMaxFileName = 64;

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A reader of the size message: one position in the text, blanks skipped
// before every part.
struct SizeReader {
  std::string_view text;
  size_t at = 0;

  void Blanks() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
      ++at;
  }
  bool Char(char c) {
    Blanks();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // A quoted key of letters only.
  bool Key(std::string& key) {
    if (!Char('"')) return false;
    key.clear();
    while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) && key.size() < 8)
      key += text[at++];
    // Blanks inside the quotes, or a ninth letter, stand where the closing quote is due and make
    // the key fail.
    return at < text.size() && text[at++] == '"';
  }
  // A decimal number from 1 to 999.
  bool Number(int& value) {
    Blanks();
    size_t start = at;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 3)
      value = value * 10 + (text[at++] - '0');
    if (at == start || value < 1) return false;
    // At most three digits are read, so "1000" stops at 100 and is refused for the digit still
    // waiting, not cut short to 100.
    return at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]));
  }
};

} // namespace

std::string PageFileName(std::string_view target) {
  const size_t query = target.find('?');
  // The query is cut before the comparison below, so "/?a=1" still names index.html.
  if (query != std::string_view::npos) target = target.substr(0, query);
  if (target == "/") return "index.html";
  // The slash is not counted: a name of 64 characters passes, one of 65 does not.
  if (target.size() < 2 || target[0] != '/' || target[1] == '.' || target.size() - 1 > kMaxFileName)
    return "";
  for (char c : target.substr(1))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return "";
  return std::string(target.substr(1));
}

std::string PageContentType(std::string_view fileName) {
  if (EndsWith(fileName, ".html")) return "text/html; charset=utf-8";
  if (EndsWith(fileName, ".js")) return "text/javascript; charset=utf-8";
  if (EndsWith(fileName, ".css")) return "text/css; charset=utf-8";
  if (EndsWith(fileName, ".png")) return "image/png";
  if (EndsWith(fileName, ".ico")) return "image/x-icon";
  return "";
}

bool OriginAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
  if (origin.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    // Equal lengths rule out an origin that merely begins with the host. A port in Host must stand
    // in the origin too.
    if (!host.empty() && origin.size() == scheme.size() + host.size() &&
        origin.substr(0, scheme.size()) == scheme &&
        EqualsNoCase(origin.substr(scheme.size()), host))
      return true;
  }
  for (const std::string& other : allowed)
    if (EqualsNoCase(origin, other)) return true;
  return false;
}

bool ParseSizeMessage(std::string_view text, int& columns, int& rows) {
  SizeReader reader{text};
  int found[2] = {0, 0}; // cols, rows
  if (!reader.Char('{')) return false;
  for (int part = 0; part < 2; ++part) {
    if (part == 1 && !reader.Char(',')) return false;
    std::string key;
    int value = 0;
    if (!reader.Key(key) || !reader.Char(':') || !reader.Number(value)) return false;
    const int which = key == "cols" ? 0 : key == "rows" ? 1 : -1;
    // Number never yields 0, so 0 means not seen yet; a key given twice is refused, and after two
    // rounds both values are set.
    if (which < 0 || found[which] != 0) return false;
    found[which] = value;
  }
  if (!reader.Char('}')) return false;
  reader.Blanks();
  if (reader.at != text.size()) return false;
  // The outputs are written only here, so a refused message leaves the previous size alone.
  columns = found[0];
  rows = found[1];
  return true;
}

} // namespace runtime
