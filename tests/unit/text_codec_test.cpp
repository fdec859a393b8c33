// Text encoders: UTF-8 to UTF-16LE (against a table and glibc's iconv), URL encoding.
#include "core/text_codec.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace capsiphon {
namespace {

using bytes = std::vector<unsigned char>;

// Compares the text encoders with fixed tables and, for valid UTF-8, with iconv as an independent
// second opinion. Each utf_case holds one call of UTF8ToUTF16LE: the input, the room offered, and
// the output, consumed length and result expected back. The other tests cover URL and
// request-target escaping, text made visible for a console, and the strict UTF-8 check. That check
// refuses sequences the converter lets through, so the two must not be taken for the same test of
// validity.
struct utf_case {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  bytes in;
  int room;  // *outlen on entry
  bytes out;
  int consumed;
  // -2 means a byte that cannot start a sequence. Running out of input or room, or a value above
  // 10FFFF, gives 0, and only the consumed length shows that something is left.
  int result;
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the raw
// bytes.
void PrintTo(const utf_case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16Cases : public testing::TestWithParam<utf_case> {};

TEST_P(Utf8ToUtf16Cases, ConvertsAsFarAsItMay) {
  const utf_case& c = GetParam();
  // The eight extra bytes make sure a marker follows even when the output fills the whole room.
  bytes buffer(static_cast<std::size_t>(c.room) + 8, 0xEE);  // 0xEE marks untouched room
  // Both lengths work in two directions: room and input size going in, bytes written and bytes
  // consumed coming out.
  int outlen = c.room;
  int inlen = static_cast<int>(c.in.size());
  int result = UTF8ToUTF16LE(buffer.data(), &outlen, c.in.data(), &inlen);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(inlen, c.consumed);
  // Must hold before going on, since the length is used as an offset into the buffer below.
  ASSERT_EQ(outlen, static_cast<int>(c.out.size()));
  EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + outlen), c.out);
  EXPECT_EQ(buffer[static_cast<std::size_t>(outlen)], 0xEE) << "wrote past the units it reports";
}

// The converter is lenient inside a sequence: in C3 41 42 the lead gives the bits 3, the 41 is
// swallowed as its continuation, and the output is 0003 and 0042. Overlong forms and lone
// surrogates are converted too. A surrogate pair is written whole or not at all, so room for 3
// bytes yields nothing and room for 4 yields 3D D8 00 DE.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Cases,
    testing::Values(
        utf_case{"two_byte", {0xC3, 0xA4}, 16, {0xE4, 0x00}, 2, 0},
        utf_case{"three_byte", {0xE2, 0x82, 0xAC}, 16, {0xAC, 0x20}, 3, 0},
        utf_case{"four_byte_pair", {0xF0, 0x9F, 0x98, 0x80}, 16, {0x3D, 0xD8, 0x00, 0xDE}, 4, 0},
        utf_case{"ascii", {'a', 'b', 'c'}, 16, {'a', 0, 'b', 0, 'c', 0}, 3, 0},
        utf_case{"bad_continuation_lost", {0xC3, 0x41, 0x42}, 16, {0x03, 0, 0x42, 0}, 3, 0},
        utf_case{"bad_second_continuation", {0xE2, 0x82, 0x41}, 16, {0x82, 0}, 3, 0},
        utf_case{"cut_off_at_end", {0x41, 0xE2, 0x82}, 16, {0x41, 0}, 1, 0},
        utf_case{"lead_continuation_byte", {0x80}, 16, {}, 0, -2},
        utf_case{"bad_lead_after_ascii", {0x41, 0xB0}, 16, {0x41, 0}, 1, -2},
        utf_case{"lead_f8", {0xF8, 0x41}, 16, {}, 0, -2},
        utf_case{"above_10ffff", {0x41, 0xF4, 0x90, 0x80, 0x80}, 16, {0x41, 0}, 1, 0},
        utf_case{"no_room_for_pair", {0xF0, 0x9F, 0x98, 0x80}, 3, {}, 0, 0},
        utf_case{"room_for_pair", {0xF0, 0x9F, 0x98, 0x80}, 4, {0x3D, 0xD8, 0x00, 0xDE}, 4, 0},
        utf_case{"room_for_one_unit", {0x41, 0x42}, 2, {0x41, 0}, 1, 0},
        utf_case{"empty_input", {}, 16, {}, 0, 0},
        utf_case{"overlong_nul", {0xC0, 0x80}, 16, {0, 0}, 2, 0},
        utf_case{"overlong_7f", {0xC1, 0xBF}, 16, {0x7F, 0}, 2, 0},
        utf_case{"encoded_surrogate", {0xED, 0xA0, 0x80}, 16, {0x00, 0xD8}, 3, 0},
        utf_case{"latin1_e4", {0xE4, 0x62, 0x63}, 16, {0x04, 0, 0x63, 0}, 3, 0},
        utf_case{"latin1_b0", {0xB0}, 16, {}, 0, -2}),
    [](const testing::TestParamInfo<utf_case>& info) { return info.param.name; });

