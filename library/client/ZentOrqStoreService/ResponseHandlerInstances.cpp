// The handler instances that belong to the library's exported interface, and
// the registry of each custom reply type of the library.

#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

// GCC takes the visibility from the extern declarations in the headers; MSVC
// wants dllexport on the definition itself.
#ifdef _MSC_VER
#define ZENTORQ_INSTANCE ZENTORQSTORESERVICE_EXPORT
#else
#define ZENTORQ_INSTANCE
#endif

namespace zentorq {

template class ZENTORQ_INSTANCE IResponseHandler<std::shared_ptr<PyloUploadPolicy>>;
template class ZENTORQ_INSTANCE PyloResponseHandler<std::shared_ptr<PyloUploadPolicy>>;
template class ZENTORQ_INSTANCE ResponseHandlerRegistry<std::wstring>;
template class ZENTORQ_INSTANCE ResponseHandlerRegistry<std::shared_ptr<PyloUploadPolicy>>;

} // namespace zentorq
