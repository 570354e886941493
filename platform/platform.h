// The operating system as texsnip sees it. Everything above this layer is
// portable and includes this header, which gathers the layer's headers, one
// for each concern:
//
//   error_codes.h  the command's own error codes, in which every call below
//                  reports a failure, so that a message means the same on
//                  every system, and the mapping of the native numbers
//   process.h      the command line, the signals that may end the run and
//                  the holds that keep them off, the standard streams, the
//                  process's limits and its executable
//   paths.h        how a path is read: its separator, whether it is
//                  absolute, what it resolves to, which directory holds it
//   directories.h  the listing of a directory, the walk down its
//                  subdirectories and back, the flush of its entries
//   locks.h        the locks that keep runs of the command apart
//   files.h        files read and written as bytes, their identity and
//                  version, the links a sweep follows to them, the mark of a
//                  pending rewrite, their copy and removal
//   temporaries.h  the temporaries that replace a file by a rename or hold
//                  its journal, which no failure or signal leaves behind
//
// The system's part is in platform/posix/ and platform/win32/, one file for
// each concern, of which the build takes the folder of the system it builds
// for; what both share is written once, in this folder.

#ifndef TEXSNIP_PLATFORM_PLATFORM_H_
#define TEXSNIP_PLATFORM_PLATFORM_H_

#include "platform/directories.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/temporaries.h"

#endif  // TEXSNIP_PLATFORM_PLATFORM_H_
