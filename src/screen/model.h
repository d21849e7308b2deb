// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The screen model: what the 80x25 text screen shows, cell by cell, and where
// its cursor stands. The console changes it; the terminal draws from it.
#pragma once

namespace conio {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

// The cell after a character two columns wide (a CJK character of a file
// name): the right half of that character, which the cell before holds. No
// character is shown there by itself.
constexpr char32_t WIDE_RIGHT_HALF = 0xFFFF;

// Whether c takes two columns on a terminal (East Asian wide and fullwidth
// characters), as the C library's UTF-8 locale says.
bool IsWide(char32_t c);

struct ScreenModel {
    // The character each cell shows, row by row; U+0020 when blank,
    // WIDE_RIGHT_HALF after a character two columns wide.
    char32_t cCells[SCREEN_ROWS][SCREEN_COLUMNS];
    // The cursor's column and row, both 1-based.
    int nX = 1, nY = 1;

    ScreenModel() { Blank(); }

    // Every cell blank; the cursor stays.
    void Blank() {
        for (auto& cRow : cCells) {
            for (char32_t& c : cRow) {
                c = U' ';
            }
        }
    }

    // Every row moved up one, row 25 blank; the cursor stays.
    void ScrollUp() {
        for (int y = 0; y + 1 < SCREEN_ROWS; ++y) {
            for (int x = 0; x < SCREEN_COLUMNS; ++x) {
                cCells[y][x] = cCells[y + 1][x];
            }
        }
        for (char32_t& c : cCells[SCREEN_ROWS - 1]) {
            c = U' ';
        }
    }

    // The character cell (x, y) shows; U+0020 off the screen.
    char32_t Glyph(int x, int y) const {
        if (x < 1 || x > SCREEN_COLUMNS || y < 1 || y > SCREEN_ROWS) {
            return U' ';
        }
        return cCells[y - 1][x - 1];
    }

    // Whether cells (1..80, y) are all blank.
    bool IsRowBlank(int y) const {
        for (int x = 1; x <= SCREEN_COLUMNS; ++x) {
            if (Glyph(x, y) != U' ') {
                return false;
            }
        }
        return true;
    }
};

} // namespace conio
