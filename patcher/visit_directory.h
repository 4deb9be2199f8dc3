// VisitDirectory: the depth-first walk of every file below a folder, with the visitors fixed at
// compile time. The file visitor is called as visitFile(path, size, error, context...) and returns
// false to stop the walk; the directory visitor as visitDirectory(path, error, context...) after
// the folder's own walk, with the path ending in "\". Paths are views of the walk's one buffer,
// valid only during the call.
//
// Returns true when the walk completed; false when a visitor stopped it, or a nested folder could
// not be opened or listed (the ErrorInfo then names "NtOpenFile" or "NtQueryDirectoryFile"). A top
// folder that cannot be opened counts as empty.
#pragma once

#include "shell/directory_walk.h"
