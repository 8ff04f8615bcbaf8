/*
 * The message writer and the program's entry.  This unit is written in the
 * common subset of C++ and C11, so that a C verifier can read the very file
 * that is compiled; the annotations in its comments are that proof's, and
 * tools/prove checks them.
 */
#include <assert.h>

#include "message_write.h"

enum {
    /* Size of the working buffer. */
    BUFFER_SIZE = 4,
    /* Bytes written by the widest step: line feed, period, added period. */
    ESCAPE_WIDTH = 3,
    /*
     * A step begins only while j < CHUNK_LIMIT and writes at most
     * ESCAPE_WIDTH bytes from buffer[j] on, so the last byte any step writes
     * is at most buffer[CHUNK_LIMIT - 2 + ESCAPE_WIDTH].  This is the largest
     * bound that keeps that byte inside the buffer.
     */
    CHUNK_LIMIT = BUFFER_SIZE - ESCAPE_WIDTH + 1
};

static_assert(CHUNK_LIMIT - 1 + ESCAPE_WIDTH <= BUFFER_SIZE,
              "a step begun at j = limit - 1 must end inside the buffer");
static_assert(CHUNK_LIMIT >= 1, "with no room for a step no chunk would "
                                "advance and the walk would never end");

void message_write(char *msg, int len)
{
    char buffer[BUFFER_SIZE];
    int limit = CHUNK_LIMIT;
    int i = 0;
    /*@ ghost joined_length = 0; */
    /*@ ghost observed_length = 0; */

    /*
     * i only grows, and never past len: msg[0] .. msg[i - 1] are copied.  A
     * len of 0 or below skips the loop, so i stays 0.  A chunk ends between
     * two steps, so msg[i] is never the period of an escape already begun,
     * and the joined chunks spell msg[0] .. msg[i - 1] exactly.
     */
    /*@ loop invariant reads_forward: 0 <= i;
        loop invariant within_message: i == 0 || i <= len;
        loop invariant cut_between_steps: i < len ==> !doubled(msg, i);
        loop invariant few_added: 0 <= 2 * periods_added(msg, i) <= i;
        loop invariant joined_so_far: joined_length == position(msg, i);
        loop invariant spelled_so_far: \forall integer m; 0 <= m < i ==>
            m <= position(msg, m) && placed(msg, m, joined_length) && spelled_at(msg, m);
        loop invariant observed_so_far: every_chunk_observed;
        loop assigns i, buffer[0 .. BUFFER_SIZE - 1], joined[0 ..], joined_length, observed_length;
        loop variant len - i;
     */
    while (i < len) {
        /*@ ghost chunk_begins:; */
        int j = 0;
        /*
         * A step begins at j < limit and adds at most ESCAPE_WIDTH to j, so j
         * ends a chunk at limit + 2 at most.  Each step adds to i at least a
         * third of what it adds to j, so the first step, which always runs,
         * moves i: the outer loop advances with every chunk.  Each byte
         * written to the buffer is also written, as ghost code, to its place
         * in joined; the facts about this chunk's message bytes are kept one
         * step at a time (last_byte_spelled, escape_spelled) so that no prover needs to
         * reason by induction.  buffer[j] and the bytes past it are as the
         * chunk found them: the buffer is never cleared.
         */
        /*@ loop invariant reads_forward: \at(i, LoopEntry) <= i <= len;
            loop invariant inside_buffer: 0 <= j <= limit - 1 + ESCAPE_WIDTH;
            loop invariant advances: j <= ESCAPE_WIDTH * (i - \at(i, LoopEntry));
            loop invariant cut_between_steps: i < len ==> !doubled(msg, i);
            loop invariant few_added: 0 <= 2 * periods_added(msg, i) <= i;
            loop invariant steps_fit: i - \at(i, LoopEntry) <= j;
            loop invariant chunk_so_far: joined_length + j == position(msg, i);
            loop invariant chunk_is_joined_tail: \forall integer x; 0 <= x < j ==>
                joined[joined_length + x] == buffer[x];
            loop invariant chunk_start: \forall integer m; \at(i, LoopEntry) <= m < i ==>
                joined_length <= position(msg, m);
            loop invariant chunk_in_order: \forall integer m; \at(i, LoopEntry) <= m < i ==>
                placed(msg, m, joined_length + j);
            loop invariant long_chunk_ends_with_escape: j > 2 ==>
                buffer[j - 3] == '\n' && buffer[j - 2] == '.' && buffer[j - 1] == '.';
            loop invariant last_byte_spelled: \at(i, LoopEntry) < i ==> spelled_at(msg, i - 1);
            loop invariant escape_spelled: \at(i, LoopEntry) < i && doubled(msg, i - 1) ==>
                spelled_at(msg, i - 2);
            loop invariant chunk_spelled: \forall integer m; \at(i, LoopEntry) <= m < i ==>
                spelled_at(msg, m);
            loop invariant rest_kept: \forall integer x; j <= x < BUFFER_SIZE ==>
                buffer[x] == \at(buffer[x], chunk_begins);
            loop assigns i, j, buffer[0 .. BUFFER_SIZE - 1], joined[joined_length ..];
            loop variant len - i;
         */
        while (i < len && j < limit) {
            /* i + 1 < len first: msg[len] is never read. */
            if (i + 1 < len && msg[i] == '\n' && msg[i + 1] == '.') {
                buffer[j] = msg[i];
                /*@ ghost joined[joined_length + j] = buffer[j]; */
                j++;
                i++;
                buffer[j] = msg[i];
                /*@ ghost joined[joined_length + j] = buffer[j]; */
                j++;
                i++;
                buffer[j] = '.';
                /*@ ghost joined[joined_length + j] = buffer[j]; */
                j++;
            } else {
                buffer[j] = msg[i];
                /*@ ghost joined[joined_length + j] = buffer[j]; */
                j++;
                i++;
            }
        }
        /*@ ghost joined_length += j; */
        /*@ assert chunk_shape: well_formed_chunk(joined_length - j, j) &&
                (j < limit ==> i == len); */
        /*@ assert chunk_keeps_the_rest: \forall integer x; j <= x < BUFFER_SIZE ==>
                buffer[x] == \at(buffer[x], chunk_begins); */
#ifdef MESSAGE_WRITE_OBSERVE
        message_write_observe(buffer, j);
#endif
    }
    /*
     * No chunk leaves the routine: the buffer is written and never read.
     * sizeof tells the compilers so without making a pointer to it, which
     * the proof's model of the buffer rules out.
     */
    (void)sizeof buffer;
}

