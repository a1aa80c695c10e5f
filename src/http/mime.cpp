#include "http/mime.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs.h"

namespace http {
namespace {

// Types the browser relies on; they win over whatever the system's files say.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};

// Apache-style tables: "type ext ext ...".
constexpr const char* kMimeTypesFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// The shared-mime-info glob lists: "weight:type:glob[:flags]", highest weight first.
constexpr const char* kGlobsFiles[] = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};

// Extensions and their types, sorted by extension once loaded. The system's files name about
// two thousand extensions with about a thousand types, so each type's text is kept once, in one
// string, and the extensions (short enough to live inside their std::string) in one array.
class Table {
 public:
  // Adds `ext` unless it is there already: the first to name an extension decides it.
  void Add(std::string ext, std::string_view type) {
    auto [at, added] = typeOffsets_.try_emplace(std::string(type), texts_.size());
    if (added) texts_ += type;
    entries_.push_back(
        {std::move(ext), static_cast<uint32_t>(at->second), static_cast<uint32_t>(type.size())});
  }

  // Sorts what was added and lets go of what only adding needed; Find works from then on.
  void Seal() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.ext < b.ext; });
    auto dup = std::unique(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.ext == b.ext; });
    entries_.erase(dup, entries_.end());
    entries_.shrink_to_fit();
    texts_.shrink_to_fit();
    std::unordered_map<std::string, size_t>().swap(typeOffsets_);
  }

  // The type of `ext` (lower case), or "" when none is known.
  std::string_view Find(std::string_view ext) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), ext,
                               [](const Entry& e, std::string_view key) { return e.ext < key; });
    if (it == entries_.end() || it->ext != ext) return {};
    return std::string_view(texts_).substr(it->type, it->length);
  }

 private:
  struct Entry {
    std::string ext;
    uint32_t type;    // where its type starts in texts_
    uint32_t length;  // and its length
  };
  std::vector<Entry> entries_;
  std::string texts_;
  std::unordered_map<std::string, size_t> typeOffsets_;  // while adding only
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The first file to name an extension decides it; text types get the charset the
// application's files are written in.
void add(Table& table, std::string_view ext, std::string_view type) {
  if (ext.empty() || type.find('/') == std::string_view::npos) return;
  std::string value(type);
  if (value.starts_with("text/") && value.find(';') == std::string::npos) {
    value += "; charset=utf-8";
  }
  table.Add(asciiLower(ext), value);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Calls `each` with every line of the system table `file`, without its newline; a file that
// cannot be read (or one past 8 MiB, which no such table is) has none.
template <typename Each>
void forEachLine(const char* file, Each each) {
  auto text = base::ReadSmallFile(file, 8 << 20);
  if (!text) return;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = std::min(rest.find('\n'), rest.size());
    each(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

void loadMimeTypes(Table& table, const char* file) {
  forEachLine(file, [&table](std::string_view rest) {
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view type;
    while (!rest.empty()) {
      size_t start = 0;
      while (start < rest.size() && isBlank(rest[start])) ++start;
      size_t end = start;
      while (end < rest.size() && !isBlank(rest[end])) ++end;
      std::string_view word = rest.substr(start, end - start);
      rest = rest.substr(end);
      if (word.empty()) break;
      if (type.empty()) {
        type = word;
      } else {
        add(table, word, type);
      }
    }
  });
}

void loadGlobs(Table& table, const char* file) {
  forEachLine(file, [&table](std::string_view rest) {
    if (rest.empty() || rest[0] == '#') return;
    size_t c1 = rest.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    std::string_view type = rest.substr(c1 + 1, c2 - c1 - 1);
    std::string_view glob = rest.substr(c2 + 1);
    glob = glob.substr(0, glob.find(':'));
    // Only plain "*.ext" globs name an extension.
    if (!glob.starts_with("*.")) return;
    std::string_view ext = glob.substr(2);
    if (ext.find_first_of("*?[.") != std::string_view::npos) return;
    add(table, ext, type);
  });
}

const Table& table() {
  static const Table kTable = [] {
    Table t;
    for (const auto& [ext, type] : kBuiltin) t.Add(std::string(ext), type);
    for (const char* file : kMimeTypesFiles) loadMimeTypes(t, file);
    for (const char* file : kGlobsFiles) loadGlobs(t, file);
    t.Seal();
    return t;
  }();
  return kTable;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  std::string_view ext = name.substr(dot + 1);
  // The last extension this thread looked up, and its type: a page's files come in few kinds,
  // and the table does not change once read.
  thread_local std::string lastExt;
  thread_local std::string lastType;
  if (ext != lastExt) {  // an extension is never empty, so the first look finds nothing
    lastType = table().Find(asciiLower(ext));
    lastExt = ext;
  }
  return lastType;
}

}  // namespace http
