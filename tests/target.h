// Which build of the command the whole-command tests drive: the Linux
// binary, or the Windows one through Wine when TEXSNIP_WINDOWS_EXE names it.
// The cases are the same; the few things Windows does differently are one
// column of the case table, read through these functions.

#ifndef TEXSNIP_TESTS_TARGET_H_
#define TEXSNIP_TESTS_TARGET_H_

#include <string>

#include "tests/run_binary.h"

namespace testing_support {

/// True when the cases run against texsnip.exe under Wine.
bool OnWindows();

/// The module name the failure report gives for the command under test.
std::string ModuleName();

/// Makes `options` run the command under test; a no-op for Linux.
void UseTarget(RunOptions& options);

/// Runs `program` (a copy of the command under test) instead of it.
void UseProgram(RunOptions& options, const std::string& program);

/// The path of the command under test, for copying it.
std::string ProgramPath();

/// Against the Windows build, the path of the same program linked to load
/// at another address (TEXSNIP_WINDOWS_RELOCATED_EXE); empty otherwise.
std::string RelocatedProgramPath();

/// Empty when an unprivileged run of the command under test can be made;
/// otherwise why not.
std::string WhyNoUnprivilegedRun();

/// What a whole-command case does against the Windows build: empty when it
/// runs there, otherwise why it cannot. Every case has an entry, so that a
/// new case must say what it does on Windows.
std::string WindowsSkipReason(const std::string& test_name);

/// WindowsSkipReason of the test that is running; empty against Linux.
std::string WindowsSkipReasonOfThisTest();

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_TARGET_H_
