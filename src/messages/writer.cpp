// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The paged message writer.
#include "messages/writer.h"

#include <cstdio>
#include <cstring>

#include "messages/prompts.h"
#include "screen/console.h"

namespace msg {

namespace {

constexpr int LINE_WIDTH = 80; // columns of a screen line
constexpr int PAGE_LINES = 23; // lines written before a pause

const char strMore[] = "[more]";
const char strCutMark[] = "...";

} // namespace

// Writes one line of a text and its line end, after the pause check. The
// line is written straight from the text, by its length: a line of 80
// columns has no bound in bytes (a bell takes none), and the text may be
// the writer's own message buffer, so it is never copied nor marked.
void PagedWriter::WriteLine(const char* pLine, std::size_t nLength) {
    CheckMore();
    conio::WriteStdout(pLine, nLength);
    conio::WriteStdout("\n", 1);
    ++nRow;
}

void PagedWriter::putslj(const char* strText) {
    if (*strText == '\0') {
        return;
    }
    const char* pLine = strText;
    for (;;) {
        // i: bytes left from the line start; t: the scan's byte, at column
        // c; n: the byte of the last blank seen on this line, or -1; t79:
        // the end of the last character that ends within 79 columns.
        std::size_t i = strlen(pLine);
        int t = 0;
        int c = 0;
        int n = -1;
        int t79 = 0;
        bool bFull = false;
        while (static_cast<std::size_t>(t) < i) {
            if (c == LINE_WIDTH) {
                bFull = true; // a newline right after the line is seen after the cut
                break;
            }
            if (pLine[t] == '\n') {
                break;
            }
            int nBytes = 1;
            int nColumns = conio::ColumnsAt(pLine + t, i - static_cast<std::size_t>(t), &nBytes);
            if (c + nColumns > LINE_WIDTH) {
                bFull = true;
                break;
            }
            if (pLine[t] == ' ') {
                n = t;
            }
            t += nBytes;
            c += nColumns;
            if (c <= LINE_WIDTH - 1) {
                t79 = t;
            }
        }
        if (static_cast<std::size_t>(t) == i) {
            // The end of the text: its last line.
            WriteLine(pLine, i);
            return;
        }
        if (!bFull) {
            // A newline within the first 80 columns; one after them is seen
            // only after the cut, on the next line.
            WriteLine(pLine, static_cast<std::size_t>(t));
            pLine += t + 1;
        } else if (n >= 0) {
            WriteLine(pLine, static_cast<std::size_t>(n));
            pLine += n + 1;
        } else {
            WriteLine(pLine, static_cast<std::size_t>(t79));
            pLine += t79;
        }
    }
}

void PagedWriter::CheckMore() {
    if (nRow != PAGE_LINES) {
        return;
    }
    conio::cputs(strMore);
    WaitForKeypress();
    nRow = 0;
    conio::gotoxy(1, conio::wherey());
    conio::clreol();
}

// The message form always keeps its closing line end. A message that would
// not fit the buffer is cut: the argument (a word from the command line)
// first, ending in "..." and never in the middle of a UTF-8 character.
void PagedWriter::error(const char* strMessageText, const char* strArgument) {
    const std::size_t nMessage = strlen(strMessageText);
    const std::size_t nLimit = sizeof strMessage - 1; // characters that fit
    if (strArgument == nullptr || nMessage + 7 + sizeof strCutMark > nLimit) {
        int nKeep = static_cast<int>(nMessage + 4 > nLimit ? nLimit - 4 : nMessage);
        snprintf(strMessage, sizeof strMessage, "\n. %.*s\n", nKeep, strMessageText);
    } else {
        std::size_t nRoom = nLimit - (nMessage + 7); // "\n. ", " : " and "\n"
        std::size_t nArgument = strlen(strArgument);
        const char* pMark = "";
        if (nArgument > nRoom) {
            nArgument = nRoom - (sizeof strCutMark - 1);
            while (nArgument > 0 &&
                   (static_cast<unsigned char>(strArgument[nArgument]) & 0xC0) == 0x80) {
                --nArgument;
            }
            pMark = strCutMark;
        }
        snprintf(strMessage, sizeof strMessage, "\n. %s : %.*s%s\n", strMessageText,
                 static_cast<int>(nArgument), strArgument, pMark);
    }
    putslj(strMessage);
}

PagedWriter& TheWriter() {
    static PagedWriter writer;
    return writer;
}

void putslj(const char* strText) {
    TheWriter().putslj(strText);
}

void error(const char* strMessageText, const char* strArgument) {
    TheWriter().error(strMessageText, strArgument);
}

} // namespace msg
