#pragma once

#include <QString>

#include <vector>

namespace zentorq {

class PyloPathFilter;

// What a walk of a command line's paths takes and gives
// (PyloUploadQueue::ExpandPaths); the walk needs nothing of the upload.

// What a command line's paths stand for.
struct PyloWalkOptions {
    bool recursive = false;   // a directory stands for the regular files under it
    bool followLinks = false; // symbolic links inside the walk are followed
    int maxDepth = 64;        // directory levels below an argument
    int maxEntries = 1000000; // directory entries looked at in the whole walk
    // Not owned; null: every file goes. A file found in a directory is matched
    // by its path below that directory, a file named itself by its name.
    const PyloPathFilter* filter = nullptr;
};

struct PyloPathEntry {
    QString path;
    QString error; // set: nothing to upload here, this is why
};

// What a walk passed over without an entry of its own.
struct PyloWalkSkipped {
    int links = 0;    // symbolic links not followed, and dangling ones
    int special = 0;  // FIFOs, sockets, devices
    int badNames = 0; // names the file system holds that are not valid in the locale's encoding
    int excluded = 0; // regular files the filter left out
};

struct PyloWalk {
    std::vector<PyloPathEntry> entries;
    PyloWalkSkipped skipped;
};

} // namespace zentorq
