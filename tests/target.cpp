/*
 * Decides whether the test suite drives the Linux build or the Windows build under Wine, and
 * whether the running case can hold against the Windows one. One environment variable, read once,
 * makes the choice, and the paths, run options and skip reasons all follow from it. A case's full
 * name is looked up in a fixed table whose value is empty (run it), a reason to skip it, or a mark
 * that the answer depends on whether an unprivileged run is possible. A case missing from the
 * table is reported as a test failure, so each new case needs an entry before it passes a Windows
 * run.
 */
#include "tests/target.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace testing_support {

namespace {

// A variable set to the empty string counts as unset, so `NAME=` in a script gives `otherwise`
// just as a missing variable does. The result is a copy, so a later change of the environment does
// not reach it. `otherwise` must not be null, since it is turned into a std::string.
std::string Environment(const char* name, const char* otherwise = "") {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

const std::string& WindowsExe() {
  // Initialized on the first call and kept for the whole process, so the target cannot change
  // between two cases. Setting the variable after that first call has no effect.
  static const std::string exe = Environment("TEXSNIP_WINDOWS_EXE");
  return exe;
}

// Why a case cannot run against the Windows build. Each is a fault that
// only a Linux tool can inject, or a Linux object Windows does not have.
const char kStrace[] =
    "strace cannot fail a Win32 call: Wine turns it into other system calls, some in its server";
const char kMountNamespace[] =
    "Wine's server runs outside the test's private mount namespace and cannot see its mounts";
// When a write would pass the limit, Linux sends SIGXFSZ, whose default action ends the process.
// The write returns EFBIG only where that signal is ignored, blocked or handled.
const char kFileSizeLimit[] =
    "a file-size limit kills the Wine process instead of failing the write";
const char kAddressLimit[] = "Wine reserves more address space to start than the limit allows";
// On Linux rename() acts on the link itself and never on the file it leads to. Cases that have
// only some shapes with links keep an empty entry in the column and pass over those shapes
// themselves; this reason is for the cases skipped whole.
const char kLinks[] =
    "Wine shows a symbolic link as the file it leads to, so a rename replaces the link";
const char kPosixOwnership[] =
    "mode bits, owner and extended attributes are POSIX; the Windows attributes a rewrite keeps "
    "are checked by the platform layer's own tests";
const char kLongWorkingDirectory[] =
    "Wine starts the program in C:\\windows instead of a working directory of 259 characters or "
    "more";
const char kLineBreaksInNames[] = "a Windows file name cannot hold a CR or an LF";
const char kControlBytesInNames[] =
    "a Windows file name cannot hold a byte below 0x20, and a backslash in it separates "
    "directories";
// On Linux, listing a directory needs read permission, while opening a file in it by a known name
// needs only search permission. A directory with search but no read permission thus still yields
// its marker file to the Linux build, and the run gets as far as the listing.
const char kUnlistableDirectory[] =
    "under Wine a directory the user may not list hides the marker file in it as well, so the "
    "run ends at the missing-file message";
const char kLinuxFileFlags[] =
    "the case sets Linux file flags and mode bits itself and drives the Linux binary";
// POSIX gives a newly opened file the lowest free descriptor number, so with descriptor 1 closed
// at the start a later open can receive it. The case has no counterpart where no such numbers are
// reused.
const char kStandardStreams[] =
    "Windows hands out no descriptor numbers to reuse, and the case needs a file-size limit";
const char kOpenFilesLimit[] =
    "Windows handles are no descriptors of a limited number, and a descriptor limit low enough to "
    "matter stops the Wine loader itself";
// Two separate obstacles, the fixture and the injected faults: lifting one of them alone would not
// let these cases run.
const char kPosixFixture[] =
    "the fixture gives a file another owner and an extended attribute, and the faults are "
    "strace's: it cannot fail a Win32 call, some of which Wine makes in its server";
// A matter of cost and not of ability: the rounds could be run under Wine, only far too slowly.
const char kManyRuns[] =
    "its rounds start the command hundreds of times, and each start of the Wine loader takes "
    "longer than a whole round against the Linux build";

const char kPosixSignals[] = "kills runs with POSIX signals";

const char kOpenedByWineServer[] =
    "Wine's server opens the files, so the open that the case watches for a wait is not made by "
    "the process that strace holds";
const char kNoDirectoryFlush[] =
    "the Windows build flushes the renamed file through its handle, and the directory only where "
    "the system allows, which strace cannot fail";
const char kLinuxInodeFlags[] =
    "inode flags (chattr) are Linux's, which the Windows build does not read; the Windows "
    "attributes a rewrite keeps are checked by the platform layer's own tests";
const char kWriteTestOpen[] =
    "Windows tells whether a file may be written by opening it for writing and closing it at "
    "once, which changes nothing and raises no change notification there; under Wine that is a "
    "Linux open for writing, which inotify reports";
const char kJournalOwner[] =
    "whether a journal is the user's own rests on a POSIX owner, mode and link count, and the "
    "cases plant pipes, symbolic links and files of other users";

const char kNoSpecialFiles[] =
    "Windows has no pipes or sockets among its files, and Wine opens a Linux device through its "
    "server";
const char kCallOrder[] =
    "the case reads the order of the command's own system calls, which under Wine are Wine's, "
    "some of them made in its server";
// The case named here as the cover has an empty entry in the column, so it does run against the
// Windows build. Should it be renamed or given a skip reason, this text has to change with it.
const char kRealTimeSignals[] =
    "real-time signals are POSIX's; Windows ends a console program by Ctrl-C or the console's "
    "close, which RewriteTest.InterruptWhileATemporaryExistsRemovesIt covers";

const char kForgedJournal[] =
    "the case writes the journal itself, naming the file by its Linux device and inode, which the "
    "Windows build does not know it by";

const char kPowerCut[] = "power cuts are modelled on a Linux trace";

// flock() is advisory: it holds up only those who ask for the same kind of lock. Against a program
// that never calls it, the holder would block nothing and the case would have nothing to observe.
const char kFlockHolder[] =
    "the holder takes flock() on the directory or the file, which the Windows build does not "
    "take: its directory lock is a named mutex, its file lock a byte range of the file";

// Marks a case that runs as an unprivileged user: as root, Wine ignores
// permission bits altogether.
const char kAsUser[] = "as user";

// The Windows column of the fault and file-safety cases: empty where the
// case runs against texsnip.exe as it is (read-only and hidden are then
// attributes, which Wine derives from the mode bits and the leading dot).
const std::map<std::string, std::string>& WindowsColumn() {
  // Built on the first lookup, with the reasons copied into strings. Keys are "Suite.Name" without
  // the parts that a parameterized case adds, and must match the test's name exactly, so renaming
  // a test means renaming its key. A key listed twice raises no error: the map keeps one entry for
  // it and drops the other.
  static const std::map<std::string, std::string> column = {
      {"CommandTest.ManyFiles", ""},
      {"FailureTest.UnreadableMarkerFileTouchesNoTexFile", kAsUser},
      {"FailureTest.UnreadableSourceStopsTheSweepThere", kAsUser},
      {"FailureTest.ReadOnlySourceCannotBeCreatedAndIsLeftAsItWas", kAsUser},
      {"CommandTest.StandardOutputThatCannotBeWrittenIsAFailure", ""},
      {"CommandTest.InputErrorWithoutOwnMessageShowsItsCode", ""},
      {"CommandTest.ClosedStandardOutputNeverReachesAFile", kStandardStreams},
      {"CommandTest.ReportNamesTheExecutableAndKeepsItsLocation", ""},
      {"CommandTest.ReportNamesAnExecutableRemovedWhileItRuns", kStrace},
      {"CommandTest.ShortWriteIsAWriteError", kFileSizeLimit},
      {"CommandTest.LineLargerThanTheMemoryLimitIsOutOfMemory", kAddressLimit},
      {"RewriteTest.KeepsModeOwnerAndExtendedAttributes", kPosixOwnership},
      {"RewriteTest.EveryHardLinkShowsTheNewContent", ""},
      {"RewriteTest.LinksStayLinksAndTheirTargetIsRewritten", kLinks},
      {"RewriteTest.UnwritableDirectoryRewritesInPlace",
       "Wine keeps a file's streams as files of its directory, so a directory that may not be "
       "written refuses the mark a rewrite in place needs"},
      {"RewriteTest.ReadOnlyFileFailsToBeCreatedAndStaysAsItWas", kAsUser},
      {"RewriteTest.ImmutableFileFailsToBeCreatedAndStaysAsItWas", ""},
      {"RewriteTest.BindMountedFiles", kMountNamespace},
      {"RewriteTest.FileSizeLimitLeavesTheOriginal", kFileSizeLimit},
      {"RewriteTest.FailedRewriteInPlacePutsTheOldBytesBack", kFileSizeLimit},
      {"SmallDiskTest.FullDiskLeavesTheOriginal", ""},
      {"SmallDiskTest.NoInodeForATemporaryFailsAndLeavesTheOriginal", ""},
      {"RewriteTest.FailedFlushStopsAtThatFile", kStrace},
      {"RewriteTest.FailedSharedFlushIsCheckedFileByFile", kStrace},
      {"RewriteTest.RefusedRenameRewritesInPlace", kStrace},
      {"RewriteTest.FileThatAnotherProgramHoldsOpenIsRewrittenWhereTheSystemAllows", ""},
      {"RewriteTest.OtherRenameFailureLeavesTheOriginal", kStrace},
      {"RewriteTest.TerminationDuringTheRewriteRemovesTheTemporary", kStrace},
      {"RewriteTest.TerminationDuringARewriteInPlaceWaitsForTheWholeFile", kStrace},
      {"RewriteTest.InterruptWhileATemporaryExistsRemovesIt", ""},
      {"RewriteTest.RealTimeSignalDuringARewriteLeavesNoTemporaryAndEachFileWhole",
       kRealTimeSignals},
      {"RewriteTest.KillLeavesAHiddenTemporaryThatTheNextRunRemoves", kStrace},
      {"RewriteTest.TheMarkOfARewriteInPlaceIsSetWholeOrNotAtAll", kStrace},
      {"CommandTest.SecondRunEndsTheTextAtACtrlZThatALoneCRShielded", ""},
      {"UntouchedTest.FileIsWrittenOnlyWhenItsBytesChange", ""},
      {"UntouchedTest.UnwritableFileFailsEvenWhenNothingWouldChange", kLinuxFileFlags},
      {"UntouchedTest.EditMadeBeforeTheNewBytesLandSurvives", kStrace},
      {"UntouchedTest.DiffOfAFileEditedBetweenItsReadsFails", kStrace},
      {"UntouchedTest.WholeLineLeavesMarkersInsideLongerLinesOfCrLfTextUntouched", ""},
      {"CommandTest.WorkingDirectoryWithAnOverlongNameIsSwept", kLongWorkingDirectory},
      {"CommandTest.LongLineWithLoneCRsFitsInTheMemoryOfOneCopy", kAddressLimit},
      {"FailureTest.LineBreaksInANameShowAsQuestionMarksInTheReport", kLineBreaksInNames},
      {"FailureTest.MarkerFileBehindAnUnsearchableDirectoryIsNoFile", kAsUser},
      {"FailureTest.UnlistableWorkingDirectoryIsAFailure", kUnlistableDirectory},
      {"SweepFaultTest.ListingAndLinkTargetFaults", kStrace},
      {"SweepFaultTest.InterruptedCallsAreMadeAgain", kStrace},
      {"SweepFaultTest.ListingThatFailsPartWayTouchesNoFile", kStrace},
      {"SweepFaultTest.MarkerFileExistenceFaults", kStrace},
      // The crash-safe rewrite, the fault sweep and the model.
      {"RewriteTest.FailedRewriteInPlaceWritesBackEveryOldByte", kStrace},
      // A kill is a signal to the Wine process, which strace can deliver
      // at the Linux calls Wine makes for the command's own.
      {"RewriteTest.KillDuringARewriteInPlaceIsMendedByTheNextRun", ""},
      {"RewriteTest.RunningOutOfDescriptorsCommitsTheBatch", kOpenFilesLimit},
      {"RewriteTest.RewriteInPlaceAndItsRepairTakeMemoryThatDoesNotGrowWithTheFile", kAddressLimit},
      {"RewriteTest.OnlyTheGivenReasonsRewriteInPlace", kStrace},
      {"RewriteTest.ExtendedAttributesAreNeverDroppedInSilence", kStrace},
      {"RewriteTest.NoFailedLookSplitsAHardLink", kStrace},
      {"RewriteTest.NoTemporaryOutlivesATerminationOrAFailedRemoval", kStrace},
      // Its symbolic-link cases are passed over there (kLinks).
      {"RewriteTest.ALinkToAnotherSourceReadsItsNewBytes", ""},
      {"FaultSweepTest.RewriteByRename", kPosixFixture},
      {"FaultSweepTest.RewriteInPlace", kPosixFixture},
      {"FaultSweepTest.RunAfterACrash", kPosixFixture},
      {"FaultSweepTest.WalkThroughTwoDirectories", kPosixFixture},
      // Runs recorded by strace and replayed onto a modelled disk.
      {"PowerCutTest.RenamesOfSeveralFilesInOneDirectory", kPowerCut},
      {"PowerCutTest.RewriteInPlaceThatGrowsPastABlock", kPowerCut},
      {"PowerCutTest.RewriteInPlaceThatShrinks", kPowerCut},
      {"PowerCutTest.RewriteInPlaceOfSeveralJournalSteps", kPowerCut},
      {"PowerCutTest.RenamesRefusedRewriteInPlace", kPowerCut},
      {"PowerCutTest.DirectoryOfRenamedAndHardLinkedFiles", kPowerCut},
      {"PowerCutTest.RecoveryOfARunKilledInTheOverwrite", kPowerCut},
      // Its directories are generated without symbolic links and pipes there.
      {"DifferentialTest.GeneratedDirectoriesEndAsTheModelSays", ""},
      // Whom the crash journal trusts. The first case plants entries of
      // POSIX kinds and owners; the others make their journals with kills
      // and faults that strace injects.
      {"JournalTrustTest.OnlyTheUsersOwnPrivateJournalsAreTrusted", kJournalOwner},
      {"JournalTrustTest.JournalThatCannotBeFinishedStopsTheRunBeforeTheSweep", kStrace},
      {"JournalTrustTest.NothingIsPutBackBeforeTheMarkerFileIsRead", kStrace},
      {"JournalTrustTest.JournalThatCannotBeMadeStopsTheRewriteInPlace", kStrace},
      {"JournalTrustTest.GrowingFileThatCannotBeCutBackKeepsItsJournal", kStrace},
      {"JournalTrustTest.FileTornThroughAnotherNameIsFinishedBeforeItIsRead", kStrace},
      {"JournalTrustTest.FileMarkedWithNoJournalStopsTheRun",
       "marks are planted as extended attributes"},
      {"JournalTrustTest.RunThatOnlyLooksReadsWhatRecoveryWouldPutBack", kForgedJournal},
      {"JournalTrustTest.WalkFinishesEveryDirectorysJournalsBeforeAnySource", kForgedJournal},
      {"JournalTrustTest.RootsJournalStopsTheUsersRun", kJournalOwner},
      {"JournalTrustTest.OwnJournalOfAnotherModeStopsTheRun", kJournalOwner},
      // Its shapes with a symbolic link are passed over there (kLinks).
      {"DifferentialCasesTest.KeptShapes", ""},
      {"DifferentialCasesTest.LinkToAnotherSourceReadsItsNewBytes", kLinks},
      {"DifferentialCasesTest.VerboseRunWarnsOfALinkedSourceOnlyWhatItReads", kLinks},
      // Generated without symbolic links and pipes there, as above; hidden
      // directories are those of a leading dot under Wine as well.
      {"DifferentialLookTest.GeneratedDirectoriesAreListedAndLeftAlone", ""},
      {"DifferentialTreeTest.GeneratedTreesEndAsTheModelSaysDirectoryByDirectory", ""},
      // Its shapes with a symbolic link are passed over there (kLinks).
      {"DifferentialTreeCasesTest.KeptShapes", ""},
      {"DifferentialTreeCasesTest.FailureInASubdirectoryStopsTheWalkThere", kAsUser},
      {"FileSafetyTest.FileKeepsItsGroupWhereANewFileWouldTakeAnother", kPosixOwnership},
      {"FileSafetyTest.AclsAreKeptExactlyAndNoneIsInherited", kPosixOwnership},
      {"FileSafetyTest.SetIdAndStickyBitsAreKept", kPosixOwnership},
      {"FileSafetyTest.SetGroupIdFileThatANewFileCannotMatchIsRewrittenInPlace", kPosixOwnership},
      {"FileSafetyTest.InodeFlagsAreKeptAndNoneIsInherited", kLinuxInodeFlags},
      {"FileSafetyTest.DirectoryWhoseEntriesCannotBeRemovedGetsNoNewOne", kLinuxInodeFlags},
      {"FileSafetyTest.UnchangedFileIsNeverOpenedForWriting", kWriteTestOpen},
      {"FileSafetyTest.SourceSwappedForAPipeOrADeviceIsPassedOver", kOpenedByWineServer},
      {"FileSafetyTest.MarkerFileThatIsNoRegularFileFailsAtOnce", kNoSpecialFiles},
      {"FileSafetyTest.DirectoryIsFlushedAfterTheRenamesAndBeforeAnOverwrite", kNoDirectoryFlush},
      // Whom a symbolic link trusts: links of another owner, made by root.
      {"LinkTrustTest.AnotherUsersLinkOutOfTheTreeIsPassedOverInEveryMode", kLinks},
      {"LinkTrustTest.LinkIsFollowedWhenItIsTheUsersOwnOrLeadsIntoTheTree", kLinks},
      {"LinkTrustTest.LinkSwappedInBeforeTheOpenIsNotFollowed", kLinks},
      {"FlushOrderTest.NothingIsWrittenToTheJournalBetweenItsFlushAndTheOverwrite", kCallOrder},
      {"FlushOrderTest.JournalIsEmptiedOnTheDiskBeforeItIsRemoved", kCallOrder},
      {"FlushOrderTest.JournalOfAFailedRewriteIsEmptiedOnTheDiskBeforeItIsRemoved", kCallOrder},
      {"FlushOrderTest.RecoveryFlushesTheFileBeforeItRemovesTheJournal", kCallOrder},
      {"FileSafetyTest.FileSwappedInUnderATemporaryOrAJournalStays", kStrace},
      {"FileSafetyTest.FileSwappedInUnderATemporaryStaysThroughASignal", kStrace},
      {"FileSafetyTest.FlagThatATemporaryDoesNotKeepSendsTheFileInPlace", kLinuxInodeFlags},
      // Runs held by strace, and seen waiting through /proc.
      {"ConcurrencyTest.SecondRunInTheDirectoryWaitsForTheFirst", kStrace},
      {"ConcurrencyTest.RunsReachingOneFileFromTwoDirectoriesTakeTurns", kStrace},
      {"ConcurrencyTest.ATemporaryAboutToBeRenamedIsNoLeftoverToARunElsewhere", kStrace},
      {"ConcurrencyTest.RunsStartedTogetherEndAsOneRunWould", kManyRuns},
      {"ConcurrencyTest.AReaderWhoHoldsALockHoldsNoRunUp", kFlockHolder},
      {"StressTest.AfterRunsAtOnceAndKillsTheNextRunsLeaveWhatOneRunWould", kPosixSignals},
      {"WalkTest.DeviceAndDottedNamesAreWalkedIntoAsAnyOther", ""},
      {"WalkTest.SubdirectoryGoneOrSwappedForALinkSinceTheListingIsPassedOver", kStrace},
      {"WalkTest.SubdirectoryStillListedThatCannotBeEnteredFailsTheRun", kStrace},
      {"WalkTest.TreeDeeperThanTheDescriptorLimitIsSweptWhole", kOpenFilesLimit},
      {"WalkTest.FailuresNameTheirDirectoryOrFile", kPosixOwnership},
      {"ConcurrencyTest.AWriterWhoHoldsALockIsWaitedForBoundedly", kFlockHolder},
      {"ConcurrencyTest.AWaitIsAnnouncedAndEndsWhenTheHolderLetsGo", kFlockHolder},
      {"ConcurrencyTest.AFileSystemWithoutLocksIsSaidUnderVerbose", kStrace},
      {"ConcurrencyTest.AReaderIsToldApartThroughInterruptedCallsAndALongListOfLocks",
       kFlockHolder},
      {"ConcurrencyTest.ALookWithoutTheLockFailsOnAFileThatChangesWhileItIsRead", kFlockHolder},
      // The options and the walk, with the separator Windows shows.
      {"OptionsTest.EachInvocationPrintsAndEndsAsItShould", ""},
      {"OptionsTest.HelpAndVersionNeedNoMarkerFile", ""},
      {"OptionsTest.DoubleDashNamesAMarkerFileThatLooksLikeAnOption", ""},
      {"OptionsTest.CheckSaysSoWhenNothingPrivateIsLeft", ""},
      {"OptionsTest.WalkSweepsEachRealVisibleDirectoryOnce", ""},
      {"OptionsTest.WalkStopsAtTheFirstFailureAndNamesItsPath", kAsUser},
      {"OptionsTest.LookingFailsWhereARewriteFailsBeforeWriting", kAsUser},
      {"OptionsTest.NestedAndWholeLineRulesHoldEverywhere", ""},
      {"OptionsTest.LineStartStripsWhatAuthorsWrite", ""},
      {"LookTest.ControlBytesInNamesAreEscapedInEveryLook", kControlBytesInNames},
      {"LookTest.DiffOfABlockOfManyPiecesIsExact", ""},
      // The names that Windows cannot hold are left out there, each with
      // its reason; a blank in a name, in a directory's too, it can.
      {"LookTest.DiffAppliesWithPatchAndGitApplyToTheFilesItNames", ""},
  };
  return column;
}

}  // namespace

// The target is a matter of the environment and not of the platform the tests were compiled for:
// the test program itself is a Linux process either way, and the Windows build runs under Wine.
bool OnWindows() { return !WindowsExe().empty(); }

// A fixed name for each target, not taken from the configured path: an executable given under
// another file name does not change it.
std::string ModuleName() { return OnWindows() ? "texsnip.exe" : "texsnip"; }

std::string ProgramPath() { return OnWindows() ? WindowsExe() : BinaryPath(); }

// Empty has two sources: the Linux target, which has no such path here, and a Windows run with the
// variable unset or empty. A caller must check for it before using the path.
std::string RelocatedProgramPath() {
  return OnWindows() ? Environment("TEXSNIP_WINDOWS_RELOCATED_EXE") : "";
}

// With the Linux target the options stay exactly as the caller made them, `program` included, so
// this may be called for every run without asking for the target first.
void UseTarget(RunOptions& options) {
  if (!OnWindows()) return;
  UseProgram(options, WindowsExe());
}

void UseProgram(RunOptions& options, const std::string& program) {
  // Set for both targets, which is the difference from UseTarget: a caller can name another
  // executable in a Linux run too, and only the Wine settings below depend on the target.
  options.program = program;
  if (!OnWindows()) return;
  // These three are read from the environment at each call, unlike the path of the Windows
  // executable. Only the loader has a fallback; the two prefixes are left empty when their
  // variables are unset.
  options.wine_loader = Environment("TEXSNIP_WINE", "/usr/lib/wine/wine64");
  options.wine_prefix = Environment("WINEPREFIX");
  options.wine_user_prefix = Environment("TEXSNIP_WINE_USER_PREFIX");
}

// Returns an empty string when the run is possible, and otherwise the reason to show for the skip.
// The check for privileges comes first since it applies to both targets; the one for the prefix
// matters only under Wine. A Linux run that can drop its privileges thus gets the empty string
// whatever the Wine variables hold.
std::string WhyNoUnprivilegedRun() {
  if (!CanDropPrivileges()) return "needs root to run the command as an unprivileged user";
  // As root, Wine ignores permission bits: these cases need a user's run,
  // and Wine runs a user only with a prefix that user owns.
  if (OnWindows() && Environment("TEXSNIP_WINE_USER_PREFIX").empty()) {
    return "TEXSNIP_WINE_USER_PREFIX names no Wine prefix of the unprivileged user";
  }
  return "";
}

// Must be called on behalf of a running test when the target is Windows, because GoogleTest gives
// a null test info outside of one. For the Linux target it returns before asking GoogleTest or the
// column, so a missing entry goes unnoticed until the suite runs against the Windows build.
std::string WindowsSkipReasonOfThisTest() {
  if (!OnWindows()) return "";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string suite = test->test_suite_name();
  std::string name = test->name();
  // A parameterized case answers for all its instances: "Seeds/Suite" and
  // "Name/3" are looked up as "Suite.Name".
  if (test->value_param() != nullptr) {
    // In "Seeds/Suite" the slash is at 5, so the text from 6 on, "Suite", is kept. An
    // instantiation without a prefix has no slash: find() then gives npos, adding 1 wraps it to 0,
    // and the whole name stays.
    suite = suite.substr(suite.find('/') + 1);
    // In "Name/3" the slash is at 4, which leaves "Name"; all instances therefore share one entry,
    // and one of them alone cannot be skipped through the column.
    name = name.substr(0, name.find('/'));
  }
  return WindowsSkipReason(suite + "." + name);
}

// Looks the name up whatever the target is, so a caller that gets here directly in a Linux run
// receives the Windows answer. An empty result means the case can run.
std::string WindowsSkipReason(const std::string& test_name) {
  const auto found = WindowsColumn().find(test_name);
  if (found == WindowsColumn().end()) {
    // ADD_FAILURE records the failure without leaving the function. The text returned next is not
    // empty, so a caller sees a reason to skip and not a permission to run, while the test still
    // counts as failed.
    ADD_FAILURE() << test_name << " has no entry in the Windows column";
    return "no entry in the Windows column";
  }
  // The mark is compared by its text and is never handed out itself: it is replaced by the present
  // answer, which is empty when an unprivileged run is possible.
  // "FailureTest.UnlistableWorkingDirectoryIsAFailure" has a reason of its own instead and is
  // skipped even then.
  if (found->second == kAsUser) return WhyNoUnprivilegedRun();
  return found->second;
}

}  // namespace testing_support
