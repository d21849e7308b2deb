// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The paged message writer: cuts texts into lines that fit the 80-column
// screen, writes them to standard output, and pauses with "[more]" after
// every 23 lines.
#pragma once

#include <cstddef>

namespace msg {

class PagedWriter {
  public:
    // nRow: lines already written since the last pause.
    explicit PagedWriter(int nRow = 0) : nRow(nRow) {}

    // Writes a text as lines of at most 80 columns, cut at the last blank
    // that fits (or after 79 columns when there is none, never inside a
    // character); each line gets its line end. A file name's character may
    // take several bytes, and two columns.
    void putslj(const char* strText);
    // Pauses with "[more]" until a key comes when 23 lines have been written
    // since the last pause; the count then starts again.
    void CheckMore();
    // Shows a message as an error line: "\n. message : argument\n", or
    // "\n. message\n" when strArgument is null. Returns; the caller decides
    // what follows.
    void error(const char* strMessageText, const char* strArgument);

    // Lines written since the last pause; runs on from one text to the next.
    int Row() const { return nRow; }

  private:
    static constexpr int MESSAGE_SIZE = 2048;

    void WriteLine(const char* pLine, std::size_t nLength);

    int nRow;
    char strMessage[MESSAGE_SIZE] = {};
};

// The writer of the program's messages: one count of lines for the whole run.
PagedWriter& TheWriter();

// putslj and error through the program's writer.
void putslj(const char* strText);
void error(const char* strMessageText, const char* strArgument);

} // namespace msg