/* Test builds rename the entry so that they can link this unit and call it. */
#ifndef LOOP_OK_MAIN
#define LOOP_OK_MAIN main
#endif

/*
 * The entry hands message_write all nine bytes, so the chunks join to the
 * seven letters and both NUL bytes, unchanged: none of them is a line feed.
 */
/*@ terminates \true;
    assigns joined[0 ..], joined_length, observed_length;
    ensures exit_status: \result == 0;
    ensures nine_bytes: joined_length == 9;
    ensures nine_bytes_joined:
        joined[0] == 'm' && joined[1] == 'e' && joined[2] == 's' && joined[3] == 's' &&
        joined[4] == 'a' && joined[5] == 'g' && joined[6] == 'e' &&
        joined[7] == '\0' && joined[8] == '\0';
 */
int LOOP_OK_MAIN(void)
{
    /* The seven letters and two NUL bytes: all nine are the message. */
    char msg[9] = "message";

    message_write(msg, (int)sizeof msg);
    /*
     * What message_write ensures of each byte, taken at each of the nine:
     * left to find these instances of its \forall, one prover version took
     * millions of steps and the next found none within its budget.
     */
    /*@ assert spelled_0: spelled_at(&msg[0], 0); */
    /*@ assert spelled_1: spelled_at(&msg[0], 1); */
    /*@ assert spelled_2: spelled_at(&msg[0], 2); */
    /*@ assert spelled_3: spelled_at(&msg[0], 3); */
    /*@ assert spelled_4: spelled_at(&msg[0], 4); */
    /*@ assert spelled_5: spelled_at(&msg[0], 5); */
    /*@ assert spelled_6: spelled_at(&msg[0], 6); */
    /*@ assert spelled_7: spelled_at(&msg[0], 7); */
    /*@ assert spelled_8: spelled_at(&msg[0], 8); */
    return 0;
}
