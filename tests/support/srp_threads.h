#pragma once
// Under ThreadSanitizer, makes OpenCV run Srp::Process's parallel loop on the
// calling thread: OpenCV's own thread pool is not instrumented, so the
// sanitizer cannot see it hand the results back and reports races that are
// not there. Elsewhere does nothing. Test thread, before Srp::Process.
void SrpThreadsForSanitizers();
