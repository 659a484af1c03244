#pragma once
// AES-128 in counter mode. The counter block is one 128-bit big-endian number that grows by
// one per 16-byte block, carrying across all 16 bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mira {

class AesCtr {
public:
    using Block = std::array<uint8_t, 16>;

    // Throws std::runtime_error when the cipher cannot be set up.
    explicit AesCtr(const Block& key);
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    // Starts a new key stream with `iv` as the first counter block.
    void start(const Block& iv);
    // XORs the next n bytes of the key stream into out (out may be in). Successive calls continue
    // the stream, so a message can be processed in pieces of any size.
    void apply(const uint8_t* in, uint8_t* out, size_t n);
    // One whole message from `iv`, in place.
    void crypt(const Block& iv, std::span<uint8_t> data) {
        start(iv);
        apply(data.data(), data.data(), data.size());
    }

private:
    void* ctx_;  // EVP_CIPHER_CTX
};

}  // namespace mira
