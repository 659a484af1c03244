#include "Platform/Net/AesCtr.h"
#include "Platform/Net/OpenSsl.h"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace mira {

namespace {
const detail::OpenSslAtStart openSslAtStart;
}  // namespace

namespace {
EVP_CIPHER_CTX* ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
}  // namespace

AesCtr::AesCtr(const Block& key) : ctx_(EVP_CIPHER_CTX_new()) {
    // OpenSSL's CTR mode increments the whole 16-byte counter block.
    if (!ctx_ || EVP_EncryptInit_ex(ctx(ctx_), EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx(ctx_));
        throw std::runtime_error("AES-128-CTR is not available");
    }
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(ctx(ctx_)); }

void AesCtr::start(const Block& iv) {
    // Only the IV changes: the expanded key stays in the context.
    EVP_EncryptInit_ex(ctx(ctx_), nullptr, nullptr, nullptr, iv.data());
}

void AesCtr::apply(const uint8_t* in, uint8_t* out, size_t n) {
    while (n > 0) {
        int chunk = n > size_t(INT_MAX / 2) ? INT_MAX / 2 : int(n);
        int written = 0;
        EVP_EncryptUpdate(ctx(ctx_), out, &written, in, chunk);
        in += chunk;
        out += chunk;
        n -= size_t(chunk);
    }
}

}  // namespace mira
