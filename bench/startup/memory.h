// What the start-up benchmark reports at the first answer: the wall-clock
// time (so the driver can subtract the time it started the program) and the
// resident memory of the program with every process it started (WebKit's
// web and network processes), as one JSON line on standard output.
#pragma once

namespace sorvane::bench {

// Prints {"answeredNs":N,"uiRssKb":N,"treeRssKb":N} and flushes.
void report_first_answer();

}  // namespace sorvane::bench
