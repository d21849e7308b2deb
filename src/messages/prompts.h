// Waiting for the user at the keyboard. Keys typed before the call never end
// a wait or answer a question.
#pragma once

// Returns once a new key has been pressed and consumed.
void WaitForKeypress();
// Waits for Y or N (either case), writes "Yes" or "No" as a line, returns
// true for yes.
bool bYesNoPrompt();
