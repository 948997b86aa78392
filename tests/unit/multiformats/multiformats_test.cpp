#include <gtest/gtest.h>

#include "multiformats/base_encoding.hpp"
#include "multiformats/cid.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/peer_id.hpp"
#include "multiformats/varint.hpp"
#include "support/multiformats_encoders.hpp"

using namespace orvane;
using namespace orvane::testing;

namespace {

std::string hexBytes(std::string_view hex) { return *decodeBase16(hex); }

// sha2-256 of the empty string
const std::string EMPTY_SHA256 = hexBytes("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

}  // namespace

TEST(Varint, RoundTripsAndRejectsBadForms) {
    for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 0x72ull, 16384ull, (1ull << 62)}) {
        std::string enc;
        appendUvarint(enc, v);
        auto back = readUvarint(enc);
        ASSERT_TRUE(back) << v;
        EXPECT_EQ(back->value, v);
        EXPECT_EQ(back->length, enc.size());
    }
    std::string enc;
    appendUvarint(enc, 300);
    EXPECT_EQ(enc, hexBytes("ac02"));
    EXPECT_FALSE(readUvarint(hexBytes("80")));    // truncated
    EXPECT_FALSE(readUvarint(hexBytes("8000")));  // not minimal
    EXPECT_FALSE(readUvarint(""));
}

TEST(BaseEncodings, KnownVectors) {
    EXPECT_EQ(encodeBase58btc("hello world"), "StV1DL6CwTryKyV");
    EXPECT_EQ(encodeBase58btc(std::string("\0\0\x01", 3)), "112");
    EXPECT_EQ(*decodeBase58btc("112"), std::string("\0\0\x01", 3));
    EXPECT_FALSE(decodeBase58btc("0OIl"));            // not in the alphabet
    EXPECT_EQ(encodeBase32("foobar"), "mzxw6ytboi");  // RFC 4648 vector, lower case, no padding
    EXPECT_EQ(*decodeBase32("MZXW6YTBOI"), "foobar");
    EXPECT_FALSE(decodeBase32("mzxw6ytboi="));
    EXPECT_FALSE(decodeBase32("m"));  // impossible length
    EXPECT_EQ(encodeBase36(std::string("\0\x01\x00", 3)), "074");
    EXPECT_EQ(*decodeBase36("074"), std::string("\0\x01\x00", 3));
    EXPECT_EQ(*decodeBase36("0ZZ"), *decodeBase36("0zz"));
    for (const std::string& s : {std::string("\0", 1), std::string("\xff\x00\x10", 3), std::string(40, '\x7f')}) {
        EXPECT_EQ(*decodeBase58btc(encodeBase58btc(s)), s);
        EXPECT_EQ(*decodeBase32(encodeBase32(s)), s);
        EXPECT_EQ(*decodeBase36(encodeBase36(s)), s);
    }
}

TEST(BaseEncodings, TextsLongerThanAnyCidAreRefusedBeforeDecoding) {
    // The radix decoders' work grows with the square of the length: without the bound, the megabyte Ids
    // below would keep the tool busy for minutes.
    const std::string at(MAX_RADIX_TEXT_LENGTH, '2'), over(MAX_RADIX_TEXT_LENGTH + 1, '2');
    EXPECT_TRUE(decodeBase58btc(at));
    EXPECT_TRUE(decodeBase36(at));
    EXPECT_EQ(decodeBase58btc(over).error(), "base58 text longer than 400 characters");
    EXPECT_EQ(decodeBase36(over).error(), "base36 text longer than 400 characters");
    const std::string huge(1 << 20, 'z');
    EXPECT_EQ(decodePeerId("1" + huge).error(), "failed to parse peer ID: base58 text longer than 400 characters");
    EXPECT_EQ(decodePeerId("k" + huge).error(),
              "failed to parse peer ID: invalid cid: multibase: base36 text longer than 400 characters");
    EXPECT_EQ(parseCid("z" + huge).error(), "invalid cid: multibase: base58 text longer than 400 characters");
}

TEST(Cid, TheLongestCidAndPeerIdReadInEveryForm) {
    // version, codec, identity code and a two-byte digest length before the digest
    const auto cidOf = [](size_t digest) {
        return Cid{1, CODEC_RAW, encodeMultihash({MULTIHASH_IDENTITY, std::string(digest, '\xfe')})};
    };
    const Cid longest = cidOf(MAX_CID_BYTES - 5);
    ASSERT_EQ(cidBytes(longest).size(), MAX_CID_BYTES);
    for (const std::string& text :
         {cidText(longest), cidTextBase36(longest), "z" + encodeBase58btc(cidBytes(longest))}) {
        auto cid = parseCid(text);
        ASSERT_TRUE(cid) << text << ": " << cid.error();
        EXPECT_EQ(cidBytes(*cid), cidBytes(longest));
    }
    const Cid tooLong = cidOf(MAX_CID_BYTES - 4);
    EXPECT_EQ(castCid(cidBytes(tooLong)).error(), "cid of 257 bytes is longer than 256 bytes");
    EXPECT_EQ(parseCid(cidText(tooLong)).error(), "cid of 257 bytes is longer than 256 bytes");

    // A peer ID's CID form adds two bytes to its multihash, so the longest peer ID is two bytes shorter.
    const std::string longestId = encodeMultihash({MULTIHASH_IDENTITY, std::string(MAX_CID_BYTES - 5, '\x01')});
    for (const std::string& text : {peerIdBase58(longestId), peerIdCidBase36(longestId)}) {
        auto id = decodePeerId(text);
        ASSERT_TRUE(id) << text << ": " << id.error();
        EXPECT_EQ(*id, longestId);
    }
    const std::string tooLongId = encodeMultihash({MULTIHASH_IDENTITY, std::string(MAX_CID_BYTES - 4, '\x01')});
    EXPECT_EQ(decodePeerId(peerIdBase58(tooLongId)).error(),
              "failed to parse peer ID: peer ID of 255 bytes is too long");
    EXPECT_EQ(decodePeerId(peerIdCidBase36(tooLongId)).error(),
              "failed to parse peer ID: cid of 257 bytes is longer than 256 bytes");
}

