/*
 * Converts Cast messages to and from their wire form, a 4-byte big-endian length followed by a
 * protobuf record written and read by hand. Sending uses encode(), which returns header and record
 * in one piece. Receiving goes the other way: CastFrameReader collects bytes until a record is
 * whole, decode() splits it into text fields with broken UTF-8 replaced, and json() parses the
 * payload on request. The reader keeps its state between pushes, so it needs the bytes in stream
 * order.
 */
#include "Cast/Channel/CastMessage.h"

#include <algorithm>

#include "Platform/Runtime/JsonText.h"

namespace mira {

namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void appendVarint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

void appendText(Bytes& out, uint8_t tag, std::string_view text) {
    out.push_back(tag);
    appendVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// A varint of at most 10 bytes. Absent when the record ends inside it or its 10th byte still
// continues. `overflow` tells a value beyond 64 bits (then `value` is meaningless).
struct Varint {
    uint64_t value = 0;
    bool overflow = false;
};
std::optional<Varint> readVarint(std::span<const uint8_t> b, size_t& i) {
    Varint v;
    for (int k = 0; k < 10; ++k) {
        if (i >= b.size()) return std::nullopt;
        uint8_t byte = b[i++];
        uint64_t bits = byte & 0x7F;
        // Nine bytes carry 63 bits, so the tenth has room for just one more; any value above 1
        // goes beyond 64 bits.
        if (k == 9 && bits > 1) v.overflow = true;
        v.value |= bits << (7 * k);
        if (!(byte & 0x80)) return v;
    }
    return std::nullopt;
}

// Lead byte -> sequence length and the allowed range of the second byte (Unicode's
// well-formed UTF-8 table); a broken sequence becomes one U+FFFD per maximal subpart.
std::string toValidUtf8(std::span<const uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    size_t i = 0;
    while (i < b.size()) {
        uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        size_t len = 0;
        // These bounds apply to the second byte only. They shut out overlong forms (E0, F0),
        // surrogates (ED) and code points above U+10FFFF (F4).
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        // Counts the bytes that fit the sequence so far. For E2 82 41 it stops at 2: those two
        // become one U+FFFD, and 41 is then read afresh as "A". It is at least 1, so the loop
        // moves forward even on a stray byte.
        size_t good = 1;
        if (len) {
            while (good < len && i + good < b.size()) {
                uint8_t d = b[i + good];
                uint8_t l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
                if (d < l || d > h) break;
                ++good;
            }
        }
        if (len && good == len) {
            out.append(reinterpret_cast<const char*>(&b[i]), len);
        } else {
            out.append(replacement, 3);
        }
        i += good;
    }
    return out;
}

}  // namespace

std::optional<nlohmann::json> CastMessage::json() const {
    auto parsed = JsonText::parseObject(payload, CastFrameReader::maxRecordLength);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

Bytes CastMessage::encode(std::string_view source, std::string_view destination, std::string_view ns,
                          std::string_view payload) {
    Bytes out;
    // An estimate: 8 of the 16 bytes are tags and the two fixed fields, the rest is for the text
    // lengths. Larger lengths merely make the buffer grow.
    out.reserve(4 + 16 + source.size() + destination.size() + ns.size() + payload.size());
    out.resize(4);
    out.push_back(0x08);  // protocol_version = 0
    out.push_back(0x00);
    // A tag is the field number times 8 plus wire type 2 (length-delimited), so 0x12 is field 2
    // and 0x32 is field 6.
    appendText(out, 0x12, source);
    appendText(out, 0x1A, destination);
    appendText(out, 0x22, ns);
    out.push_back(0x28);  // payload_type = text
    out.push_back(0x00);
    appendText(out, 0x32, payload);
    // The length is known only now and does not count its own four bytes; 300 is written as 00 00
    // 01 2C.
    uint32_t n = uint32_t(out.size() - 4);
    out[0] = uint8_t(n >> 24);
    out[1] = uint8_t(n >> 16);
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    return out;
}

// Fields may come in any order; a repeated one overwrites the earlier value and unknown ones are
// skipped. The version and payload type are not checked.
std::optional<CastMessage> CastMessage::decode(std::span<const uint8_t> b) {
    CastMessage m;
    size_t i = 0;
    while (i < b.size()) {
        auto key = readVarint(b, i);
        if (!key) return std::nullopt;
        uint64_t field = key->value >> 3;
        switch (key->value & 7) {
        case 0: {  // skipped; a value running past the end just ends the walk
            size_t end = std::min(b.size(), i + 10);
            while (i < end && (b[i++] & 0x80)) {
            }
            break;
        }
        case 1:
            // This may step past the end; the loop condition then stops the walk before b is read
            // again.
            i += 8;
            break;
        case 5:
            i += 4;
            break;
        case 2: {
            auto len = readVarint(b, i);
            // Compared with the bytes that remain, not by adding to i, so a huge length cannot
            // wrap around. readVarint() never leaves i beyond the end, so the subtraction cannot
            // either.
            if (!len || len->overflow || len->value > b.size() - i) return std::nullopt;
            auto value = b.subspan(i, size_t(len->value));
            i += size_t(len->value);
            std::string* slot = field == 2 ? &m.source
                                : field == 3 ? &m.destination
                                : field == 4 ? &m.ns
                                : field == 6 ? &m.payload
                                             : nullptr;
            if (slot) *slot = toValidUtf8(value);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return m;
}

size_t CastFrameReader::wanted() const { return (inRecord_ ? length_ : 4) - buffer_.size(); }

// Consumes from the caller's span and stops after one complete record, leaving the rest in
// `bytes`; call again until it returns needMore. After a bad length every later call fails too.
CastFrameReader::Event CastFrameReader::push(std::span<const uint8_t>& bytes) {
    if (broken_) return Event::badLength;
    while (!bytes.empty()) {
        size_t take = std::min(wanted(), bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + take);
        bytes = bytes.subspan(take);
        if (wanted() > 0) break;
        if (!inRecord_) {
            length_ = be32(buffer_, 0);
            buffer_.clear();
            // Checked before any of the body is stored, so a peer cannot make the buffer grow past
            // maxRecordLength. Refusing zero also keeps wanted() above zero for the next read.
            if (length_ == 0 || length_ > maxRecordLength) {
                broken_ = true;
                return Event::badLength;
            }
            inRecord_ = true;
        } else {
            // Swapping hands over the record without copying and keeps the old storage for reuse.
            // record() therefore holds this record only until the next one is complete.
            record_.swap(buffer_);
            buffer_.clear();
            inRecord_ = false;
            return Event::record;
        }
    }
    return Event::needMore;
}

}  // namespace mira
