#include "PyloStoreService/S3Error.h"

namespace zentorq::storeservice {

std::string S3Error::Xml() const
{
    // Text content only needs &, < and > escaped; quotes stay readable as S3 writes them.
    auto escape = [](QByteArray text) {
        return text.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;").toStdString();
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + escape(code) + "</Code><Message>" +
           escape(message) + "</Message></Error>";
}

} // namespace zentorq::storeservice
