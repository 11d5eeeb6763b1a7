#pragma once

#include "PyloStoreService/HttpFrontEnd.h"
#include "PyloStoreService/ServiceContext.h"

#include <functional>
#include <memory>

namespace zentorq::storeservice {

// The service's own S3-style storage under /storage/<bucket>: browser POST
// uploads checked against their policy, and GET/HEAD of stored objects.
class BuiltInStorage {
public:
    // writerExecutor gives, for the executor parsing an upload, another one; each call may give the next.
    // An upload's MD5 is computed on one of them, its SHA-256 and its writes on a second.
    using WriterExecutor = std::function<boost::asio::any_io_executor(const boost::asio::any_io_executor& parsing)>;
    BuiltInStorage(ServiceContext& context, WriterExecutor writerExecutor);

    // The session's request is under /storage/.
    void Handle(const std::shared_ptr<HttpSession>& session);

private:
    void Upload(const std::shared_ptr<HttpSession>& session);
    void GetObject(const std::shared_ptr<HttpSession>& session, std::string_view key);

    ServiceContext& m_context;
    WriterExecutor m_writerExecutor;
};

// The one byte range of a Range header over size bytes.
struct ByteRange {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// Anything but a single "bytes=" range (absent, malformed, several) is the whole object.
ByteRange ParseRange(std::string_view header, std::uint64_t size);

} // namespace zentorq::storeservice
