#pragma once

#include "Output.h"
#include "Settings.h"

// The commands; each returns the exit status. They need a QCoreApplication.
int RunObjectKey(const Settings& settings, const Output& output);
int RunPolicy(const Settings& settings, const Output& output);
int RunUpload(const Settings& settings, const Output& output);