TEST(Cid, WellKnownEmptyNodes) {
    // the empty UnixFS folder and the empty UnixFS file, in both versions
    const struct {
        const char* v0;
        const char* v1;
    } cases[] = {
        {"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn",
         "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"},
        {"QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH",
         "bafybeif7ztnhq65lumvvtr4ekcwd2ifwgm3awq4zfr3srh462rwyinlb4y"},
    };
    for (const auto& c : cases) {
        auto v0 = parseCid(c.v0);
        ASSERT_TRUE(v0) << v0.error();
        EXPECT_EQ(v0->version, 0u);
        EXPECT_EQ(v0->codec, CODEC_DAG_PB);
        EXPECT_EQ(cidText(*v0), c.v0);
        Cid asV1 = *v0;
        asV1.version = 1;
        EXPECT_EQ(cidText(asV1), c.v1);
        auto v1 = parseCid(c.v1);
        ASSERT_TRUE(v1) << v1.error();
        EXPECT_EQ(v1->version, 1u);
        EXPECT_EQ(v1->multihash, v0->multihash);
        // the same CID in base36 and base16 multibase text parses to the same bytes
        EXPECT_EQ(cidBytes(*parseCid(cidTextBase36(*v1))), cidBytes(*v1));
        EXPECT_EQ(cidBytes(*parseCid("f" + encodeBase16(cidBytes(*v1)))), cidBytes(*v1));
    }
    // the empty raw block: sha2-256 of nothing
    auto raw = parseCid("bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->codec, CODEC_RAW);
    EXPECT_EQ(parseMultihash(raw->multihash)->digest, EMPTY_SHA256);
}

TEST(Cid, RejectsMalformedText) {
    for (const char* bad : {"", "Q", "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3N0", "xabc",
                            "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf35",  // digest cut short
                            "not-a-cid", "b"}) {
        EXPECT_FALSE(parseCid(bad)) << bad;
    }
    // a version-2 CID
    EXPECT_EQ(parseCid("f0270" + encodeBase16(encodeMultihash({MULTIHASH_SHA2_256, EMPTY_SHA256}))).error(),
              "invalid cid version number 2");
}

TEST(PeerId, BothEncodingsGiveTheSameKeyTexts) {
    // An ed25519 peer ID (identity multihash) and an RSA one (sha2-256 multihash). The CID forms were
    // computed with an independent implementation.
    const struct {
        const char* base58;
        const char* base32Cid;
        const char* base36Cid;
    } cases[] = {
        {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
         "bafzaajaiaejcal72gwuz2or47oyxxn6b3rkwdmmkrxgkjxzy3rqt5kczyn7lcm3l",
         "k51qzi5uqu5dhdmyb9bd18pypu2wp5lpv2xnskfmrqa4lb5knqryrotb05e7or"},
        {"QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
         "bafzbeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm",
         "k2k4r8oqamigqdo6o7hsbfwd45y70oyynp98usk7zmyfrzpqxh1pohl7"},
    };
    for (const auto& c : cases) {
        for (const char* text : {c.base58, c.base32Cid, c.base36Cid}) {
            auto id = decodePeerId(text);
            ASSERT_TRUE(id) << text << ": " << id.error();
            EXPECT_EQ(peerIdBase58(*id), c.base58) << text;
            EXPECT_EQ(peerIdCidBase36(*id), c.base36Cid) << text;
        }
    }
    EXPECT_TRUE(decodeIpnsName("/ipns/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
}

TEST(PeerId, FailuresNameTheReason) {
    for (const char* bad :
         {"", "QmNotBase58OOOO", "1", "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354", "hello"}) {
        auto id = decodePeerId(bad);
        ASSERT_FALSE(id) << bad;
        EXPECT_EQ(id.error().rfind("failed to parse peer ID: ", 0), 0u) << id.error();
        EXPECT_GT(id.error().size(), std::string("failed to parse peer ID: ").size());
    }
    // a dag-pb CID is no peer ID
    EXPECT_EQ(decodePeerId("bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354").error(),
              "failed to parse peer ID: can't convert CID of codec 0x70 to a peer ID");
}
