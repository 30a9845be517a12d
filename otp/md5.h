// MD5 message digest (RFC 1321) with an incremental interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xfr {

constexpr size_t kMd5DigestSize = 16;
constexpr size_t kMd5BlockSize = 64;

// The running state of one digest. Plain data on the caller's stack; no
// allocation anywhere.
struct Md5Context {
    uint32_t state[4];
    uint64_t byteCount;             // bytes fed so far
    uint8_t block[kMd5BlockSize];   // the incomplete block, byteCount % 64 bytes
};

void md5Init(Md5Context& context);
void md5Update(Md5Context& context, const void* data, size_t length);
// Writes the digest and wipes the context; md5Init before it is used again.
void md5Final(Md5Context& context, uint8_t digest[kMd5DigestSize]);

}  // namespace xfr
