/*
 * Holds, as plain data, the command lines pylo-store must refuse and the text each refusal must
 * contain, and fills in the one value a row cannot know beforehand. A caller takes the table, puts
 * a row's arguments through WithEndpoint with the address of its own service, and runs the program
 * with the result. Nothing here starts a process or keeps state, so rows can be reused in any
 * order. Many rows share a message such as "invalid endpoint", so the label is what tells a
 * failing row from its neighbours.
 */
#include "support/PyloStoreUsageErrors.h"

namespace zentorq::test {

// Rows about the text of an argument pass "@" as the endpoint, so that a missing endpoint cannot
// be the reason for the refusal; UploadNotUtf8WithoutEndpoint leaves it out on purpose. The
// numeric rows pin 0 and 65 jobs and -1 and 11 retries as refused, so moving those limits means
// changing rows here. The invalid UTF-8 differs by row: \xff can start no sequence, \xc3 needs a
// continuation byte that \x28 is not, and \xe2\x82 is a three-byte sequence cut after two. A
// literal ends at its first zero byte, so no argument can contain one.
std::vector<UsageErrorCase> PyloStoreUsageErrors()
{
    // Well formed, with 32 hexadecimal digits, so that a row using it is refused for what else it
    // says and not for its MD5.
    const QByteArray md5 = "0123456789abcdef0123456789abcdef";
    return {
        {"NoCommand", {}, nullptr, "no command"},
        {"UnknownCommand", {"fetch", "x"}, nullptr, "unknown command \"fetch\""},
        {"ObjectKeyWithoutMd5", {"object-key"}, nullptr, "usage: pylo-store [options] object-key <md5>"},
        {"ObjectKeyTwoMd5s", {"object-key", "a", "b"}, nullptr, "wrong number of arguments"},
        {"PolicyWithoutName", {"policy", md5}, nullptr, "policy <md5> <name>"},
        {"UploadWithoutFiles", {"upload"}, nullptr, "upload <file>..."},
        {"ZeroJobs", {"upload", "--jobs", "0", "f"}, nullptr, "bad number of jobs \"0\""},
        {"TooManyJobs", {"upload", "--jobs", "65", "f"}, nullptr, "bad number of jobs \"65\""},
        {"WordJobs", {"upload", "--jobs", "many", "f"}, nullptr, "bad number of jobs"},
        {"NegativeRetries", {"upload", "--retries", "-1", "f"}, nullptr, "bad number of retries \"-1\""},
        {"TooManyRetries", {"upload", "--retries", "11", "f"}, nullptr, "bad number of retries"},
        {"JobsWithoutUpload", {"--jobs", "2", "object-key", md5}, nullptr, "--jobs is an option of upload only"},
        {"RecursiveWithoutUpload",
         {"--recursive", "policy", md5, "n"},
         nullptr,
         "--recursive is an option of upload only"},
        {"FollowLinksAlone", {"upload", "--follow-links", "f"}, nullptr, "--follow-links needs --recursive"},
        {"VerifyWithoutUpload", {"--verify", "object-key", md5}, nullptr, "--verify is an option of upload only"},
        {"NoCacheWithoutUpload", {"--no-cache", "object-key", md5}, nullptr, "--no-cache is an option of upload only"},
        {"DryRunWithoutUpload", {"--dry-run", "object-key", md5}, nullptr, "--dry-run is an option of upload only"},
        {"NullAlone", {"upload", "--null", "f"}, nullptr, "--null needs --files-from"},
        {"UnclosedClass", {"upload", "--exclude", "a[bc", "f"}, nullptr, "bad pattern \"a[bc\": unclosed ["},
        {"UnclosedBrace", {"upload", "--include", "{a,b", "f"}, nullptr, "bad pattern \"{a,b\": unclosed {"},
        {"RegexpPattern", {"upload", "--include={{.*}}", "f"}, nullptr, "regular expressions"},
        {"ZeroTimeout", {"--timeout", "0", "object-key", md5}, nullptr, "bad time-out"},
        {"WordTimeout", {"--timeout", "soon", "object-key", md5}, nullptr, "bad time-out"},
        {"UnknownLogLevel",
         {"--log-level", "loud", "object-key", md5},
         nullptr,
         "unknown log level \"loud\" (debug, info, warn, error or off)"},
        {"TokenOption", {"--token", "s3cr3t", "object-key", md5}, nullptr, "Unknown option 'token'"},
        {"MissingTokenFile",
         {"--token-file", "/nonexistent/token", "object-key", md5},
         nullptr,
         "cannot read the token file"},
        // The endpoint, on the command line or in the environment.
        {"EmptyEndpoint", {"--endpoint", "", "object-key", md5}, nullptr, "invalid endpoint"},
        {"FtpEndpoint", {"--endpoint", "ftp://127.0.0.1/api", "object-key", md5}, nullptr, "invalid endpoint"},
        {"NoHostEndpoint", {"--endpoint", "http:///api", "object-key", md5}, nullptr, "invalid endpoint"},
        {"GarbageEndpoint", {"--endpoint", "not a url", "object-key", md5}, nullptr, "invalid endpoint"},
        {"EndpointWithoutScheme", {"--endpoint", "127.0.0.1:1/api", "object-key", md5}, nullptr, "invalid endpoint"},
        {"EndpointWithSpaces",
         {"--endpoint", "http://exa mple.com/api", "object-key", md5},
         nullptr,
         "invalid endpoint"},
        {"EndpointWithSpaceInPath",
         {"--endpoint", "http://127.0.0.1:1/a pi", "object-key", md5},
         nullptr,
         "invalid endpoint"},
        {"EndpointUnclosedBracket", {"--endpoint", "http://[::1", "object-key", md5}, nullptr, "invalid endpoint"},
        {"EndpointInEnvironment", {"object-key", md5}, "PYLO_API_ENDPOINT=http://[::1", "invalid endpoint"},
        // Texts the requests would carry.
        {"EmptyMd5", {"--endpoint", "@", "object-key", ""}, nullptr, "MD5 must not be empty"},
        {"EmptyPolicyMd5", {"--endpoint", "@", "policy", "", "a.bin"}, nullptr, "MD5 must not be empty"},
        {"UploadEmptyFileName", {"--endpoint", "@", "upload", ""}, nullptr, "must not be empty"},
        // Arguments that are not UTF-8.
        {"UploadInvalidUtf8", {"--endpoint", "@", "upload", "\xff\xfe.bin"}, nullptr, "not valid UTF-8"},
        {"InvalidUtf8Name", {"--endpoint", "@", "policy", md5, "a\xc3\x28.bin"}, nullptr, "not valid UTF-8"},
        {"NotUtf8Name", {"--endpoint", "@", "policy", md5, "name-\xff\xfe.step"}, nullptr, "is not valid UTF-8"},
        {"TruncatedUtf8Md5", {"--endpoint", "@", "object-key", "0123\xe2\x82"}, nullptr, "not valid UTF-8"},
        {"UploadNotUtf8WithoutEndpoint", {"upload", "name-\xff\xfe.step"}, nullptr, "is not valid UTF-8"},
    };
}

// Only an argument that is exactly "@" is replaced; one that merely contains the character, such
// as "a@b", stays as it is. With endpoint E, {"--endpoint", "@", "object-key", ""} becomes
// {"--endpoint", E, "object-key", ""}.
QList<QByteArray> WithEndpoint(const QList<QByteArray>& arguments, const QByteArray& endpoint)
{
    // A new list, since the row's own arguments must keep their "@" for the next service, which
    // may listen on another port.
    QList<QByteArray> replaced;
    // One argument out for each one in, in the same order: empty arguments are kept, as rows like
    // EmptyMd5 are about them, and bytes that are not UTF-8 pass through without any text
    // conversion.
    for (const QByteArray& argument : arguments)
        replaced << (argument == "@" ? endpoint : argument);
    return replaced;
}

} // namespace zentorq::test
