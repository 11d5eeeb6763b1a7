#pragma once

#include <QMetaType>

namespace zentorq {

// Where one file's upload stands, in the order a file goes through them.
// Retrying is the wait before a step is tried again; the step follows.
enum class PyloUploadPhase { Waiting, Hashing, LookingUp, RequestingPolicy, Sending, Retrying, Done };

} // namespace zentorq

Q_DECLARE_METATYPE(zentorq::PyloUploadPhase)
