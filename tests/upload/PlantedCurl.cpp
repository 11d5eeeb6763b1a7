// A library under libcurl's names with none of its functions but one, which
// says what it is: planted on PATH and in the working folder, where a loader
// that searches by bare name would take it for the shipped libcurl.
extern "C" __declspec(dllexport) const char* curl_version() { return "planted"; }
