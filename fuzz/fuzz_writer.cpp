// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Fuzz target: the paged message writer, over arbitrary texts.
//
// Input: the first byte chooses the call (putslj with the text; error with
// a message and an argument, split at the first NUL; error with a message
// alone), the rest is the text. Checked:
//   - every line written takes at most 80 columns (a file name's UTF-8
//     character one or two, every other byte one);
//   - every character but the blanks and line ends comes out, in order,
//     and nothing else does; an error line that does not fit the message
//     buffer keeps its message and cuts the argument with "...".
#include <cstdint>
#include <cstring>
#include <string>

#include "messages/writer.h"
#include "screen/console.h"
#include "seams.h"

namespace {

constexpr std::size_t LINE_WIDTH = 80;
constexpr std::size_t MESSAGE_LIMIT = 2047; // characters an error line may hold

std::string NonBlank(const std::string& s) {
    std::string t;
    for (char c : s) {
        if (c != ' ' && c != '\n') {
            t += c;
        }
    }
    return t;
}

// The columns a line takes on the screen.
std::size_t Columns(const std::string& strLine) {
    std::size_t nColumns = 0;
    for (std::size_t i = 0; i < strLine.size();) {
        int nBytes = 1;
        nColumns += static_cast<std::size_t>(
            conio::ColumnsAt(strLine.data() + i, strLine.size() - i, &nBytes));
        i += static_cast<std::size_t>(nBytes);
    }
    return nColumns;
}

struct Call {
    int nKind;
    std::string strText, strArgument;
};

void WriteRun(const Call& call) {
    if (call.nKind == 0) {
        msg::putslj(call.strText.c_str());
    } else {
        msg::error(call.strText.c_str(), call.nKind == 1 ? call.strArgument.c_str() : nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::LeaveTerminal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize == 0) {
        return -1;
    }
    Call call;
    call.nKind = pData[0] % 3;
    std::string strRest(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    // The writer takes NUL-ended texts.
    std::string::size_type nNul = strRest.find('\0');
    call.strText = strRest.substr(0, nNul);
    if (call.nKind == 1 && nNul != std::string::npos) {
        call.strArgument = strRest.substr(nNul + 1);
        call.strArgument = call.strArgument.substr(0, call.strArgument.find('\0'));
    }

    msg::TheWriter() = msg::PagedWriter();
    fuzz::ClearStdout();
    fuzz::SetKeys(nullptr, 0, true); // every "[more]" gets its key
    WriteRun(call);
    std::string strDetail = "kind " + std::to_string(call.nKind) + "\ntext: [" + call.strText +
                            "]\nargument: [" + call.strArgument + "]";

    const std::string& strOut = fuzz::CapturedStdout();
    std::size_t nLineStart = 0;
    for (std::size_t i = 0; i <= strOut.size(); ++i) {
        if (i == strOut.size() || strOut[i] == '\n') {
            if (Columns(strOut.substr(nLineStart, i - nLineStart)) > LINE_WIDTH) {
                fuzz::Fail("a line wider than 80 columns",
                           strDetail + "\nline: [" + strOut.substr(nLineStart, i - nLineStart) +
                               "]");
            }
            nLineStart = i + 1;
        }
    }

    std::string strGot = NonBlank(strOut);
    if (call.nKind == 0) {
        if (strGot != NonBlank(call.strText)) {
            fuzz::Fail("the text did not come out as it went in",
                       strDetail + "\nout: [" + strOut + "]");
        }
        return 0;
    }
    // An argument is shown only where the message leaves room for " : " and
    // a cut argument's "..."; otherwise the message stands alone.
    bool bWithArgument = call.nKind == 1 && call.strText.size() + 7 + 4 <= MESSAGE_LIMIT;
    std::string strWhole = ". " + call.strText;
    if (bWithArgument) {
        strWhole += " : " + call.strArgument;
    }
    std::string strMessageOnly = NonBlank(". " + call.strText);
    if (strWhole.size() + 2 <= MESSAGE_LIMIT) {
        if (strGot != NonBlank(strWhole)) {
            fuzz::Fail("the error line did not come out as it went in",
                       strDetail + "\nout: [" + strOut + "]");
        }
    } else if (strOut.size() > MESSAGE_LIMIT + 2 * (MESSAGE_LIMIT / (LINE_WIDTH - 1) + 1)) {
        fuzz::Fail("a cut error line is longer than the message buffer", strDetail);
    } else if (bWithArgument &&
               (strGot.compare(0, strMessageOnly.size(), strMessageOnly) != 0 ||
                strGot.size() < 3 || strGot.compare(strGot.size() - 3, 3, "...") != 0)) {
        fuzz::Fail("a cut error line lost its message or its \"...\"",
                   strDetail + "\nout: [" + strOut + "]");
    } else if (!bWithArgument && strMessageOnly.compare(0, strGot.size(), strGot) != 0) {
        fuzz::Fail("a cut message is not the start of the message",
                   strDetail + "\nout: [" + strOut + "]");
    }
    return 0;
}
