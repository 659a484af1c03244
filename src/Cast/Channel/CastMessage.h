#pragma once
// The Cast control protocol's wire record: a small protobuf message carrying JSON text,
// framed on the TLS stream by a 4-byte big-endian length. Pure code, no sockets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Runtime/Json.h"
#include "Support/Util.h"

namespace mira {

namespace CastNamespace {
inline constexpr std::string_view connection = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view heartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view receiver = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view webrtc = "urn:x-cast:com.google.cast.webrtc";
inline constexpr std::string_view media = "urn:x-cast:com.google.cast.media";
}  // namespace CastNamespace

// One received text message. (`ns` is the message's namespace; `namespace` is a C++ keyword.)
struct CastMessage {
    std::string source;
    std::string destination;
    std::string ns;
    std::string payload;  // JSON text

    // The payload parsed as a JSON object; absent for any other top level, a parse error, or
    // nesting too deep to be a real message.
    std::optional<nlohmann::json> json() const;

    // The framed bytes (length prefix included) of one text message from `source`.
    static Bytes encode(std::string_view source, std::string_view destination, std::string_view ns,
                        std::string_view payload);
    // A message from the bytes of one record (without its length prefix), or absent when the
    // record is malformed. Invalid UTF-8 becomes U+FFFD; binary payloads are ignored.
    static std::optional<CastMessage> decode(std::span<const uint8_t> record);

    bool operator==(const CastMessage&) const = default;
};

// Splits a byte stream into records: a 4-byte length (1 to maxRecordLength), then the record.
class CastFrameReader {
public:
    static constexpr uint32_t maxRecordLength = 0xFFFFF;

    enum class Event { needMore, record, badLength };

    // Bytes still missing for the length prefix or the record being read.
    size_t wanted() const;
    // True while a record body (not a length prefix) is being read.
    bool inRecord() const { return inRecord_; }
    // Consumes bytes from the front of `bytes`, stopping after the first event. After
    // Event::record, record() holds the bytes until the next push. After Event::badLength the
    // stream is unusable; every later push answers badLength again.
    Event push(std::span<const uint8_t>& bytes);
    std::span<const uint8_t> record() const { return record_; }

private:
    Bytes buffer_;
    Bytes record_;
    uint32_t length_ = 0;
    bool inRecord_ = false;
    bool broken_ = false;
};

}  // namespace mira
