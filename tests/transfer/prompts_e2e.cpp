// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// The keys and the key prompts on a real terminal, as a user types them,
// through the map driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/pty.h"

using harness::Key;
using harness::KeyBytes;
using harness::Pty;

namespace {

// Each key as the program's getch gives it: its character, or 0 and the PC
// scan code for a key that sends an escape sequence or is held with Alt (the
// terminal sends ESC and the key's character).
TEST(Keys, ComeAsThePcKeyboardGivesThem) {
    struct KeyCase {
        std::string strBytes;
        std::vector<int> nCodes;
    };
    const std::vector<KeyCase> cases = {
        {"a", {97}},
        {KeyBytes(Key::Enter), {13}},
        {KeyBytes(Key::Backspace), {8}},
        {KeyBytes(Key::Up), {0, 0x48}},
        {KeyBytes(Key::Down), {0, 0x50}},
        {KeyBytes(Key::Left), {0, 0x4B}},
        {KeyBytes(Key::Right), {0, 0x4D}},
        {"\x1bOA", {0, 0x48}},    // Up in application cursor mode
        {"\x1b[1;5A", {0, 0x48}}, // Ctrl-Up
        {KeyBytes(Key::Home), {0, 0x47}},
        {KeyBytes(Key::End), {0, 0x4F}},
        {KeyBytes(Key::PageUp), {0, 0x49}},
        {KeyBytes(Key::PageDown), {0, 0x51}},
        {KeyBytes(Key::Insert), {0, 0x52}},
        {KeyBytes(Key::Delete), {0, 0x53}},
        {KeyBytes(Key::F1), {0, 0x3B}},
        {KeyBytes(Key::F5), {0, 0x3F}},
        {KeyBytes(Key::F10), {0, 0x44}},
        {KeyBytes(Key::F11), {0, 0x85}},
        {KeyBytes(Key::F12), {0, 0x86}},
        {"\x1b[[A", {0, 0x3B}}, // F1 on the Linux console
        {"\x1b[99~", {27}},     // no PC key: an Escape
        {"\x1by", {0, 0x15}},   // Alt-Y
        {"\x1bN", {0, 0x31}},   // Alt-Shift-N
        {"\x1b"
         "1",
         {0, 0x78}},             // Alt-1
        {"\x1b\x7f", {0, 0x0E}}, // Alt-Backspace
        {"\x1b\x01", {27}},      // ESC and Ctrl-A: no PC key held with Alt, an Escape
    };
    int nCodes = 0;
    for (const auto& c : cases) {
        nCodes += static_cast<int>(c.nCodes.size());
    }
    nCodes += 1; // the lone Escape at the end
    Pty p({MAP_DRIVER_PATH, "keys", std::to_string(nCodes)});
    ASSERT_TRUE(p.WaitForTextOnRow(1, "keys"));
    int nCode = 0;
    for (const auto& c : cases) {
        p.Send(c.strBytes);
        for (int code : c.nCodes) {
            ++nCode;
            std::string strLine = "code " + std::to_string(nCode) + ": ";
            ASSERT_TRUE(p.WaitForText(strLine)) << "key " << testing::PrintToString(c.strBytes);
            p.WaitForQuiet(50);
            EXPECT_NE(p.Screen().find(strLine + std::to_string(code) + "\n"), std::string::npos)
                << "key " << testing::PrintToString(c.strBytes) << "\n"
                << p.Dump();
        }
    }
    // Escape alone: after a short while it is the Escape key.
    p.SendKey(Key::Escape);
    ASSERT_TRUE(p.WaitForText("code " + std::to_string(nCodes) + ": 27"));
    EXPECT_EQ(p.Wait().code, 0);
    // Nothing typed was echoed.
    EXPECT_EQ(p.Screen().find("[A"), std::string::npos) << p.Dump();
}

TEST(WaitForKeypress, AKeyTypedBeforeTheWaitDoesNotEndIt) {
    Pty p({MAP_DRIVER_PATH, "typeahead"});
    ASSERT_TRUE(p.WaitForText("type ahead"));
    p.Send("a");
    ASSERT_TRUE(p.WaitForText("key waiting"));
    p.WaitForQuiet(300);
    EXPECT_EQ(p.Screen().find("ended"), std::string::npos) << p.Dump();
    p.AnswerKey("b");
    ASSERT_TRUE(p.WaitForText("ended"));
    EXPECT_EQ(p.Wait().code, 0);
}

// A burst of keys, or a key's whole escape sequence, ends one wait and leaves
// nothing for the next.
TEST(WaitForKeypress, ABurstOfKeysEndsOneWaitAndLeavesNothing) {
    Pty p({MAP_DRIVER_PATH, "wait", "3"});
    ASSERT_TRUE(p.WaitForText("wait 1"));
    p.AnswerKey("abc");
    ASSERT_TRUE(p.WaitForText("wait 2"));
    p.AnswerKey(Key::F5);
    ASSERT_TRUE(p.WaitForText("wait 3"));
    p.WaitForQuiet(300);
    EXPECT_EQ(p.Screen().find("ended 3"), std::string::npos) << p.Dump();
    p.AnswerKey(Key::Enter);
    ASSERT_TRUE(p.WaitForText("left 0"));
    EXPECT_EQ(p.Row(1), "wait 1");
    EXPECT_EQ(p.Row(2), "ended 1");
    EXPECT_EQ(p.Row(3), "wait 2");
    EXPECT_EQ(p.Row(4), "ended 2");
    EXPECT_EQ(p.Wait().code, 0);
}

// y, Y, n and N answer, with "Yes" or "No" where the question left the
// cursor; every other key before them has no visible effect, Alt-Y and
// Alt-N (ESC and the letter) too: held with Alt, a key has no character.
TEST(YesNoPrompt, OnlyYAndNAnswerInEitherCase) {
    const std::string strIgnored = KeyBytes(Key::Enter) + KeyBytes(Key::Up) + "5q" +
                                   KeyBytes(Key::F6) + "\x1b[17;2~" + KeyBytes(Key::Delete) +
                                   "\x1by\x1bY\x1bn\x1bN";
    struct Answer {
        const char* strKey;
        const char* strEcho;
        int bYes;
    };
    const Answer answers[] = {{"y", "Yes", 1}, {"Y", "Yes", 1}, {"n", "No", 0}, {"N", "No", 0}};
    Pty p({MAP_DRIVER_PATH, "yesno", "4"});
    int nRow = 1;
    for (const Answer& a : answers) {
        int nQuestion = (nRow + 2) / 3;
        ASSERT_TRUE(p.WaitForTextOnRow(nRow, "question " + std::to_string(nQuestion) + "?"));
        p.AnswerKey(strIgnored);
        p.WaitForQuiet(300);
        EXPECT_EQ(p.Row(nRow + 1), "") << "after keys that are no answer\n" << p.Dump();
        EXPECT_EQ(p.Cursor(), std::make_pair(1, nRow + 1));
        p.AnswerKey(a.strKey);
        ASSERT_TRUE(p.WaitForTextOnRow(nRow + 2, "answer"));
        EXPECT_EQ(p.Row(nRow + 1), a.strEcho);
        EXPECT_EQ(p.Row(nRow + 2),
                  "answer " + std::to_string(nQuestion) + ": " + std::to_string(a.bYes));
        nRow += 3;
    }
    EXPECT_EQ(p.Wait().code, 0);
    EXPECT_EQ(p.Bells(), 0);
}

TEST(YesNoPrompt, AYTypedBeforeTheQuestionIsNoAnswer) {
    Pty p({MAP_DRIVER_PATH, "typeahead", "1"});
    // The y comes before the question is asked: the program waits for it.
    ASSERT_TRUE(p.WaitForText("type ahead"));
    p.Send("y");
    ASSERT_TRUE(p.WaitForText("question 1?"));
    p.WaitForQuiet(300);
    EXPECT_EQ(p.Screen().find("Yes"), std::string::npos) << p.Dump();
    p.AnswerKey("n");
    ASSERT_TRUE(p.WaitForText("answer 1: 0"));
    EXPECT_EQ(p.Wait().code, 0);
}

} // namespace
