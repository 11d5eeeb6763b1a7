#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace zentorq::test {

// The factor a text of ZENTORQ_TEST_TIME_SCALE stands for: empty is 1; none
// for anything but a positive number of at most 30.
std::optional<double> ParseTimeScale(const QString& text);

// How many times longer real work may take here than on a quiet machine:
// ZENTORQ_TEST_TIME_SCALE, a positive number (default 1), read once. A
// sanitizer build or Wine sets more; a binary given anything else ends at its
// start with a message.
double TimeScale();

// A bound on real work (a reply, a process, a log line written later)
// stretched by TimeScale(). Not for durations a test sets up and checks, such
// as a time-out under test: those stay as they are.
int Scaled(int milliseconds);
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);

} // namespace zentorq::test
