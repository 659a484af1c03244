/*
 * Parses the head of an HTTP request and produces the response heads for serving a file. headEnd
 * finds the blank line, parse extracts the method, target and Range line, name checks the method
 * and token and decodes the file name, and ByteExtent::resolve turns the Range line into an extent
 * that HttpHead::content describes to the client. Input is repaired to valid UTF-8 before it is
 * split, while a percent-decoded name that is not valid UTF-8 is refused.
 */
#include "Cast/MediaPlayer/FileRequest.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace mira {

namespace {

constexpr std::string_view crlf = "\r\n";

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one. `prefix`
// gets how many of its bytes could still begin a valid sequence (at least 1), so a broken
// sequence is replaced by one U+FFFD.
size_t utf8Sequence(std::string_view s, size_t& prefix) {
    auto b = [&](size_t i) { return uint8_t(s[i]); };
    prefix = 1;
    // Reads the first byte unchecked, so s must not be empty; both callers loop only while bytes
    // are left.
    uint8_t lead = b(0);
    if (lead < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;        // overlong
        else if (lead == 0xED) hi = 0x9F;   // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;        // overlong
        else if (lead == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return 0;
        uint8_t c = b(i);
        bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return 0;
        // For E2 82 41 this reaches 2 before 41 fails, so the caller replaces E2 82 with one
        // U+FFFD and goes on at the "A".
        prefix = i + 1;
    }
    return need;
}

bool isUTF8(std::string_view s) {
    size_t prefix;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Sequence(s.substr(i), prefix);
        if (!n) return false;
        i += n;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A run of decimal digits; one too large for 64 bits saturates, which is larger than any file.
std::optional<uint64_t> decimal(std::string_view s) {
    // An empty side of a range, as in "500-", must stay distinct from 0.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // The comparison is made before multiplying, so nothing wraps. Once v is at the maximum it
        // stays there, while the loop goes on to reject any later character that is not a digit.
        v = v > (max - d) / 10 ? max : v * 10 + d;
    }
    return v;
}

std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Returns at least one piece, even for empty text, which is why parse may call front() unchecked.
// The pieces are views, so the text behind s must outlive them.
std::vector<std::string_view> split(std::string_view s, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t at = s.find(separator);
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        s.remove_prefix(at + separator.size());
    }
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string head(std::string_view status, std::initializer_list<std::pair<std::string_view, std::string>> headers) {
    std::string h = "HTTP/1.1 ";
    h += status;
    h += crlf;
    // Matches how the server works: it closes the connection after a single reply.
    h += "Connection: close\r\nServer: Miravellon\r\n";
    for (const auto& [name, value] : headers) {
        h += name;
        h += ": ";
        h += value;
        h += crlf;
    }
    h += crlf;
    return h;
}

}  // namespace

std::optional<size_t> FileRequest::headEnd(std::span<const uint8_t> buffer, size_t from) {
    static constexpr uint8_t blank[] = {'\r', '\n', '\r', '\n'};
    // Steps back 3 bytes because the marker may be split between two reads: if the first 10 bytes
    // end in CR LF CR, the search resumes at 7 and finds it once the LF arrives.
    size_t start = from > 3 ? from - 3 : 0;
    if (start >= buffer.size()) return std::nullopt;
    auto it = std::search(buffer.begin() + long(start), buffer.end(), std::begin(blank), std::end(blank));
    if (it == buffer.end()) return std::nullopt;
    // The offset of the marker's first byte, so the head passed to parse does not include the
    // blank line.
    return size_t(it - buffer.begin());
}

std::optional<FileRequest> FileRequest::parse(std::string_view headBytes) {
    std::string text = utf8Repaired(headBytes);
    std::vector<std::string_view> lines = split(text, crlf);
    std::vector<std::string_view> pieces;
    // Dropping empty pieces makes a run of spaces count as one separator. The HTTP version is not
    // required.
    for (std::string_view p : split(lines.front(), " "))
        if (!p.empty()) pieces.push_back(p);
    if (pieces.size() < 2) return std::nullopt;
    FileRequest r;
    r.method = pieces[0];
    r.target = pieces[1];
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lowerASCII(lines[i].substr(0, 6)) == "range:") {
            // Keeps the whole line, name included, since resolve cuts at the colon itself. The
            // first Range line wins.
            r.rangeLine = std::string(lines[i]);
            break;
        }
    }
    return r;
}

