// Feeds arbitrary bytes, cut in arbitrary pieces, through the file server's request reading as
// it reads a client's stream: find the head, parse it, take the name and resolve the range
// against file sizes near the edges, then build the response head. The first byte picks the
// piece size, the next eight the file size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Cast/MediaPlayer/FileRequest.h"

using namespace mira;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void answer(const FileRequest& request, uint64_t size) {
    ByteExtent e = ByteExtent::resolve(request.rangeLine, size);
    std::string head = HttpHead::content(e, size, "video/mp4");
    check(head.size() > 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
    if (e.kind == ByteExtent::Kind::unsatisfiable) {
        check(head.starts_with("HTTP/1.1 416 "));
        return;
    }
    check(e.length() <= size);
    if (e.kind == ByteExtent::Kind::whole) {
        check(e.first == 0 && e.length() == size && head.starts_with("HTTP/1.1 200 "));
    } else {
        check(size > 0 && e.length() > 0 && e.first <= e.last() && e.last() < size);
        check(head.find("Content-Range: bytes " + std::to_string(e.first) + "-") != std::string::npos);
    }
    // A range is only ever taken from the bytes unit.
    if (e.kind == ByteExtent::Kind::partial) {
        std::string line = *request.rangeLine;
        for (char& c : line) c = char(std::tolower(static_cast<unsigned char>(c)));
        check(line.find("bytes=") != std::string::npos);
    }
    check(head.find("Content-Length: " + std::to_string(e.length()) + "\r\n") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    size_t piece = size_t(data[0]) + 1;
    uint64_t fileSize;
    std::memcpy(&fileSize, data + 1, 8);
    const uint8_t* stream = data + 9;
    size_t left = size - 9;

    std::vector<uint8_t> buffer;
    while (left) {
        size_t n = std::min(piece, left);
        size_t before = buffer.size();
        buffer.insert(buffer.end(), stream, stream + n);
        stream += n;
        left -= n;
        auto end = FileRequest::headEnd(buffer, before);
        // Scanning only the new bytes finds what a scan of everything finds.
        check(end == FileRequest::headEnd(buffer));
        if (!end) {
            if (buffer.size() > FileRequest::maxHeadBytes) return 0;
            continue;
        }
        check(*end + 4 <= buffer.size());
        auto request = FileRequest::parse(std::string_view(reinterpret_cast<const char*>(buffer.data()), *end));
        if (!request) return 0;
        check(!request->method.empty() && !request->target.empty());
        if (auto name = request->name("0f8fad5b-d9cb-469f-a165-70867728950e")) {
            check(name->find('?') == std::string::npos);
            if (isServableFolderName(*name)) check(name->find('/') == std::string::npos && (*name)[0] != '.');
        }
        for (uint64_t s : {fileSize, uint64_t(0), uint64_t(1), uint64_t(1000), ~uint64_t(0)}) answer(*request, s);
        return 0;
    }
    return 0;
}
