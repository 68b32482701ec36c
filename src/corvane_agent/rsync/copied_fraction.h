// The progress figure of a copy: the fraction of the tree's bytes copied.
// rsync walks the tree as it copies (incremental recursion), so its own
// percentage is of the files it has found so far and may fall; its byte
// count only grows. The figure is that count against the used size of the
// source file system, kept below 100 % until rsync says every file was
// checked, and never lower than the figure shown before.
#pragma once

#include "corvane_agent/rsync/progress_reader.h"

namespace corvane_agent {

// The figure once `update` has arrived, `shown` being the figure before
// it (0 before the first). With `tree_bytes` 0 or less (unknown) rsync's
// percentage stands in for the byte fraction. A started copy shows at least
// 0.1 %.
double copied_fraction(const ProgressUpdate& update, long long tree_bytes, double shown);

}  // namespace corvane_agent
