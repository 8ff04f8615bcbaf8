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

/*@ // msg[i] is a period that directly follows a line feed: the byte that is
    // written twice.  A period at msg[0] follows nothing.
    logic boolean doubled{L}(char *msg, integer i) =
        1 <= i && msg[i - 1] == '\n' && msg[i] == '.';

    // How many periods are added to msg[0 .. n-1]: its doubled bytes.
    logic integer periods_added{L}(char *msg, integer n) =
        n <= 0 ? 0 : periods_added(msg, n - 1) + (doubled(msg, n - 1) ? 1 : 0);

    // The length of the message msg[0 .. len-1] with its periods added.
    logic integer spelled_length{L}(char *msg, integer len) =
        (len > 0 ? len : 0) + periods_added(msg, len);
 */

/*
 * The chunks, joined in the order they were made: ghost state, which only the
 * proof sees.  At most every second byte is doubled, so a message of INT_MAX
 * bytes spells at most INT_MAX + INT_MAX / 2 bytes.
 */
/*@ ghost char joined[3221225470]; */
/*@ ghost long long joined_length; */

/*@ // Where msg[m] stands in joined: after msg[0 .. m-1] and their added
    // periods.
    logic integer position{L}(char *msg, integer m) = m + periods_added(msg, m);

    // msg[m] stands at its position in joined, followed by its added period
    // when it is doubled.
    predicate spelled_at{L}(char *msg, integer m) =
        joined[position(msg, m)] == msg[m] &&
        (doubled(msg, m) ==> joined[position(msg, m) + 1] == '.');

    // joined spells msg[0 .. n-1] with one period added after every line feed
    // that is directly followed by a period.  The positions run from 0
    // without a gap, each one past the last byte (or added period) before
    // it, so with joined_length == spelled_length(msg, n) this fixes every
    // byte of joined.
    predicate spells{L}(char *msg, integer n) =
        \forall integer m; 0 <= m < n ==> spelled_at(msg, m);
 */

/*
 * The rule's worked examples, stated of the predicates above and proved in
 * every reading: what joined must hold, and its length, for a few short
 * messages m; and wrong outputs that the predicates reject.  A predicate
 * weakened or redefined fails one of them.  They are checks (check lemma):
 * proved, and never used as hypotheses of another goal, which they would
 * only slow down.
 */
/*@ // Line feed and period, len 2: line feed and two periods, and nothing
    // else (a comma added in place of the period fails this); the byte past
    // the message, here an x, plays no part.
    check lemma example_line_feed_period{L}: \forall char *m;
        m[0] == '\n' && m[1] == '.' && m[2] == 'x' ==> spelled_length(m, 2) == 3 &&
        (spells(m, 2) <==> joined[0] == '\n' && joined[1] == '.' && joined[2] == '.');

    // A period at the first byte follows no line feed: copied once.
    check lemma example_first_period{L}: \forall char *m;
        m[0] == '.' ==> spelled_length(m, 1) == 1 && (spells(m, 1) <==> joined[0] == '.');

    // Line feed, period, period: only the first period is doubled.
    check lemma example_line_feed_two_periods{L}: \forall char *m;
        m[0] == '\n' && m[1] == '.' && m[2] == '.' ==> spelled_length(m, 3) == 4 &&
        (spells(m, 3) <==>
            joined[0] == '\n' && joined[1] == '.' && joined[2] == '.' && joined[3] == '.');

    // A carriage return is an ordinary byte: carriage return and period
    // are copied unchanged.
    check lemma example_carriage_return_period{L}: \forall char *m;
        m[0] == '\r' && m[1] == '.' ==> spelled_length(m, 2) == 2 &&
        (spells(m, 2) <==> joined[0] == '\r' && joined[1] == '.');

    // A line feed in the last position is copied alone, whatever follows
    // the message.
    check lemma example_last_line_feed{L}: \forall char *m;
        m[0] == 'a' && m[1] == '\n' && m[2] == '.' ==> spelled_length(m, 2) == 2 &&
        (spells(m, 2) <==> joined[0] == 'a' && joined[1] == '\n');

    // Wrong: the first period doubled, or a period added after a carriage
    // return; each output is a byte too long.
    check lemma wrong_first_period_doubled{L}: \forall char *m;
        m[0] == '.' ==> spelled_length(m, 1) != 2;
    check lemma wrong_period_after_carriage_return{L}: \forall char *m;
        m[0] == '\r' && m[1] == '.' ==> spelled_length(m, 2) != 3;
 */

