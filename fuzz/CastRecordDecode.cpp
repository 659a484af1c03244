// Feeds arbitrary bytes to the record decoder as one record; what decodes must survive
// re-encoding and decoding unchanged, and its payload may be looked at as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Cast/Channel/CastMessage.h"

using namespace mira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = CastMessage::decode(std::span<const uint8_t>(data, size));
    if (!m) return 0;
    (void)m->json();
    Bytes again = CastMessage::encode(m->source, m->destination, m->ns, m->payload);
    auto back = CastMessage::decode(std::span<const uint8_t>(again).subspan(4));
    if (!back || *back != *m) std::abort();
    return 0;
}