std::optional<std::string> FileRequest::name(std::string_view token) const {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    std::string prefix = "/" + std::string(token) + "/";
    if (!target.starts_with(prefix)) return std::nullopt;
    // A broken escape gives an empty name, not an absent one; isServableFolderName refuses it for
    // a folder.
    std::string decoded = percentDecoded(std::string_view(target).substr(prefix.size())).value_or("");
    return decoded.substr(0, decoded.find('?'));
}

ByteExtent ByteExtent::resolve(const std::optional<std::string>& rangeLine, uint64_t size) {
    ByteExtent whole{Kind::whole, 0, size};
    if (!rangeLine) return whole;
    // Only a well-formed single byte range counts; anything else is ignored, as HTTP asks, and
    // the whole file is sent.
    std::string_view value = *rangeLine;
    if (size_t colon = value.find(':'); colon != std::string_view::npos) value.remove_prefix(colon + 1);
    value = trimmed(value);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos || lowerASCII(value.substr(0, eq)) != "bytes") return whole;
    std::vector<std::string_view> pieces = split(trimmed(value.substr(eq + 1)), "-");
    // A list such as "0-99,200-299" splits into three pieces here, so it is answered with the
    // whole file.
    if (pieces.size() != 2) return whole;
    std::optional<uint64_t> a = decimal(pieces[0]), b = decimal(pieces[1]);
    // An empty side is allowed but not both: "-" alone and "5-x" fall back to the whole file.
    if ((!pieces[0].empty() && !a) || (!pieces[1].empty() && !b) || (!a && !b)) return whole;
    uint64_t end = size ? size - 1 : 0;
    uint64_t first, last = end;
    if (a) {
        first = *a;
        // An end beyond the file is cut to the last byte: "900-5000" of 1000 bytes gives 900 to
        // 999.
        if (b) last = std::min(end, *b);
    } else {
        // A lone second number counts from the end: "-100" of 1000 bytes starts at 900, and a
        // count of 1000 or more starts at 0.
        first = *b < size ? size - *b : 0;
    }
    // Catches a start at or past the end, an end before the start, the suffix "-0", and any
    // well-formed range of an empty file.
    if (last < first || first >= size) return ByteExtent{};
    // Both ends are inclusive, hence the + 1: 100 to 199 is 100 bytes.
    return ByteExtent{Kind::partial, first, last - first + 1};
}

namespace HttpHead {

std::string notFound() { return head("404 Not Found", {{"Content-Length", "0"}}); }

std::string unsatisfiable(uint64_t size) {
    return head("416 Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}});
}

std::string content(const ByteExtent& extent, uint64_t size, std::string_view contentType) {
    if (extent.kind == ByteExtent::Kind::unsatisfiable) return unsatisfiable(size);
    std::string type(contentType), length = std::to_string(extent.length());
    if (extent.kind == ByteExtent::Kind::whole)
        return head("200 OK", {{"Content-Type", type}, {"Content-Length", length}, {"Accept-Ranges", "bytes"},
                               {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}});
    std::string range =
        "bytes " + std::to_string(extent.first) + "-" + std::to_string(extent.last()) + "/" + std::to_string(size);
    return head("206 Partial Content", {{"Content-Type", type}, {"Content-Length", length}, {"Accept-Ranges", "bytes"},
                                        {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"},
                                        {"Content-Range", range}});
}

}  // namespace HttpHead

std::string utf8Repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t prefix;
    for (size_t i = 0; i < bytes.size();) {
        if (size_t n = utf8Sequence(bytes.substr(i), prefix)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // prefix is at least 1, so the loop moves on even when the first byte is invalid.
            i += prefix;
        }
    }
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both hex digits must be present, so a "%" or "%4" at the end rejects the whole text.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    // Checked once everything is decoded, since one character may span several escapes, as in
    // "%C3%A9".
    if (!isUTF8(out)) return std::nullopt;
    return out;
}

std::string percentEncodedPath(std::string_view text) {
    static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Works byte by byte, so a multi-byte character becomes several escapes. "%" and "?" are
        // not in the allowed set and become %25 and %3F, which keeps them from being read as an
        // escape or a query.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     allowed.find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            // Without the cast, a negative char would give a negative index.
            out += digits[uint8_t(c) >> 4];
            out += digits[uint8_t(c) & 15];
        }
    }
    return out;
}

// Accepts the name of a direct child of the folder and nothing else. It must be given the decoded
// name, or an escaped "/" would go unnoticed. Barring a leading dot excludes "." and ".." as well
// as hidden files, and a NUL would end the path early in the system calls.
bool isServableFolderName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace mira
