// Fuzzes UTF8ToUTF16LE: its contract on any bytes and room, and iconv's result on valid UTF-8.
//
// Input: [r0] [r1] [text...]. The room in bytes is (r0 | r1 << 8) % (4 * len + 9), so
// it ranges from none to more than the text can need, odd sizes included.
#include <iconv.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "core/text_codec.h"

namespace {

// Marks the room bytes the converter must leave alone beyond what it reports.
constexpr unsigned char untouched = 0xEE;

struct character {
  std::size_t utf8;   // bytes in the input
  std::size_t utf16;  // bytes in the output: 2, or 4 for a surrogate pair
};

// The characters of the longest well-formed start of `in`: shortest forms only, no
// surrogates, nothing above U+10FFFF, no sequence cut off at the end.
std::vector<character> well_formed_start(const unsigned char* in, std::size_t size) {
  std::vector<character> chars;
  std::size_t at = 0;
  while (at < size) {
    unsigned char lead = in[at];
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;  // below: overlong
      if (lead == 0xED) hi = 0x9F;  // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;  // below: overlong
      if (lead == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
    } else {
      break;
    }
    if (size - at < length) break;
    bool ok = true;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = in[at + k];
      if (k == 1 ? next < lo || next > hi : next < 0x80 || next > 0xBF) ok = false;
    }
    if (!ok) break;
    chars.push_back({length, length == 4 ? 4u : 2u});
    at += length;
  }
  return chars;
}

// glibc's UTF-16LE form of well-formed UTF-8.
std::vector<unsigned char> iconv_utf16le(const unsigned char* in, std::size_t size) {
  if (size == 0) return {};
  static iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1));
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::vector<char> input(in, in + size);
  std::vector<unsigned char> out(2 * size + 4);
  char* inp = input.data();
  std::size_t inleft = size;
  char* outp = reinterpret_cast<char*>(out.data());
  std::size_t outleft = out.size();
  FUZZ_CHECK(iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1));
  FUZZ_CHECK(inleft == 0);
  out.resize(out.size() - outleft);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1 << 20)) return 0;
  const unsigned char* in = data + 2;  // ends where libFuzzer's buffer ends: ASan sees overreads
  const std::size_t in_size = size - 2;
  const std::size_t room = (data[0] | data[1] << 8) % (4 * in_size + 9);

  // The room is followed by a few poisoned bytes rather than the end of the block: any
  // write past the room still trips ASan, and the converter's look-ahead pointer (room
  // full, four-byte sequence next) stays inside the block instead of past its end.
  const std::size_t block = (room + 8 + 7) & ~std::size_t{7};
  std::unique_ptr<unsigned char[]> out(new unsigned char[block]);
  std::memset(out.get(), untouched, room);
  ASAN_POISON_MEMORY_REGION(out.get() + room, block - room);

  int outlen = static_cast<int>(room);
  int inlen = static_cast<int>(in_size);
  int result = capsiphon::UTF8ToUTF16LE(out.get(), &outlen, in, &inlen);
  ASAN_UNPOISON_MEMORY_REGION(out.get() + room, block - room);

  FUZZ_CHECK(result == 0 || result == -2);
  FUZZ_CHECK(outlen >= 0 && static_cast<std::size_t>(outlen) <= room);
  FUZZ_CHECK(outlen % 2 == 0);
  FUZZ_CHECK(inlen >= 0 && static_cast<std::size_t>(inlen) <= in_size);
  const std::size_t written = static_cast<std::size_t>(outlen);
  const std::size_t consumed = static_cast<std::size_t>(inlen);
  for (std::size_t i = written; i < room; ++i) FUZZ_CHECK(out[i] == untouched);
  // -2 says, and only it says, that the conversion stopped at a byte that cannot begin
  // a sequence: a continuation byte or F8-FF. Such a byte is refused before any room
  // is needed for it.
  const bool stopped_at_bad_lead =
      consumed < in_size && ((in[consumed] >= 0x80 && in[consumed] < 0xC0) || in[consumed] >= 0xF8);
  FUZZ_CHECK((result == -2) == stopped_at_bad_lead);

  // The well-formed start converts as iconv converts it, character by character as
  // far as the room holds them (a pair is not split).
  const std::vector<character> chars = well_formed_start(in, in_size);
  std::size_t valid_in = 0, fit_in = 0, fit_out = 0;
  bool all_fit = true;
  for (const character& c : chars) {
    valid_in += c.utf8;
    if (all_fit && fit_out + c.utf16 <= room) {
      fit_in += c.utf8;
      fit_out += c.utf16;
    } else {
      all_fit = false;
    }
  }
  const std::vector<unsigned char> expected = iconv_utf16le(in, valid_in);
  FUZZ_CHECK(fit_out <= expected.size());
  FUZZ_CHECK(written >= fit_out && consumed >= fit_in);
  FUZZ_CHECK(fit_out == 0 || std::memcmp(out.get(), expected.data(), fit_out) == 0);
  if (!all_fit) {
    // The room ran out inside the well-formed part: that is where it stops.
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(written == fit_out && consumed == fit_in);
  }
  if (valid_in == in_size && all_fit) {
    // Well-formed text and enough room: all of it, exactly iconv's bytes.
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(consumed == in_size);
    FUZZ_CHECK(written == expected.size());
  }
  return 0;
}
