// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Waiting for the user at the keyboard. Keys typed before the call never end
// a wait or answer a question. When no key can ever come (standard input has
// ended, the terminal has closed), a wait throws the Failure that says so.
#pragma once

namespace msg {

// Returns once a new key has been pressed and consumed.
void WaitForKeypress();
// Waits for Y or N (either case), writes "Yes" or "No" as a line, returns
// true for yes.
bool bYesNoPrompt();

} // namespace msg
