// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the console's screen model, over arbitrary sequences of its
// operations, with standard output going through the model as it does on a
// terminal. Checked: after every operation the cursor is on the screen; at the
// end every cell reads as a glyph, and every character two columns wide is
// whole (its right half in the next cell, no right half without it).
// AddressSanitizer watches every cell written.
//
// Input: one byte chooses each operation, the bytes after it are its
// operands: clrscr; gotoxy with two signed bytes; putch; cputs, puts,
// printf and WriteStdout of up to 255 bytes; clreol.
#include <cstdint>
#include <cstdio>
#include <string>

#include "screen/console.h"
#include "screen/standins.h"
#include "seams.h"

namespace {

// Standard output is the screen, so that its text goes through the screen
// model; no key is ever asked for.
struct Screen final : conio::StandIns {
    int ReadByte(int) override { return NO_BYTE; }
    const char* EndOfInput() const override { return "standard input has ended"; }
    bool IsStdoutScreen() const override { return true; }
    void WriteStdout(const char*, std::size_t) override {}
};

struct Reader {
    const uint8_t* p;
    size_t n;
    int Byte() {
        if (n == 0) {
            return -1;
        }
        --n;
        return *p++;
    }
    std::string Text() {
        int nLength = Byte();
        std::string s;
        for (int i = 0; i < nLength && n > 0; ++i) {
            int c = Byte();
            s += static_cast<char>(c == 0 ? ' ' : c);
        }
        return s;
    }
};

void CheckCursor(const std::string& strDone) {
    int x = conio::wherex(), y = conio::wherey();
    if (x < 1 || x > conio::SCREEN_COLUMNS || y < 1 || y > conio::SCREEN_ROWS) {
        fuzz::Fail("the cursor left the screen",
                   "at (" + std::to_string(x) + ", " + std::to_string(y) + ") after" + strDone);
    }
}

void CheckCells(const std::string& strDone) {
    for (int r = 1; r <= conio::SCREEN_ROWS; ++r) {
        for (int c = 1; c <= conio::SCREEN_COLUMNS; ++c) {
            char32_t g = conio::ScreenGlyph(c, r);
            if (g == conio::WIDE_RIGHT_HALF) {
                if (c == 1 || !conio::IsWide(conio::ScreenGlyph(c - 1, r))) {
                    fuzz::Fail("a right half without its character", "after" + strDone);
                }
                continue;
            }
            if (g == 0 || g > 0x10FFFF) {
                fuzz::Fail("a cell holds no glyph", "after" + strDone);
            }
            if (conio::IsWide(g) && (c == conio::SCREEN_COLUMNS ||
                                     conio::ScreenGlyph(c + 1, r) != conio::WIDE_RIGHT_HALF)) {
                fuzz::Fail("a character two columns wide without its right half",
                           "after" + strDone);
            }
        }
    }
}

void Operate(Reader in) {
    std::string strDone;
    conio::clrscr();
    for (int nOp; (nOp = in.Byte()) >= 0;) {
        switch (nOp % 8) {
        case 0:
            conio::clrscr();
            strDone += " clrscr";
            break;
        case 1: {
            int x = static_cast<int8_t>(in.Byte()), y = static_cast<int8_t>(in.Byte());
            conio::gotoxy(x, y);
            strDone += " gotoxy(" + std::to_string(x) + "," + std::to_string(y) + ")";
            break;
        }
        case 2: {
            int c = in.Byte();
            conio::putch(c < 0 ? 'x' : c);
            strDone += " putch";
            break;
        }
        case 3:
            conio::cputs(in.Text().c_str());
            strDone += " cputs";
            break;
        case 4:
            conio::clreol();
            strDone += " clreol";
            break;
        case 5:
            conio::puts(in.Text().c_str());
            strDone += " puts";
            break;
        case 6:
            conio::printf("%s", in.Text().c_str());
            strDone += " printf";
            break;
        case 7: {
            std::string s = in.Text();
            conio::WriteStdout(s.data(), s.size());
            strDone += " WriteStdout";
            break;
        }
        }
        CheckCursor(strDone);
    }
    CheckCells(strDone);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::LeaveTerminal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    Screen screen;
    conio::StandInConsole console(screen);
    Operate(Reader{pData, nSize});
    return 0;
}
