// MD5 message digest (RFC 1321).
#include "otp/md5.h"

#include <cstring>

namespace xfr {

namespace {

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation counts, four per round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The count must lie between 1 and 31, since a shift by 32 is undefined; the counts in kShift run
// from 4 to 23.
uint32_t rotateLeft(uint32_t value, unsigned count) {
    return (value << count) | (value >> (32 - count));
}

// Built byte by byte, so neither the host's byte order nor the alignment of the input matters: 01
// 02 03 04 gives 0x04030201. The casts come before the shifts to keep a high top byte out of the
// sign bit of an int.
uint32_t loadLittleEndian(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void storeLittleEndian(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Mixes one 64-byte block into the state. The block is only read, so it may lie in the context or
// directly in the caller's data.
void transform(uint32_t state[4], const uint8_t* block) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        words[i] = loadLittleEndian(block + 4 * i);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // Each round uses all sixteen words once, in its own order. Here steps 16, 17 and 18
            // take words 1, 6 and 11.
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // This must read the old a before the next line overwrites it. The sums wrap modulo 2^32,
        // as MD5 requires.
        f += a + kSine[i] + words[g];
        a = d;
        d = c;
        c = b;
        // c already holds the old b, so b can now be changed in place.
        b += rotateLeft(f, kShift[round][i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// A plain memset of a context that is never read again may be dropped by
// the optimiser; the volatile stores may not.
void wipe(void* data, size_t size) {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

}  // namespace

// Needed before the first md5Update, and again after md5Final, which leaves the context zeroed
// rather than at these starting values.
void md5Init(Md5Context& context) {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.byteCount = 0;
    std::memset(context.block, 0, sizeof context.block);
}

void md5Update(Md5Context& context, const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Taken before byteCount grows: it is the number of bytes still waiting in the block from
    // earlier calls.
    size_t held = static_cast<size_t>(context.byteCount % kMd5BlockSize);
    context.byteCount += length;

    if (held != 0) {
        const size_t room = kMd5BlockSize - held;
        // Input that exactly fills the block goes on to be transformed, so fewer than 64 bytes are
        // ever left waiting. With 60 held and 10 given, 4 complete the block and 6 start the next.
        if (length < room) {
            std::memcpy(context.block + held, bytes, length);
            return;
        }
        std::memcpy(context.block + held, bytes, room);
        transform(context.state, context.block);
        bytes += room;
        length -= room;
    }
    while (length >= kMd5BlockSize) {
        transform(context.state, bytes);
        bytes += kMd5BlockSize;
        length -= kMd5BlockSize;
    }
    if (length != 0) {
        std::memcpy(context.block, bytes, length);
    }
}

void md5Final(Md5Context& context, uint8_t digest[kMd5DigestSize]) {
    // The length covers the message alone, because the padding below is written without touching
    // byteCount.
    const uint64_t bitCount = context.byteCount * 8;
    size_t held = static_cast<size_t>(context.byteCount % kMd5BlockSize);

    // Padding: one 1 bit, zeros up to 56 bytes into a block, then the
    // message length in bits, low byte first.
    context.block[held++] = 0x80;
    // The last 8 bytes are reserved for the length. A 55-byte message gives held 56 and fits in
    // one block; a 56-byte one gives 57, so this block is zero-filled and transformed, and the
    // length goes into another.
    if (held > kMd5BlockSize - 8) {
        std::memset(context.block + held, 0, kMd5BlockSize - held);
        transform(context.state, context.block);
        held = 0;
    }
    std::memset(context.block + held, 0, kMd5BlockSize - 8 - held);
    for (int i = 0; i < 8; ++i) {
        context.block[kMd5BlockSize - 8 + i] = static_cast<uint8_t>(bitCount >> (8 * i));
    }
    transform(context.state, context.block);

    for (int i = 0; i < 4; ++i) {
        storeLittleEndian(digest + 4 * i, context.state[i]);
    }
    // Comes last because the digest is read from the state being cleared; the block may also still
    // hold the end of the message.
    wipe(&context, sizeof context);
}

}  // namespace xfr
