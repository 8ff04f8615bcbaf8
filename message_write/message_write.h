#ifndef MESSAGE_WRITE_H
#define MESSAGE_WRITE_H

/*
 * message_write(msg, len) walks the message msg[0] .. msg[len - 1] once and
 * copies it into a four-byte working buffer, chunk by chunk.  Every chunk
 * starts again at buffer[0].  A line feed (0x0A) directly followed by a
 * period (0x2E) is copied together with that period, and one more period is
 * written after them; every other byte is copied as it is.
 *
 * Read in order, the chunks spell the message with one period added after
 * every line feed that is directly followed by a period.  Only a line feed
 * starts a line, so a period at msg[0] is copied once, and a carriage return
 * is an ordinary byte.  After an escape, scanning resumes at the byte after
 * the message's period: line feed, period, period becomes line feed and three
 * periods.
 *
 * Chunks: a step begins only while the chunk holds fewer than two bytes, and
 * an escape step is never split, so a chunk holds one or two plain bytes, an
 * escape alone (three bytes), or a plain byte and an escape (four bytes);
 * the last chunk may be shorter.  The buffer is never cleared: bytes past a
 * chunk's end keep what an earlier chunk wrote there.  No chunk leaves the
 * routine.
 *
 * Bounds, for every content and every len:
 *   - no byte at or past msg[len] is read, not even msg[len] after a line
 *     feed in the last position;
 *   - no byte outside the four-byte buffer is written;
 *   - len <= 0 is an empty message: the call returns at once, reading
 *     nothing and writing nothing, whatever msg is.
 *
 * Precondition: when len > 0, the len bytes from msg on can be read.  msg is
 * not tested for null, no terminator is looked for, and NUL bytes within len
 * are ordinary bytes.  msg is only read; concurrent calls, even over one
 * message, do not interact.  Nothing is allocated and nothing is reported.
 */
void message_write(char *msg, int len);

#ifdef MESSAGE_WRITE_OBSERVE
/*
 * Test and benchmark builds only; the shipped build neither declares nor
 * calls it.  Defined by the observing build, called by message_write at the
 * end of every chunk, in order, on the caller's thread.  The chunk is
 * buffer[0] .. buffer[j - 1], with 1 <= j <= 4; the observer only reads.
 */
void message_write_observe(const char *buffer, int j);
#endif

#endif