TEST(Utf8ToUtf16, NullInputGivesNothing) {
  unsigned char out[8];
  int outlen = 8;
  int inlen = 5;
  EXPECT_EQ(UTF8ToUTF16LE(out, &outlen, nullptr, &inlen), 0);
  EXPECT_EQ(outlen, 0);
  // The input length is cleared as well, although 5 was passed in.
  EXPECT_EQ(inlen, 0);
}

TEST(Utf8ToUtf16, NegativeLengthsConvertNothing) {
  unsigned char out[8] = {};
  const unsigned char in[] = {'a', 'b'};
  // Room negative, input negative, then both: each must count as zero, and both lengths come back
  // as 0.
  for (auto [room, length] : {std::pair{-2, 2}, std::pair{8, -1}, std::pair{-8, -8}}) {
    int outlen = room;
    int inlen = length;
    EXPECT_EQ(UTF8ToUTF16LE(out, &outlen, in, &inlen), 0);
    EXPECT_EQ(outlen, 0);
    EXPECT_EQ(inlen, 0);
  }
}

bytes iconv_utf16le(const std::string& utf8) {
  // Naming the byte order keeps iconv from putting a byte order mark in front, which the converter
  // under test does not write.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8;
  // Ample: one UTF-8 byte yields at most two bytes of UTF-16.
  bytes out(utf8.size() * 4 + 4);
  char* inp = in.data();
  std::size_t inleft = in.size();
  char* outp = reinterpret_cast<char*>(out.data());
  std::size_t outleft = out.size();
  EXPECT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<std::size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - outleft);
  return out;
}

