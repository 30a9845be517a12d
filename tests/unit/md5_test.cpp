// MD5 against the RFC 1321 test suite and against digests of pseudo-random
// data computed by Python's hashlib.
#include "otp/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace xfr {
namespace {

// Checks the MD5 routines against fixed digests, all compared as lowercase hex text. Each input
// from the generated stream is hashed twice, once in a single update and once cut into uneven
// pieces, and both must give the same stored digest; a fault in the buffering between updates
// would show only in the second. The calls follow one order: md5Init, any number of md5Update
// calls, then md5Final, which also clears the context. The last test checks that clearing and the
// reuse of a context after a new md5Init.
std::string toHex(const uint8_t digest[kMd5DigestSize]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < kMd5DigestSize; ++i) {
        // The high half of the byte comes first, as in the usual written form: 0xd4 gives 'd' and
        // then '4'.
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

// The plain path: the whole input goes into one md5Update, even when the length is 0. The result
// is a std::string, so the checks against the tables compare characters and not pointers.
std::string digestOf(const void* data, size_t length) {
    Md5Context context;
    uint8_t digest[kMd5DigestSize];
    md5Init(context);
    md5Update(context, data, length);
    md5Final(context, digest);
    return toHex(digest);
}

// Feeds the data in pieces whose sizes cycle through a list that straddles
// the 64-byte block edge, starting at a different point for each length.
std::string digestInPieces(const std::vector<uint8_t>& data, size_t length) {
    // MD5 works on 64-byte blocks, and its padding needs at least 9 bytes: one marker byte and an
    // 8-byte length. That makes 55 the longest tail that still fits its padding into the same
    // block and 56 the first that does not. 63, 64 and 65 surround a full block, 130 spans two
    // blocks and a rest, and 0 checks that an empty update changes nothing.
    static const size_t kPieces[] = {1, 0, 7, 63, 64, 65, 3, 130, 55, 56, 9};
    constexpr size_t kPieceKinds = sizeof kPieces / sizeof kPieces[0];
    Md5Context context;
    uint8_t digest[kMd5DigestSize];
    md5Init(context);
    size_t done = 0;
    // For length 100 the start is 100 % 11 = 1, so the pieces are 0, 7, 63 and then 64 cut to 30.
    // A piece of 0 leaves done as it was, but k still moves on, so the loop ends. For length 0 the
    // body never runs, and md5Final follows md5Init directly.
    for (size_t k = length % kPieceKinds; done < length; ++k) {
        size_t piece = kPieces[k % kPieceKinds];
        // The loop condition keeps done below length, so this unsigned subtraction cannot wrap.
        // The cut makes the last piece end exactly at length.
        if (piece > length - done) {
            piece = length - done;
        }
        md5Update(context, data.data() + done, piece);
        done += piece;
    }
    md5Final(context, digest);
    return toHex(digest);
}

// The messages are text, hashed without their closing zero. The one of 62 characters fits into a
// single block but its padding does not, and the one of 80 characters fills a block and leaves 16
// bytes over.
TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* message;
        const char* digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(digestOf(c.message, std::strlen(c.message)), c.digest) << "message: \"" << c.message << '"';
    }
}