/*@ // The chunk joined[start .. start + size - 1] has the shape described
    // above: one to four bytes, more than two only when it ends with a whole
    // escape (line feed, period, added period).
    predicate well_formed_chunk(integer start, integer size) =
        1 <= size <= 4 &&
        (size > 2 ==> joined[start + size - 3] == '\n' &&
                      joined[start + size - 2] == '.' && joined[start + size - 1] == '.');
 */

/*@ // For the proof of the loops in loop_ok.cpp.
    // Each byte takes one place in joined, and a doubled byte one more.
    lemma position_step{L}: \forall char *msg, integer m; 0 <= m ==>
        position(msg, m + 1) == position(msg, m) + 1 + (doubled(msg, m) ? 1 : 0);

    // msg[m], and its added period if it has one, stand in joined[0 .. n-1].
    predicate placed{L}(char *msg, integer m, integer n) =
        0 <= position(msg, m) && position(msg, m) + (doubled(msg, m) ? 1 : 0) < n;
 */

/*
 * How many bytes of joined this call of message_write has handed its
 * observer: ghost state too.  The observer's contract below lets a call hand
 * only the next bytes of joined not yet handed, and only once all of them
 * are joined; so when observed_length reaches joined_length, the calls have
 * handed joined whole, each byte once, in order.  The shipped build has no
 * observer and hands nothing.
 */
/*@ ghost long long observed_length; */

#ifdef MESSAGE_WRITE_OBSERVE
/*@ // Every chunk joined so far has been handed to the observer.
    predicate every_chunk_observed = observed_length == joined_length;
 */
#else
/*@ // No observer: nothing is handed, and nothing to say of it.
    // (observed_length stays 0 here, but with that as a loop invariant the
    // provers no longer prove chunk_spelled within any timeout tried.)
    predicate every_chunk_observed = \true;
 */
#endif

/*@ requires readable: len > 0 ==> \valid_read(msg + (0 .. len - 1));
    terminates \true;
    assigns joined[0 ..], joined_length, observed_length;
    ensures joined_length: joined_length == spelled_length(msg, len);
    ensures chunks_spell_message: spells(msg, len);
    ensures chunks_observed: every_chunk_observed;
 */
void message_write(char *msg, int len);

#ifdef MESSAGE_WRITE_OBSERVE
/*
 * Test and benchmark builds only; the shipped build neither declares nor
 * calls it.  Defined by the observing build, called by message_write at the
 * end of every chunk, in order, on the caller's thread.  The chunk is
 * buffer[0] .. buffer[j - 1], with 1 <= j <= 4: the bytes joined last, and
 * the next ones the observer has not been handed.  All four bytes of the
 * buffer can be read, so that an observer may see what a chunk left past its
 * end.  The observer only reads.
 */
/*@ requires chunk_length: 1 <= j <= 4;
    requires readable: \valid_read(buffer + (0 .. 3));
    requires this_chunk: \forall integer k; 0 <= k < j ==>
        buffer[k] == joined[joined_length - j + k];
    requires next_to_observe: observed_length == joined_length - j;
    terminates \true;
    assigns observed_length;
    ensures observed: observed_length == \old(observed_length) + j;
 */
void message_write_observe(const char *buffer, int j);
#endif

#endif
