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

/*@ requires len > 0 ==> \valid_read(msg + (0 .. len - 1));
    terminates \true;
    assigns \nothing;
 */
void message_write(char *msg, int len)
{
    char buffer[BUFFER_SIZE];
    int limit = CHUNK_LIMIT;
    int i = 0;

    /*
     * i only grows, and never past len: msg[0] .. msg[i - 1] are copied.  A
     * len of 0 or below skips the loop, so i stays 0.
     */
    /*@ loop invariant 0 <= i;
        loop invariant len > 0 ==> i <= len;
        loop assigns i, buffer[0 .. BUFFER_SIZE - 1];
        loop variant len - i;
     */
    while (i < len) {
        int j = 0;
        /*
         * A step begins at j < limit and adds at most ESCAPE_WIDTH to j, so j
         * ends a chunk at limit + 2 at most.  Each step adds to i at least a
         * third of what it adds to j, so the first step, which always runs,
         * moves i: the outer loop advances with every chunk.
         */
        /*@ loop invariant \at(i, LoopEntry) <= i <= len;
            loop invariant 0 <= j <= limit - 1 + ESCAPE_WIDTH;
            loop invariant j <= ESCAPE_WIDTH * (i - \at(i, LoopEntry));
            loop assigns i, j, buffer[0 .. BUFFER_SIZE - 1];
            loop variant len - i;
         */
        while (i < len && j < limit) {
            /* i + 1 < len first: msg[len] is never read. */
            if (i + 1 < len && msg[i] == '\n' && msg[i + 1] == '.') {
                buffer[j] = msg[i];
                j++;
                i++;
                buffer[j] = msg[i];
                j++;
                i++;
                buffer[j] = '.';
                j++;
            } else {
                buffer[j] = msg[i];
                j++;
                i++;
            }
        }
#ifdef MESSAGE_WRITE_OBSERVE
        message_write_observe(buffer, j);
#endif
    }
    /* No chunk leaves the routine: the buffer is written and never read. */
    (void)buffer;
}

/* Test builds rename the entry so that they can link this unit and call it. */
#ifndef LOOP_OK_MAIN
#define LOOP_OK_MAIN main
#endif

int LOOP_OK_MAIN(void)
{
    /* The seven letters and two NUL bytes: all nine are the message. */
    char msg[9] = "message";

    message_write(msg, (int)sizeof msg);
    return 0;
}