// The byte stream the reference digests were computed over: the top byte of
// each step of a 32-bit linear congruential generator. Regenerate with
//   x = 0x2545F491; data = bytearray()
//   for _ in range(8200): x = (x * 1664525 + 1013904223) & 0xFFFFFFFF; data.append(x >> 24)
//   hashlib.md5(data[:n]).hexdigest()
std::vector<uint8_t> referenceStream(size_t length) {
    std::vector<uint8_t> data(length);
    // The seed, factor and increment must stay as they are: the stored digests belong to exactly
    // this stream, and a change to any of them would fail every check built on it except that of
    // length 0.
    uint32_t x = 0x2545F491u;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned 32-bit arithmetic wraps by itself, which does the work of the mask in the
        // Python recipe. The step comes before the byte is taken, so the seed itself is never
        // output; the first byte is 0xE2. As each byte depends only on those steps, a shorter
        // stream is a prefix of a longer one.
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// Digests of the first n bytes of the stream, n = 0 to 200.
const char* const kPrefixDigests[] = {
    "d41d8cd98f00b204e9800998ecf8427e", "d81fd9b26fd0e89a61b65229aac286e5", "6dcffaaaf496f802f18a037eb22fbf6b",
    "e8c77972499eecd675ca0beb652aecc4", "b09dc6a4898f836c474f59aae8c15c6b", "e7268bfbc66135fa3aa10ac331263d52",
    "c8caf84e8c2d179e81acacd201f94295", "044b2ac058a5c99d2be405c5bbf4c4c9", "c959129a6821ab15833e3977402bd433",
    "538acecb186cf6c43fc8d483fb33362a", "6328a5d60e387718121e5adb8caa625c", "9b64864f69037640fbb1eed6742b303d",
    "4033abe0267cd90260c8edcafdcb806c", "cc0a3c2f919b9e63dc8e111bd969bf3a", "f019b3cf48616ca4c430652836e61256",
    "dac61024e4be2590f7995ae16b8f6242", "a7092622e4d4038a172adf902f8ea408", "01e9c476afe286779806a0d148d66264",
    "2f61aff8aa225e9b81ec454b40b96e49", "aeff002056cf804b4f226fcf1dc133a8", "a683013dadce00c179021d5195684ac4",
    "e408de689526d75b0b007ef9d6ee73ec", "3e37946e2f24194ad3c46ec2f2c404d5", "cf2d36a4ae064c562a7ebfb43c915992",
    "b37ab5107482ce16fa66ab56ce81df19", "83cde6ee261fda47cc5b310b5747ee96", "3ce2311ff286fd0a7561ba4fe73fde0c",
    "30f4efad80e10c5a7b825b39f22a6bb8", "c9d28d3b35ae952866ee19d3fa53d9e1", "a86c2d574e7acc27fc38105e770a76df",
    "1cbc413eb3187c74117360175602d700", "cb4e5a4021e3ce812e1443fcaff63855", "bf9a475b7b5babe20d646d03bee54a21",
    "2aedfd071331a7b13933345013aa6c38", "62dd4aa89fad849a33eee1d63895c076", "044ad47e24f778da8171d0e7850f1535",
    "a1b0daaa291b159dce84f62d3c901850", "e95787f80ed263337c1e71d25ccc4fca", "1e59a391daeac614ebcd8e9a3bf82670",
    "a4ea4cdcbe409cba0b904893f2bebc2b", "57afe56ca7f0d107bb21c18a07a8a5c9", "c56be64defbbbed6b724e92b3d219e4d",
    "33f0d63b0a8b2e9b40b8f3c562b4f352", "7131eeff3c534659544eebd7d69f1064", "065983915cef062539a7d72aee5a4d31",
    "4308cbf21ceaf82416b94fbdab37904e", "b77f6d6f4b728ba825bc7cffa8aa0721", "ea2fc7bc2d155b0760eef31e7e3cd0e5",
    "581c1d9ebdc5f3cfbe8bc7ebb211b8b9", "4f3d4201bf14de2fa34b30f24c977975", "cf7cc54fc0bdb9a558aaaaba2079a348",
    "e0b4de97fc44e1d8026bedffaac0dfee", "87ae4bc930af1a5d1b2fa7ed1e112c78", "d5ddb0e7a0f671dd1f6f3573d4a358b5",
    "72c722b7546f7d2ab983c3347acd70f4", "506e0c2b4c1e982d94e6b32f373c7082", "1bd386bb346d46d9f45e01bf321ce0a5",
    "0e3203b48a50d2a1b22c7b597443adb5", "3397c8debfb24c6f1a69c453e0630a00", "e39167613d94508486502dd04915d04a",
    "79b5ca754245c8ed2f2dea52417a3a3b", "51a50e09393cbaa74a55021feab449ac", "b5182acef44a53d5765952d910de5e31",
    "8f6ddd6c554421219151ffc2827b3b75", "da630bda387f13db61cd883ec6a2adbc", "f280d93eaea830d7344151c22702bd57",
    "95f6ea06623491192d35c454b40340eb", "8aff591866afb044f26cd44bed5ffba3", "6b9b00b16858f194ae55a5188853060c",
    "364e98efcbf31373398c6a8a09140dc8", "14643e1ef9ece2b7c3084d6146bb3516", "30a90a0397af687eb358f7209879a2b3",
    "a37af4e5be0e6c4f1770308606b04361", "46a0b3f34f03412429e6ca3571e103b9", "b6686f934afd108c0373b9e1d84054a3",
    "fb454bb4aa1d9854a51a437106dfbece", "2d489d72020a1bd7877763a150e37fb3", "ce79c1f5459d1f9f5104500b58e0d54c",
    "e1bd61d7d1985d48da4e1bdbf92a3609", "fe105e6d7f0324fed0ace5990bb8267d", "3d9ba992f4aa442e9ca47a7bd572ffa7",
    "44923a2bcad1723f16731d5e63d52ac3", "890993213f607f755e8dc2247cb10eac", "53870bb8687c766011edc905e683eb46",
    "bcd9ed8ba536ee03b6ff17fe29047f4e", "0b594c50892ea56e5e8378c5ecf01afe", "b1fe804ce40d5bc01492aae155f0b759",
    "c00e1417972c8a3ea35c4b14e5f9e98a", "1e8fbe6c1bcd378b7b0906d4b154bf0a", "ff5706be9c353f3c17ceb8035754bf7b",
    "791df534be5449f3c1725ae1eaaabda6", "b2d76d7d53f23d45965600c64f85eee1", "0b7c9199f4f575929d359d61c0f90fbd",
    "9690b2d11bfd332412022b678c211eb7", "7c28509d236f93f967c46dc9d6ab01c4", "7816de92bd05dfeda5882c413e73c8e4",
    "f7bdaa5fe50e4c199343eda9466c3d12", "412c9f491c56448603a661c1b41dde53", "465ebb107e9024e99c51d96be5e591cd",
    "321feb59412dc745c194c5c62346a11b", "30418bfb3c9d72d9fdb1865690f60696", "ae666e3149d884b0b90af9f8089f0850",
    "5cd4d6013955a5bfadec04382a16f5f7", "70bc6c0151aeede6f8a7eb2cc13c56d0", "5181e48ea52aaa3d6ce4fd89640bfe52",
    "47636551e482aa61e1b5b944f52ed6ca", "98ceba61337e1402e43200ea6a544a33", "71e8fb1302b8a7f957edc9475ed824ea",
    "cc489d61b019d2773d20ff22b2a5ca71", "7e90ae9f00a16ff9a3ce882044fdd84f", "5caded112f85cf9d258f9c3ef687d877",
    "61a5d3c43079d7636d7aa1ce34c65f44", "3e2470c53698794270367101400d05f2", "a7e6938bcdd3f82b8388180ac1f5f419",
    "7e3f9443fac4e7df57dccd522d4a1b4e", "c6f8a09d8bab595e3ba8e0d454ea5203", "d0f99e4eed5897cb9ee7a2daee8cba9f",
    "16bea3c7301ba5bb5152c8fdeca7512e", "348e66a2ba98db07c9a1c41344d68351", "d6e6437fc1e15e76ff06828124d768ea",
    "7ae25b5a6df7309b6555c5786d08a77f", "26bdb23840051ec1eaf41deb2944fd50", "84dd4d341c6ebfe6ef9e7e9a1cc94ca2",
    "91c13bca9c6c81abd09374fa7a54d7ee", "122633e2ac0123a3df94af9b75771dd7", "edcc41aca22d4b71ceb4d2f2084e3bb1",
    "204788cbbdd39d974a5baaec9a4b6508", "6c0b7a51d93b99354603a501e3664584", "ba529abe91e67fa425182da705d8dd31",
    "a21c2d7cc6aad477da2edc0075d2e322", "5cf05990effa042fff0a8c29cf26646d", "6f6ff9d339a108e562cc4d1da0173abf",
    "1458fdef4ba30e65d4f96621596bc360", "48ef61641ffcd7b7319b5e4c954e3f2b", "14c4c02470f24b807ef27f941d9aef59",
    "63c6857ff72b4a930a4633e028b267d0", "a1de5c40ba79f4daad19e1fc5b542ccf", "c843c3d64ac47869b75bfda42853cb3b",
    "709c2804863db15c3f21c6070efb7dfe", "eceea644498dce5d5da126b469fca679", "b87c378929ddd6c272f4f689598819f5",
    "0bddb8ca90e4055f30a2e7dbb00369e3", "1c5e36b153d1d6f301d97425cc626007", "d699b58bd4ececcc12afb9de1350ed22",
    "3a3b69bed7f294638ca8d65fc7cabcb4", "fcb16b0bb2cdefa422aacbc9896df4a3", "a645f46ed61015a2ab8fda37d6bebea2",
    "a7357d57a71b690c2e09301930c5d057", "a2ca1b61ca1037126700c279549a73ad", "669e6af4d603d0258d0d2e2e8cace6c8",
    "c190392661bf07492d0e6548c570576b", "4de50d146e5d90bec321e47ecd6a8a41", "4a647ff17e589ac846e8d3f37b9e0801",
    "2414cf7f9a2ca807a02c58cc777950ea", "b8d0c6831560dd807364687958bb0c92", "bf255e33ec901085ee88a0b43a67d8f2",
    "bb765938a751f07cfd21f2a6342f79b7", "5f1e7a90673de300045edbe939d6a7c1", "254e9c44f0af0001cd2b7b1a24e0e365",
    "0beab2a6f6331e0403f01c8cbbd4c2f3", "2e9d2f9486ba6567a658d8932ab88694", "b07ef0bee532b54c0a3f8c6a2a6b320a",
    "6debe786e22142889427b6daf42c6597", "46a93e1af36a321fe8c9cfbcdeeac9df", "a5bfd6349fc1e6921522adee2010feb8",
    "1548ff293821677bfde96f832760c955", "229b108c8b4aafd1ddc5396330f28af5", "eef6447c8af01b3827de291a73d887a2",
    "44c642ce42d95b043a1260e5cd1911de", "52a9955871ade821a3ae5d343e3766af", "0f9b9303d4d8227af60149747f18ae07",
    "5dbc8c76fb353bf665392f3e2d2d3de4", "c216ef3938d32d9bda1fb07bab95cba9", "bc22cab8b521406eb7660c935c75fde4",
    "73a2996cb57e322ef89f8ec1fc708d3b", "548918161d02bed0392f219a673de363", "f2502e2b8818cb92afd8b0f01ef4c1aa",
    "3e0cb7cd169f23e90554bccc98707152", "eef0e2b850b14c8888325e4c1719c35b", "cf5b8de2047756f9737efcb1f4dcf59e",
    "56d8726353018c01b57282c2bdb498c5", "ee4b2ed6f444dac1607f0ebf49af80ab", "0dd2a398d67ce1158bc3fd7f3db9fc50",
    "7dcdd20e1f0dc02e77a3f3139bb0430e", "61dbd834497191fc6f1e8ca8e05793b6", "28bd6f7a69fe18d25ed19876f702187a",
    "76388039fba538572e183236e208a8f3", "7275936b9fc4b86cc191426f2433911a", "bde7ae5199651119a529e41afe0cf871",
    "9f4809cc497ddaba31f8e8eb5de2d6b1", "38a468125c3b632125d612dace163fbf", "e19ec57f071f1510a6b281b6aa91a35e",
    "e908911d94f8729b595b96d0a908d7a5", "28e06944b39407e05fdd2ab123e180e4", "baf77bb0ff89e40aafa693954d603c83",
    "44c81904bc233dde9fff8770506e772a", "b82c8866e735a059c4aeab0f829935c7", "5c80bf7823b055714c44fdb079c08e75",
    "7be62f6177370bb2edc6e8f10c884546", "a20ac53c34cadfe4dc305ad391cd5c8d", "454792ca15bcdc1acabdf052d9f6d156",
};

// Lengths that run through many blocks. 4096 is exactly 64 blocks, and 4095 stops one byte short,
// so its padding spills into one more block. 1000 and 8200 leave tails of 40 and 8 bytes.
const struct {
    size_t length;
    const char* digest;
} kLongDigests[] = {
    {1000, "7d60d3c4fcfff222352797b30abec2fc"},
    {4095, "1eab2ed682a8d287f67efa8cd1f34f8a"},
    {4096, "1c6059f6d208d7a7da11cabb9fd50945"},
    {8200, "0a5660f9d24331475922236e3267d785"},
};

TEST(Md5, MatchesHashlibForEveryLengthUpTo200) {
    const std::vector<uint8_t> data = referenceStream(200);
    // The index into the table is also the length hashed, so the order of the digests matters and
    // none may be left out. The largest n is 200, which is the size of the stream; more digests
    // would need a longer stream as well.
    for (size_t n = 0; n < sizeof kPrefixDigests / sizeof kPrefixDigests[0]; ++n) {
        EXPECT_EQ(digestOf(data.data(), n), kPrefixDigests[n]) << "length " << n << ", one update";
        EXPECT_EQ(digestInPieces(data, n), kPrefixDigests[n]) << "length " << n << ", in pieces";
    }
}

TEST(Md5, MatchesHashlibForKilobytesInPieces) {
    // Must be at least the largest length in kLongDigests, since both helpers read that many bytes
    // from it.
    const std::vector<uint8_t> data = referenceStream(8200);
    for (const auto& c : kLongDigests) {
        EXPECT_EQ(digestOf(data.data(), c.length), c.digest) << "length " << c.length << ", one update";
        // One round through the piece sizes adds up to 453 bytes, so 8200 bytes pass through the
        // whole list 18 times. The pieces thereby meet the block edge at many different offsets,
        // which the short lengths cannot do.
        EXPECT_EQ(digestInPieces(data, c.length), c.digest) << "length " << c.length << ", in pieces";
    }
}

// One context is used for two messages, to show that nothing of the first stays in memory or
// reaches the second digest.
TEST(Md5, FinalWipesTheContextAndInitStartsAfresh) {
    Md5Context context;
    uint8_t digest[kMd5DigestSize];
    md5Init(context);
    md5Update(context, "secret pass phrase", 18);
    md5Final(context, digest);

    uint8_t zeros[sizeof context] = {};
    // Compares the whole object byte by byte, so the buffered input and the counters must be
    // cleared along with the state words, and so must any padding between members.
    EXPECT_EQ(std::memcmp(&context, zeros, sizeof context), 0) << "the context still holds state after md5Final";

    // Needed before the context is used again: MD5 starts from fixed state words that are not
    // zero, so a wiped context is not a fresh one.
    md5Init(context);
    md5Update(context, "abc", 3);
    md5Final(context, digest);
    // The same digest as for "abc" in the RFC table, so the pass phrase hashed before it left no
    // trace in the result.
    EXPECT_EQ(toHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace xfr
