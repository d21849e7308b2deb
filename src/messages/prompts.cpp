// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "messages/prompts.h"

#include <string>

#include "messages/failure.h"
#include "screen/console.h"

namespace msg {

// Takes every key code already waiting.
static void DiscardWaitingKeys() {
    while (conio::_conio_kbhit()) {
        conio::getch();
    }
}

// Waits, resting between looks, until a key code is waiting. A keyboard that
// can give no more keys ends the run.
static void AwaitKey() {
    while (!conio::_conio_kbhit()) {
        conio::IdleWait();
        if (const char* strWhy = conio::EndOfKeys()) {
            throw Failure::StandardError(std::string("\ntolvex: ") + strWhy +
                                         " while a key was awaited\n");
        }
    }
}
void WaitForKeypress() {
    DiscardWaitingKeys();
    AwaitKey();
    // The key that ended the wait, and all that came with it.
    DiscardWaitingKeys();
}

bool bYesNoPrompt() {
    DiscardWaitingKeys();
    for (;;) {
        AwaitKey();
        int c = conio::getch();
        if (c == 0) {
            // A key without a character: its scan code follows, and is no
            // answer even where it has the code of a letter (Shift-F6 gives
            // the code of Y).
            AwaitKey();
            conio::getch();
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c -= 'a' - 'A';
        }
        if (c == 'Y') {
            conio::puts("Yes");
            return true;
        }
        if (c == 'N') {
            conio::puts("No");
            return false;
        }
    }
}

} // namespace msg
