// The paged message writer: cuts texts into lines that fit the 80-column
// screen, writes them to standard output, and pauses with "[more]" after
// every 23 lines.
#pragma once

// Lines written since the last pause; runs on from one message to the next.
extern int row;

void putslj(const char* strText);
void CheckMore(int* pRow);
// Shows a message as an error line: "\n. message : argument\n", or
// "\n. message\n" when strArgument is null. Returns; the caller decides what
// follows.
void error(const char* strMessageText, const char* strArgument);
