// Feeds an arbitrary byte stream, cut in arbitrary pieces, through the framing reader and the
// decoder, as the channel reads a TV's stream. The first byte picks the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Cast/Channel/CastMessage.h"

using namespace mira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = size_t(data[0]) + 1;
    std::span<const uint8_t> stream(data + 1, size - 1);
    CastFrameReader reader;
    while (!stream.empty()) {
        std::span<const uint8_t> chunk = stream.first(std::min(piece, stream.size()));
        stream = stream.subspan(chunk.size());
        while (!chunk.empty()) {
            switch (reader.push(chunk)) {
            case CastFrameReader::Event::badLength:
                if (reader.push(chunk) != CastFrameReader::Event::badLength) std::abort();
                return 0;
            case CastFrameReader::Event::record:
                if (reader.record().empty() || reader.record().size() > CastFrameReader::maxRecordLength) std::abort();
                if (auto m = CastMessage::decode(reader.record())) (void)m->json();
                break;
            case CastFrameReader::Event::needMore:
                if (!chunk.empty()) std::abort();
                break;
            }
        }
        if (reader.wanted() == 0) std::abort();
    }
    return 0;
}
