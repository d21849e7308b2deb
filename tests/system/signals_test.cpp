// Copyright (c) 2026 the tolvex developers
// SPDX-License-Identifier: MIT

// Holding off the signals that end the program: one that comes meanwhile
// waits, and ends the program, exit guards and all, when it is let through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "system/exitguard.h"
#include "system/signals.h"

namespace {

// While a new file is put in place, a signal sent to end the program waits;
// it ends the program, the exit guards' restore actions and all, when it is
// let through. SIGABRT sent from outside waits too, though the guards take
// it as a crash: a commit cut in two by it could lose both files.
TEST(HeldSignals, ASignalWaitsAndEndsTheProgramWhenLetThrough) {
    for (int nSignal : {SIGTERM, SIGABRT}) {
        SCOPED_TRACE(nSignal);
        static int fdReport = -1; // the pipe the child reports through
        int fdReportPipe[2];
        ASSERT_EQ(pipe(fdReportPipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fdReportPipe[0]);
            fdReport = fdReportPipe[1];
            sys::InstallExitGuards();
            sys::AddRestoreHook([] { (void)!write(fdReport, "T", 1); });
            {
                sys::HeldSignals held;
                kill(getpid(), nSignal);
                (void)!write(fdReport, sys::HeldSignals::IsAnyWaiting() ? "W" : "-", 1);
            }
            _exit(0);
        }
        close(fdReportPipe[1]);
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal) << nStatus;
        std::string strReport;
        char buffer[16];
        for (ssize_t n; (n = read(fdReportPipe[0], buffer, sizeof buffer)) > 0;) {
            strReport.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(strReport, "WT") << "waiting while held; the restore action once, at the end";
        close(fdReportPipe[0]);
    }
}

} // namespace
