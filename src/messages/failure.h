// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The one way out of a run that cannot go on: a refusal of the command line,
// an image file that cannot be opened or stored, a pass that stops, an ended
// keyboard. It is raised where it is met and travels up to main, which alone
// shows it (ShowFailure) and ends the run with its exit status. Everything
// that must be put right on the way (the drive's settings, a temporary image
// file) is put right by the destructors of the objects that own it.
#pragma once

#include <string>
#include <utility>

namespace msg {

struct Failure {
    // How the message reaches the user.
    enum class Form {
        ErrorLine,     // through error(): "\n. message\n", or "\n. message : argument\n"
        Text,          // written as it is through the console (it carries its line ends)
        AtRow,         // at column 1 of row nRow, then a line end (a pass's stop)
        Breakdown,     // a drive's reason, two rows below row nRow as a pass's stop; to
                       // standard error too when standard output does not reach the screen
        StandardError, // to standard error as it is (the terminal is gone)
        Nothing,       // the user has answered no: nothing more to say
    };

    Form fForm = Form::Nothing;
    std::string strMessage;
    std::string strArgument; // the offending word of an error line, when bHasArgument
    bool bHasArgument = false;
    int nRow = 0;        // Form::AtRow, Form::Breakdown
    int nExitStatus = 1; // every failure ends the run with status 1

    static Failure ErrorLine(std::string strMessage) {
        return {.fForm = Form::ErrorLine, .strMessage = std::move(strMessage)};
    }
    static Failure ErrorLine(std::string strMessage, std::string strArgument) {
        return {.fForm = Form::ErrorLine,
                .strMessage = std::move(strMessage),
                .strArgument = std::move(strArgument),
                .bHasArgument = true};
    }
    static Failure Text(std::string strText) {
        return {.fForm = Form::Text, .strMessage = std::move(strText)};
    }
    static Failure AtRow(int nRow, std::string strLine) {
        return {.fForm = Form::AtRow, .strMessage = std::move(strLine), .nRow = nRow};
    }
    static Failure Breakdown(int nRow, std::string strReason) {
        return {.fForm = Form::Breakdown, .strMessage = std::move(strReason), .nRow = nRow};
    }
    static Failure StandardError(std::string strText) {
        return {.fForm = Form::StandardError, .strMessage = std::move(strText)};
    }
    static Failure Nothing() { return {}; }
};

// Shows a failure as its form says: main's one place for it.
void ShowFailure(const Failure& failure);

// Raises the refusal that is one plain line: the line and its line end.
[[noreturn]] void RefuseWithLine(const char* strLine);

} // namespace msg
