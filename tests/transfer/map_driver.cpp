// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// A small program for the end-to-end tests: draws the sector map or runs the
// keyboard prompts on the real console, as a transfer pass or a question
// would, and writes what happened on the screen.
//
//   map_driver map ROW      lines of text down to ROW, the map, marks at the
//                           four corners, "top N" on the status line; after
//                           a key, a finishing line below the map
//   map_driver wait N       N key waits in a row, then the codes left over
//   map_driver typeahead    a key waiting before the key wait is called
//   map_driver typeahead 1  a key waiting before a yes/no question is asked
//   map_driver yesno N      N yes/no questions
//   map_driver keys N       the codes of the next N getch calls
//   map_driver text         the program's glyphs, a file name and control
//                           bytes through the console and standard output;
//                           after a key, one mark at (40, 10); after another
//                           key, the end
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/failure.h"
#include "messages/prompts.h"
#include "screen/console.h"
#include "transfer/sectormap.h"

static int DrawMap(int nStartRow) {
    for (int n = 1; n < nStartRow; ++n) {
        conio::printf("line %d\n", n);
    }
    transfer::SectorMap map;
    int nTop = map.DrawSectorMap();
    map.MarkSectorBusy(0, 0, 1);
    map.MarkSectorResult(0, 0, 1, true);
    map.MarkSectorBusy(7, 0, 10);
    map.MarkSectorResult(7, 0, 10, false);
    map.MarkSectorBusy(72, 1, 1);
    map.MarkSectorResult(72, 1, 1, true);
    map.MarkSectorBusy(79, 1, 10);
    conio::gotoxy(1, transfer::StatusLineRow(nTop));
    conio::clreol();
    char strStatus[32];
    snprintf(strStatus, sizeof strStatus, "top %d", nTop);
    conio::cputs(strStatus);
    msg::WaitForKeypress();
    conio::gotoxy(1, transfer::ClosingLineRow(nTop));
    conio::puts("\n\nfinished");
    return 0;
}

// Waits for keys nWaits times; then, after a pause long enough for any key
// still on its way to arrive, counts the codes nobody took.
static int RunWaits(int nWaits) {
    for (int n = 1; n <= nWaits; ++n) {
        conio::printf("wait %d\n", n);
        msg::WaitForKeypress();
        conio::printf("ended %d\n", n);
    }
    usleep(200 * 1000);
    int nLeft = 0;
    while (conio::_conio_kbhit()) {
        conio::getch();
        ++nLeft;
    }
    conio::printf("left %d\n", nLeft);
    return 0;
}

// Lets a key arrive before the wait begins, without taking it.
static int RunQuestions(int nQuestions) {
    for (int n = 1; n <= nQuestions; ++n) {
        conio::printf("question %d?\n", n);
        int bYes = msg::bYesNoPrompt();
        conio::printf("answer %d: %d\n", n, bYes);
    }
    return 0;
}

// Waits until a key has come without taking it, then waits for a key, or
// with bQuestion asks a yes/no question.
static int RunTypeahead(bool bQuestion) {
    conio::puts("type ahead");
    while (!conio::_conio_kbhit()) {
        conio::IdleWait();
        if (conio::EndOfKeys() != nullptr) {
            return 1;
        }
    }
    conio::puts("key waiting");
    if (bQuestion) {
        return RunQuestions(1);
    }
    msg::WaitForKeypress();
    conio::puts("ended");
    return 0;
}

static int ShowKeyCodes(int nCodes) {
    conio::puts("keys");
    for (int n = 1; n <= nCodes; ++n) {
        int c = conio::getch();
        conio::printf("code %d: %d\n", n, c);
    }
    return 0;
}

static int ShowText() {
    conio::cputs("\xC5\xFE\xDB\xAB");
    conio::gotoxy(1, 2);
    conio::printf("%s\n", "\xDB M\xC3\xBCller.dsk \xDB");
    conio::puts("esc\x1b[2Jbell\aend");
    conio::printf("x=%d y=%d\n", conio::wherex(), conio::wherey());
    msg::WaitForKeypress();
    conio::gotoxy(40, 10);
    conio::putch(0xFE);
    msg::WaitForKeypress();
    return 0;
}

static int Drive(int argc, char** argv) {
    int nValue = argc == 3 ? atoi(argv[2]) : 0;
    conio::clrscr();
    if (strcmp(argv[1], "map") == 0 && nValue >= 1 && nValue <= conio::SCREEN_ROWS) {
        return DrawMap(nValue);
    }
    if (strcmp(argv[1], "wait") == 0 && nValue >= 1) {
        return RunWaits(nValue);
    }
    if (strcmp(argv[1], "typeahead") == 0) {
        return RunTypeahead(nValue == 1);
    }
    if (strcmp(argv[1], "yesno") == 0 && nValue >= 1) {
        return RunQuestions(nValue);
    }
    if (strcmp(argv[1], "text") == 0) {
        return ShowText();
    }
    if (strcmp(argv[1], "keys") == 0 && nValue >= 1) {
        return ShowKeyCodes(nValue);
    }
    fprintf(stderr, "map_driver: bad arguments\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr,
                "usage: map_driver map ROW | wait N | typeahead [1] | yesno N | keys N | text\n");
        return 2;
    }
    // A key wait that no key can end stops the driver as it stops tolvex.
    try {
        return Drive(argc, argv);
    } catch (const msg::Failure& failure) {
        msg::ShowFailure(failure);
        return failure.nExitStatus;
    }
}
