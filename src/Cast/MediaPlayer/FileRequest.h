#pragma once
// The bytes of the local file server: reading a request head, choosing the bytes to answer
// with, and building the response head. Pure: no sockets, no files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mira {

// One request head as the file server reads it.
struct FileRequest {
    static constexpr size_t receiveSize = 16384;   // bytes asked for per receive
    static constexpr size_t maxHeadBytes = 65536;  // a longer head without its blank line is dropped

    std::string method;
    std::string target;
    std::optional<std::string> rangeLine;  // the first header line that begins with "range:", any case

    // Where the blank line that ends a head begins (the index of CR LF CR LF), looking only at
    // matches that end at or after `from`, so each receive scans just its new bytes.
    static std::optional<size_t> headEnd(std::span<const uint8_t> buffer, size_t from = 0);
    // The head's text (before the blank line, any bytes). Absent when the request line has fewer
    // than two pieces.
    static std::optional<FileRequest> parse(std::string_view head);

    // The file name asked for: absent unless the method is GET or HEAD and the target begins with
    // "/" + token + "/". Percent-decoded (empty when that fails), cut at the first "?".
    std::optional<std::string> name(std::string_view token) const;
};

// Which bytes of a file of `size` bytes an answer carries.
struct ByteExtent {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::unsatisfiable;
    uint64_t first = 0;
    uint64_t count = 0;  // bytes from `first`; 0 for an empty file sent whole

    uint64_t length() const { return kind == Kind::unsatisfiable ? 0 : count; }
    uint64_t last() const { return first + count - 1; }  // of a partial answer

    // The one range of a "Range" line: "bytes=S-E", "bytes=S-" or "bytes=-N", without spaces
    // inside. Another unit, several ranges or a malformed one are ignored (the whole file).
    // Numbers too large for 64 bits count as larger than any file.
    static ByteExtent resolve(const std::optional<std::string>& rangeLine, uint64_t size);
    bool operator==(const ByteExtent&) const = default;
};

namespace HttpHead {
// The whole response head, blank line included.
std::string notFound();
std::string unsatisfiable(uint64_t size);
// 200 for the whole file, 206 with its Content-Range for a part.
std::string content(const ByteExtent& extent, uint64_t size, std::string_view contentType);
}  // namespace HttpHead

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8Repaired(std::string_view bytes);
// Percent-decoding; absent for a "%" without two hex digits or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);
// Percent-encodes everything but the characters allowed in a URL path.
std::string percentEncodedPath(std::string_view text);
// A file name the HLS folder may serve: one plain name, never hidden, never leaving the folder.
bool isServableFolderName(std::string_view name);

}  // namespace mira
