#pragma once

#include <QString>

namespace zentorq {

// What a walk of a command line's paths takes and gives
// (PyloUploadQueue::ExpandPaths); the walk needs nothing of the upload.

// What a command line's paths stand for.
struct PyloWalkOptions {
    bool recursive = false;   // a directory stands for the regular files under it
    bool followLinks = false; // symbolic links inside the walk are followed
    int maxDepth = 64;        // directory levels below an argument
    int maxEntries = 1000000; // directory entries looked at in the whole walk
};

struct PyloPathEntry {
    QString path;
    QString error; // set: nothing to upload here, this is why
};

} // namespace zentorq