// Appends the UTF-8 form of a valid scalar value.
void append_utf8(std::string& s, unsigned cp) {
  // The lead byte carries the length mark and the top bits, each later byte six more bits. U+00E4
  // gives C0 | 3 = C3 and 80 | 24 = A4, the second sum in hex.
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

TEST(Utf8ToUtf16, AgreesWithIconvOnValidText) {
  // A fixed seed, so a failing round comes back in the next run.
  std::mt19937 rng(4711);
  // One range is picked with equal chance, so short and long forms both occur often. The gap from
  // D800 to DFFF leaves out the surrogates, which are not valid in UTF-8.
  const unsigned ranges[][2] = {
      {0x1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
      const unsigned* range = ranges[rng() % 5];
      append_utf8(text, range[0] + rng() % (range[1] - range[0] + 1));
    }
    bytes out(4096);
    int outlen = static_cast<int>(out.size());
    int inlen = static_cast<int>(text.size());
    ASSERT_EQ(UTF8ToUTF16LE(out.data(), &outlen,
                            reinterpret_cast<const unsigned char*>(text.data()), &inlen),
              0);
    // Without this, a conversion that stopped early would show only as a difference in the output.
    EXPECT_EQ(inlen, static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(outlen));
    ASSERT_EQ(out, iconv_utf16le(text));
  }
}

TEST(UrlEncode, Table) {
  const struct {
    std::string in;
    std::string out;
  } table[] = {
      {"", ""},
      {"Az09", "Az09"},
      {"-_.~", "-_.~"},
      {" ", "+"},
      {"+", "%2b"},
      {"%", "%25"},
      {"/=&", "%2f%3d%26"},
      {"\xE4", "%e4"},
      {"\xC3\xA4", "%c3%a4"},
      {"\x7F", "%7f"},
      {"iface=lan", "iface%3dlan"},
  };
  for (const auto& row : table) {
    // The std::string form and the C form below must agree on each row. The space becomes +, so a
    // real + has to become %2b to stay distinct.
    EXPECT_EQ(urlEncode(row.in), row.out) << row.in;
    char* encoded = urlencode(row.in.c_str());
    ASSERT_NE(encoded, nullptr);
    EXPECT_STREQ(encoded, row.out.c_str());
    // The C form returns allocated memory that the caller has to free.
    std::free(encoded);
  }
}

TEST(UrlEncode, EveryByteEscapedFillsThreeTimesTheInput) {
  std::string input;
  // Skips what urlEncode leaves alone and the space, which turns into a single +. What remains
  // grows from one byte to three.
  for (int b = 1; b < 256; ++b)
    if (!std::isalnum(b) && std::strchr("-_.~ ", b) == nullptr) input += static_cast<char>(b);
  std::string encoded = urlEncode(input);
  EXPECT_EQ(encoded.size(), 3 * input.size());
  // The input holds no letters, so any capital found here could come only from an escape.
  EXPECT_EQ(encoded.find_first_of("ABCDEF"), std::string::npos) << "hex digits are lowercase";
}

TEST(RequestTarget, EscapesOnlyWhatCannotStandInARequestLine) {
  // The text is a finished query, so = and & stay. So does %, or "pre%2fencoded" would be escaped
  // twice. Control bytes, the space, # and everything from 7F up are escaped.
  const struct {
    std::string in;
    std::string out;
  } table[] = {
      {"iface=lan", "iface=lan"},
      {"ifaceorminor=1-lan&snaplen=1600", "ifaceorminor=1-lan&snaplen=1600"},
      {"a b", "a%20b"},
      {"x\r\nHost: evil", "x%0d%0aHost:%20evil"},
      {"frag#ment", "frag%23ment"},
      {"\x7F\x80\xFF", "%7f%80%ff"},
      {"pre%2fencoded", "pre%2fencoded"},
      {std::string("\0\x01\x1f", 3), "%00%01%1f"},
  };
  for (const auto& row : table) EXPECT_EQ(encode_request_target(row.in), row.out);
}

TEST(ConsoleText, ControlBytesBecomeVisible) {
  // Line ends and tabs pass, and other control bytes become \x and two hex digits. A backslash is
  // not doubled, so the output cannot always be turned back. For a terminal, bytes that are not
  // valid UTF-8 are shown this way too, and so are the characters U+0080 to U+009F, some of which
  // terminals obey as commands.
  const struct {
    std::string in;
    bool terminal;
    std::string out;
  } table[] = {
      {"plain text\r\n\tindented", true, "plain text\r\n\tindented"},
      {"\x1b[2J\x07\x7f", false, "\\x1b[2J\\x07\\x7f"},
      {"\x1b]0;title\x07", true, "\\x1b]0;title\\x07"},
      {std::string("a\0b", 3), false, "a\\x00b"},
      {"back\\slash", true, "back\\slash"},
      // Beyond ASCII: kept for a file or a pipe, checked for a terminal.
      {"gr\xc3\xbc\xc3\x9f", true, "gr\xc3\xbc\xc3\x9f"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xe6x", true, "\\xe6x"},
      {"\xe6x", false, "\xe6x"},
      {"\xc2\x9b"
       "31m",
       true, "\\xc2\\x9b31m"},         // C1 CSI
      {"\xc2\xa0", true, "\xc2\xa0"},  // the first character past C1
      {"\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80", true,
       "\\xc0\\x80\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
      {"\xe2\x82", true, "\\xe2\\x82"},  // cut off at the end
  };
  for (const auto& row : table)
    EXPECT_EQ(console_text(row.in, row.terminal), row.out)
        << row.in << " terminal=" << row.terminal;
}

TEST(Utf8Check, WellFormedOnly) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(
      is_utf8("\xc3\xa4"
              "bc\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Overlong C0 80 and the surrogate ED A0 80 fail here, though UTF8ToUTF16LE converts both and
  // returns 0. F4 90 80 80 would be 110000, the first value past Unicode's end.
  for (const char* bad :
       {"\xc3\x41",
        "\xe4"
        "bc",
        "\x80", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf8\x88\x80\x80\x80"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

}  // namespace
}  // namespace capsiphon
