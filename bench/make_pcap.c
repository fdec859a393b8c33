/* make_pcap: writes a capture file of exactly BYTES bytes for the relay benchmark.
 *
 *   make_pcap BYTES OUTPUT
 *
 * A pcap file (microsecond timestamps, little-endian, Ethernet) of UDP/IPv4 frames of
 * 60 to 1514 bytes, sizes drawn from a fixed pseudo-random sequence so that the relays
 * see the uneven record boundaries of a real capture; the last frame is sized so that
 * the file ends exactly at BYTES. The same BYTES always gives the same file.
 * BYTES must be at least 100.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRecordHeader = 16, kMinFrame = 60, kMaxFrame = 1514, kMinRecord = kRecordHeader + kMinFrame };

static void put16be(unsigned char *p, unsigned v) { p[0] = (unsigned char)(v >> 8); p[1] = (unsigned char)v; }

static void put32le(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* Ethernet, IPv4 and UDP headers for a frame of `len` bytes, payload filled from `seq`. */
static void build_frame(unsigned char *f, unsigned len, uint64_t seq) {
  static const unsigned char eth[14] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
  memcpy(f, eth, sizeof eth);
  unsigned char *ip = f + 14;
  memset(ip, 0, 20);
  ip[0] = 0x45;
  put16be(ip + 2, len - 14);
  put16be(ip + 4, (unsigned)seq);
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = 192, ip[13] = 168, ip[14] = 178, ip[15] = 20;
  ip[16] = 192, ip[17] = 168, ip[18] = 178, ip[19] = 1;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16be(ip + 10, ~sum & 0xffff);
  unsigned char *udp = ip + 20;
  put16be(udp, 50000);
  put16be(udp + 2, 50001);
  put16be(udp + 4, len - 34);
  put16be(udp + 6, 0); /* no UDP checksum */
  for (unsigned i = 42; i < len; ++i) f[i] = (unsigned char)(seq + i);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_pcap BYTES OUTPUT\n");
    return 64;
  }
  char *end;
  unsigned long long target = strtoull(argv[1], &end, 10);
  if (*end != '\0' || target < 100) {
    fprintf(stderr, "make_pcap: BYTES must be a number of at least 100\n");
    return 64;
  }
  FILE *out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    return 1;
  }
  static char outbuf[1 << 20];
  setvbuf(out, outbuf, _IOFBF, sizeof outbuf);

  unsigned char global[24] = {0};
  put32le(global, 0xa1b2c3d4);
  global[4] = 2; /* version 2.4 */
  global[6] = 4;
  put32le(global + 16, 65535); /* snaplen */
  put32le(global + 20, 1);     /* Ethernet */
  fwrite(global, 1, sizeof global, out);

  unsigned long long left = target - sizeof global;
  uint64_t seq = 0, rng = 0x9e3779b97f4a7c15u;
  unsigned char record[kRecordHeader + 65535];
  while (left > 0) {
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
    unsigned len = kMinFrame + (unsigned)(rng % (kMaxFrame - kMinFrame + 1));
    /* When a drawn frame could leave less than a record's room, the last frame takes
     * the rest (up to kMaxFrame + kMinRecord bytes). */
    if (left - kRecordHeader <= kMaxFrame + kMinRecord) len = (unsigned)(left - kRecordHeader);
    uint64_t usec = 1700000000ull * 1000000u + seq * 7;
    put32le(record, (uint32_t)(usec / 1000000));
    put32le(record + 4, (uint32_t)(usec % 1000000));
    put32le(record + 8, len);
    put32le(record + 12, len);
    build_frame(record + kRecordHeader, len, seq);
    fwrite(record, 1, kRecordHeader + len, out);
    left -= kRecordHeader + len;
    ++seq;
  }
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
