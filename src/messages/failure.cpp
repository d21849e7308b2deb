// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

#include "messages/failure.h"

#include <cstdio>
#include <string>

#include "messages/writer.h"
#include "screen/console.h"

namespace msg {

void ShowFailure(const Failure& failure) {
    switch (failure.fForm) {
    case Failure::Form::ErrorLine:
        error(failure.strMessage.c_str(),
              failure.bHasArgument ? failure.strArgument.c_str() : nullptr);
        break;
    case Failure::Form::Text:
        conio::WriteStdout(failure.strMessage.data(), failure.strMessage.size());
        break;
    case Failure::Form::AtRow:
        conio::gotoxy(1, failure.nRow);
        conio::puts(failure.strMessage.c_str());
        break;
    case Failure::Form::Breakdown:
        // Where a pass's stop stands; a script, which never saw the map,
        // gets the reason on standard error.
        // A long reason is cut between words, as every message is.
        conio::gotoxy(1, failure.nRow);
        conio::puts("\n");
        PagedWriter().putslj(failure.strMessage.c_str());
        if (!conio::IsStdoutOnScreen()) {
            std::fputs(("\n" + failure.strMessage + "\n").c_str(), stderr);
        }
        break;
    case Failure::Form::StandardError:
        std::fputs(failure.strMessage.c_str(), stderr);
        break;
    case Failure::Form::Nothing:
        break;
    }
}

void RefuseWithLine(const char* strLine) {
    throw Failure::Text(std::string(strLine) + "\n");
}

} // namespace msg
