/* Where the body of a capture reply starts, as the relays in bench/ find it: the reply is
 * scanned one receive at a time for the CR LF CR LF that ends its header. */
#ifndef CAPSIPHON_BENCH_HEADER_END_H
#define CAPSIPHON_BENCH_HEADER_END_H

/* `*matched` counts the bytes of CR LF CR LF found so far (0 before the first receive, 4
 * once the header has ended). Returns the offset in `buf` at which the body starts: 0 when
 * the header ended before this receive, -1 when it has not ended yet, and `got` when it
 * ends exactly at this receive's end. */
static inline int header_end_scan(const char *buf, long got, int *matched) {
  static const char end[] = "\r\n\r\n";
  if (*matched == 4) return 0;
  for (long i = 0; i < got; ++i) {
    if (buf[i] == end[*matched])
      ++*matched;
    else
      *matched = buf[i] == '\r';
    if (*matched == 4) return (int)i + 1;
  }
  return -1;
}

#endif
